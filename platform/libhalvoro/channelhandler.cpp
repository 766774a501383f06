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
    // One connection object per connection, kept while any channel handed over on it is open.
    struct Held
    {
        QtTapioca::Connection *connection = nullptr;
        QSet<QtTapioca::Channel *> open;
    };
    QHash<QString, Held> held; // by service name and object path
};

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
    auto refuse = [this](const QString &error, const QString &text) {
        if (calledFromDBus())
            sendErrorReply(error, text);
        return false;
    };
    // A channel is served under its connection's bus name.
    if (connectionService.isEmpty() || channelService != connectionService)
        return refuse(errorInvalidValue, QStringLiteral("The channel's service name does not "
                                                        "match its connection's"));

    const QString key = connectionService + QLatin1Char(' ') + connectionPath.path();
    auto found = d->held.find(key);
    const bool known = found != d->held.end();
    QtTapioca::Connection *connection =
        known ? found->connection
              : new QtTapioca::Connection(connectionService, connectionPath.path(), this);
    QtTapioca::Channel *channel = connection->channel(channelPath.path());
    if (!channel) {
        const bool reachable = !connection->protocol().isEmpty();
        if (!known)
            delete connection;
        if (!reachable)
            return refuse(errorNoSuchConnection,
                          QStringLiteral("No connection at ") + connectionPath.path());
        return refuse(errorInvalidValue,
                      QStringLiteral("No open channel at ") + channelPath.path());
    }
    Private::Held &held = known ? *found : *d->held.insert(key, {connection, {}});
    const bool first = !held.open.contains(channel);
    held.open.insert(channel);

    const bool taken = processChannel(connection, channel, incoming);

    // Connected after the handler's own slots, so that closed() reaches them first; the objects
    // go only once the emission is over.
    if (first) {
        connect(channel, &QtTapioca::Channel::closed, this, [this, key, channel] {
            auto entry = d->held.find(key);
            if (entry == d->held.end())
                return;
            entry->open.remove(channel);
            if (entry->open.isEmpty()) {
                entry->connection->deleteLater();
                d->held.erase(entry);
            }
        });
    }
    return taken;
}

} // namespace Halvoro
