// SPDX-License-Identifier: LGPL-2.1-or-later
#include "channelhandler.h"

#include "channelhandleradaptor.h"
#include "halvoronames.h"
#include "qttapioca.h"

#include <QHash>
#include <QSet>

namespace Halvoro {

class Q_DECL_HIDDEN ChannelHandler::Private
{
public:
    // One connection object per connection, kept while any channel handed over on it is open or
    // being read.
    struct Held
    {
        QtTapioca::Connection *connection = nullptr;
        QSet<QtTapioca::Channel *> open;
        int loading = 0;
    };
    // Lets the connection go once nothing of it is in use.
    void release(const QString &key);

    QHash<QString, Held> held; // by service name and object path
};

void ChannelHandler::Private::release(const QString &key)
{
    const auto entry = held.find(key);
    if (entry == held.end() || !entry->open.isEmpty() || entry->loading > 0)
        return;
    entry->connection->deleteLater();
    held.erase(entry);
}

ChannelHandler::ChannelHandler(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
    new ChannelHandlerAdaptor(this);
}

ChannelHandler::~ChannelHandler()
{
    delete d;
}

bool ChannelHandler::handleChannel(const QString &connectionService,
                                   const QDBusObjectPath &connectionPath,
                                   const QString &channelService,
                                   const QDBusObjectPath &channelPath, bool incoming)
{
    // The answer goes back as a reply to the bus call, once the channel has been read.
    Q_ASSERT(calledFromDBus());
    if (!calledFromDBus())
        return false;
    // A channel is served under its connection's bus name.
    if (connectionService.isEmpty() || channelService != connectionService) {
        sendErrorReply(errorInvalidValue,
                       QStringLiteral("The channel's service name does not match its "
                                      "connection's"));
        return false;
    }

    // Answered once the channel has been read, which waits on no peer: offers of other
    // connections are served meanwhile, whatever this one's peer does.
    setDelayedReply(true);
    const QDBusMessage call = message();
    QDBusConnection bus = connection();
    const QString key = connectionService + QLatin1Char(' ') + connectionPath.path();
    Private::Held &held = d->held[key];
    if (!held.connection)
        held.connection = new QtTapioca::Connection(connectionService, connectionPath.path(), this);
    ++held.loading;
    QtTapioca::Connection *connection = held.connection;
    const QString path = channelPath.path();
    connection->loadChannel(
        path, this,
        [this, key, connection, path, call, bus, incoming](QtTapioca::Channel *channel,
                                                           bool reachable) mutable {
            Private::Held &held = d->held[key];
            --held.loading;
            if (!channel) {
                d->release(key);
                bus.send(reachable ? call.createErrorReply(
                             errorInvalidValue, QStringLiteral("No open channel at ") + path)
                                   : call.createErrorReply(errorNoSuchConnection,
                                                           QStringLiteral("No connection at ")
                                                               + connection->objectPath()));
                return;
            }
            const bool first = !held.open.contains(channel);
            held.open.insert(channel);
            const bool taken = processChannel(connection, channel, incoming);
            // Connected after the handler's own slots, so that closed() reaches them first; the
            // objects go only once the emission is over.
            if (first) {
                connect(channel, &QtTapioca::Channel::closed, this, [this, key, channel] {
                    const auto entry = d->held.find(key);
                    if (entry == d->held.end())
                        return;
                    entry->open.remove(channel);
                    d->release(key);
                });
            }
            bus.send(call.createReply(taken));
        });
    return false;
}

} // namespace Halvoro
