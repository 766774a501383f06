// SPDX-License-Identifier: LGPL-2.1-or-later
// pongbot: takes text channels from the daemon, and on a Telepathy desktop those of the accounts
// it is given from Mission Control, and answers every pending "ping?" with "pong!".
// Runs until SIGTERM or SIGINT, or until its session bus goes away.
#include "clientregistrar.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "mytextchannelhandler.h"
#include "pongbothandler.h"
#include "servicelife.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <csignal>

static const QString applicationName = QStringLiteral("pongbot");

namespace {
// A second pongbot would serve nothing.
const int exitNameTaken = 2;
} // namespace

int main(int argc, char **argv)
{
    // A closed standard descriptor would otherwise be taken by the next one opened (the event
    // loop's, the bus's or the log file's), and diagnostics would be written into it.
    Halvoro::holdStandardDescriptors();
    Halvoro::returnLargeBlocks();
    QCoreApplication app(argc, argv);
    Halvoro::followQtLogging(); // diagnostics, not results: the user's logging settings apply
    app.setOrganizationName(Halvoro::busDomain);
    app.setApplicationName(applicationName);
    Halvoro::StopRequests stop;
    if (!stop.watchSignal(SIGTERM) || !stop.watchSignal(SIGINT))
        Halvoro::warning() << "Cannot watch for SIGTERM and SIGINT.";
    MyTextChannelHandler handler(&app);
    PongbotHandler desktopHandler(&app);
    Halvoro::registerTypes();

    // Without a session bus the program serves nothing, but keeps running.
    QDBusConnection bus = QDBusConnection::sessionBus();
    QtTapioca::ClientRegistrar clients(bus);
    if (bus.isConnected()) {
        bus.registerObject(QStringLiteral("/TextChannelHandler"), &handler,
                           QDBusConnection::ExportAdaptors);
        // The client name goes first: once the bot's own name is seen, no blocking call of
        // its start is left that a bus going away could leave waiting. Its failure is told once
        // the own name is held: a second instance ends with only the message of that.
        const bool client = clients.registerClient(&desktopHandler, PongbotHandler::clientName);
        if (!Halvoro::claimService(bus, Halvoro::busDomain + QLatin1Char('.') + applicationName))
            return exitNameTaken;
        // Without its client name the bot still serves the daemon's channels.
        if (!client)
            Halvoro::warning() << "Cannot register the Telepathy client"
                               << QtTapioca::ClientRegistrar::busName(PongbotHandler::clientName);
        stop.watchBus(bus);
    }
    QObject::connect(&stop, &Halvoro::StopRequests::stopRequested, &app,
                     [] { QCoreApplication::exit(0); });
    return app.exec();
}
