// SPDX-License-Identifier: LGPL-2.1-or-later
// bench_bareobserver: the least a Qt 6 program can be and still observe channels under Mission
// Control: it owns org.freedesktop.Telepathy.Client.BareObserver, answers the client properties
// (text channels to one contact) and answers every ObserveChannels at once without reading it.
// Nothing is recorded. It is the memory and CPU floor that bench_desktoplogger sets the loggers
// beside. Runs until SIGTERM.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <csignal>
#include <cstdio>

namespace {
// Serves one bus object through a single message handler, which picks the answer by member name.
// Both property calls draw on the same table, built afresh for each call, so no state is held
// between messages. The main function puts the object in place, claims the name and then leaves
// everything to the event loop.
const QString clientInterface = QStringLiteral("org.freedesktop.Telepathy.Client");
const QString observerInterface = QStringLiteral("org.freedesktop.Telepathy.Client.Observer");

class BareObserver : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }

    // Returning false leaves the message unhandled, and QtDBus answers the caller with an error.
    // For Get, argument 0 is the interface and 1 the property: the observer interface with
    // "Recover" gives false, wrapped in a variant.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QDBusMessage reply;
        const QString member = message.member();
        if (message.interface() == observerInterface && member == QLatin1String("ObserveChannels"))
            reply = message.createReply();
        else if (member == QLatin1String("GetAll"))
            reply = message.createReply(QVariant::fromValue(properties(argument(message, 0))));
        else if (member == QLatin1String("Get"))
            reply = message.createReply(QVariant::fromValue(
                QDBusVariant(properties(argument(message, 0)).value(argument(message, 1)))));
        else
            return false;
        connection.send(reply);
        return true;
    }

private:
    static QString argument(const QDBusMessage &message, int index)
    {
        // An index past the end yields a null string, not a failure.
        return message.arguments().value(index).toString();
    }

    static QVariantMap properties(const QString &interface)
    {
        if (interface == clientInterface)
            return {{QStringLiteral("Interfaces"), QStringList{observerInterface}}};
        if (interface != observerInterface)
            return {};
        // One map with two keys: a channel must match both. The handle type has to be unsigned
        // (1u), as the bus type is.
        const QList<QVariantMap> filter{
            {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"),
              QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text")},
             {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u}}};
        return {{QStringLiteral("ObserverChannelFilter"), QVariant::fromValue(filter)},
                {QStringLiteral("Recover"), false},
                {QStringLiteral("DelayApprovers"), false}};
    }
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // QtDBus marshals the filter list only once its type is registered, so this precedes any
    // property call.
    qDBusRegisterMetaType<QList<QVariantMap>>();
    // Ends at once, without destructors or the event loop, as a signal handler may.
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    BareObserver observer;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Object first, name second: a dispatcher that reacts to the name finds the object there.
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Telepathy/Client/BareObserver"),
                                   &observer)
        || !bus.registerService(QStringLiteral("org.freedesktop.Telepathy.Client.BareObserver"))) {
        std::fprintf(stderr, "bench_bareobserver: cannot take its name on the session bus\n");
        return 1;
    }
    return app.exec();
}
