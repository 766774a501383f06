// pongbot: takes text channels from the daemon and answers every pending "ping?" with "pong!".
#include "halvoronames.h"
#include "halvorotypes.h"
#include "mytextchannelhandler.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>

static const QString applicationName = QStringLiteral("pongbot");

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Halvoro::followQtLogging(); // diagnostics, not results: the user's logging settings apply
    app.setOrganizationName(Halvoro::busDomain);
    app.setApplicationName(applicationName);
    MyTextChannelHandler handler(&app);
    Halvoro::registerTypes();

    // Neither result is checked: without the bus the program serves nothing, but keeps running.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerService(Halvoro::busDomain + QLatin1Char('.') + applicationName);
    bus.registerObject(QStringLiteral("/TextChannelHandler"), &handler,
                       QDBusConnection::ExportAdaptors);
    return app.exec();
}
