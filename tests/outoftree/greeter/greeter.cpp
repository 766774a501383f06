// SPDX-License-Identifier: LGPL-2.1-or-later
// A channel handler written against the installed libhalvoro only: it takes every text channel
// offered and greets the other side.
#include <halvoro/channelhandler.h>
#include <halvoro/halvorotypes.h>
#include <qttapioca/qttapioca.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

namespace {
// Answers each offered text channel with one message and declines other channels. main() registers
// the types, puts the handler on the session bus, reports readiness on stderr and then serves
// calls from the event loop.
class Greeter : public Halvoro::ChannelHandler
{
public:
    using Halvoro::ChannelHandler::ChannelHandler;
    bool processChannel(QtTapioca::Connection *, QtTapioca::Channel *channel, bool) override
    {
        auto *text = qobject_cast<QtTapioca::TextChannel *>(channel);
        if (!text)
            return false;
        text->sendMessage(QStringLiteral("hello ") + channel->target()->uri());
        return true;
    }
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Halvoro::registerTypes();
    Greeter greeter(&app);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object goes first: whoever sees the service name appear can call /Greeter at once.
    if (!bus.registerObject(QStringLiteral("/Greeter"), &greeter, QDBusConnection::ExportAdaptors)
        || !bus.registerService(QStringLiteral("org.example.Greeter"))) {
        std::fputs("greeter: cannot register on the session bus\n", stderr);
        return 1;
    }
    // Written only after both registrations succeeded; tst_outoftree.cpp waits for this text
    // before it offers a channel.
    std::fputs("greeter ready\n", stderr);
    return app.exec();
}
