// SPDX-License-Identifier: LGPL-2.1-or-later
#include "clientregistrar.h"

#include "abstractclient.h"
#include "channel.h"
#include "clientadaptors_p.h"
#include "connection.h"
#include "telepathy.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

namespace QtTapioca {

namespace {
using Telepathy::accountPathPrefix;
using Telepathy::clientPathPrefix;
using Telepathy::connectionPathPrefix;
using Telepathy::dispatcherService;
using Telepathy::invalidArgumentError;
using Telepathy::notAvailableError;
using Telepathy::permissionDeniedError;

// A client name is a bus name's tail: dot-separated elements of letters, digits and "_", none
// starting with a digit.
bool validClientName(const QString &name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)*$"));
    // The prefix has 33 characters, so a name of 200 gives a bus name of 233, within D-Bus's limit
    // of 255.
    return name.size() <= 200 && pattern.match(name).hasMatch();
}
} // namespace

// Written as the structure (oa{sv}). The operator below must read the same fields in the same
// order.
QDBusArgument &operator<<(QDBusArgument &argument, const ChannelDetails &details)
{
    argument.beginStructure();
    // QtDBus marshals an empty value to learn the signature; "" is no object path.
    argument << QDBusObjectPath(details.objectPath.isEmpty() ? QStringLiteral("/")
                                                             : details.objectPath)
             << details.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ChannelDetails &details)
{
    // The path is read into a QDBusObjectPath because the wire type is "o", not a string;
    // ChannelDetails keeps just its text.
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> path >> details.properties;
    argument.endStructure();
    details.objectPath = path.path();
    return argument;
}

QString ChannelDetails::channelType() const
{
    // A missing property gives an empty string here; check() relies on that to refuse a channel
    // without a type.
    return properties.value(Telepathy::channelTypeKey).toString();
}

uint ChannelDetails::targetHandleType() const
{
    return properties.value(Telepathy::targetHandleTypeKey).toUInt();
}

QString ChannelDetails::targetId() const
{
    return properties.value(Telepathy::targetIdKey).toString();
}

bool ChannelDetails::requested() const
{
    return properties.value(Telepathy::requestedKey).toBool();
}

bool DispatchDetails::recovering() const
{
    return info.value(QStringLiteral("recovering")).toBool();
}

QString DispatchDetails::accountProtocol() const
{
    // /org/freedesktop/Telepathy/Account/<manager>/<protocol>/<account>
    if (!account.startsWith(accountPathPrefix))
        return {};
    // For /org/freedesktop/Telepathy/Account/gabble/local_xmpp/bob the parts are "gabble",
    // "local_xmpp" and "bob".
    const QStringList parts = account.mid(accountPathPrefix.size()).split(QLatin1Char('/'));
    // Exactly three non-empty parts are needed; a trailing or doubled slash leaves an empty part
    // and gives no protocol.
    if (parts.size() != 3 || parts.contains(QString()))
        return {};
    // Object paths cannot contain "-", so protocol names carry "_" in its place: "local_xmpp"
    // becomes "local-xmpp".
    return QString(parts.at(1)).replace(QLatin1Char('_'), QLatin1Char('-'));
}

AbstractClient::~AbstractClient() = default;

namespace Internal {

DispatcherOwner::DispatcherOwner(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
{
    // Followed before it is asked: a change after the question comes after its answer.
    auto *watcher = new QDBusServiceWatcher(dispatcherService, bus,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &owner) { learn(owner); });
    const QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    auto *answer =
        new QDBusPendingCallWatcher(bus.asyncCall(QDBusMessage(ask) << dispatcherService), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this, [this, answer] {
        answer->deleteLater();
        const QDBusMessage reply = answer->reply();
        // An error is a name without an owner (or a bus that cannot tell): nobody hands over.
        learn(reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString()
                                                         : QString());
    });
}

void DispatcherOwner::whenKnown(QObject *context, std::function<void(const QString &)> then)
{
    if (m_known)
        then(m_owner);
    else
        m_waiting.append({context, std::move(then)});
}

void DispatcherOwner::learn(const QString &owner)
{
    m_owner = owner;
    m_known = true;
    for (const auto &[context, then] : std::exchange(m_waiting, {}))
        if (context)
            then(m_owner);
}

ClientObject::ClientObject(AbstractClient *client, const QDBusConnection &bus,
                           DispatcherOwner *dispatcher, Dispatch dispatch, QObject *parent)
    : QObject(parent)
    , m_observer(dynamic_cast<AbstractObserver *>(client))
    , m_handler(dynamic_cast<AbstractHandler *>(client))
    , m_bus(bus)
    , m_dispatcher(dispatcher)
    , m_dispatch(std::move(dispatch))
{
    new ClientAdaptor(this);
    if (m_observer)
        new ObserverAdaptor(this);
    if (m_handler)
        new HandlerAdaptor(this);
}

QStringList ClientObject::interfaces() const
{
    QStringList names;
    if (m_observer)
        names.append(Telepathy::observerInterface);
    if (m_handler)
        names.append(Telepathy::handlerInterface);
    return names;
}

QList<QDBusObjectPath> ClientObject::handledChannels() const
{
    QList<QDBusObjectPath> paths;
    for (const QString &path : m_handled)
        paths.append(QDBusObjectPath(path));
    return paths;
}

void ClientObject::refuse(const QDBusMessage &message, const QString &error, const QString &text)
{
    m_bus.send(message.createErrorReply(error, text));
}

void ClientObject::check(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                         const UnreadChannels &channels, const UnreadMap &info,
                         const QDBusMessage &message,
                         std::function<void(const DispatchDetails &)> checked)
{
    message.setDelayedReply(true);
    m_dispatcher->whenKnown(this, [this, account, connection, channels, info, message,
                                   checked = std::move(checked)](const QString &dispatcher) {
        // Channels are handed over by the dispatcher only; anyone else could make the client
        // follow objects of their own choosing. Nothing of the call is read before this.
        if (dispatcher.isEmpty() || message.service() != dispatcher) {
            refuse(message, permissionDeniedError,
                   QStringLiteral("Only the channel dispatcher hands over channels"));
            return;
        }
        const QString connectionPath = connection.path();
        const QString tail = connectionPath.mid(connectionPathPrefix.size());
        if (!connectionPath.startsWith(connectionPathPrefix) || tail.isEmpty()) {
            refuse(message, invalidArgumentError,
                   QStringLiteral("Not a Telepathy connection: ") + connectionPath);
            return;
        }
        DispatchDetails details;
        details.channels = channels.read();
        for (const ChannelDetails &channel : std::as_const(details.channels)) {
            if (!channel.objectPath.startsWith(connectionPath + QLatin1Char('/'))
                || channel.channelType().isEmpty()) {
                refuse(message, invalidArgumentError,
                       QStringLiteral("Not a channel of ") + connectionPath + QStringLiteral(": ")
                           + channel.objectPath);
                return;
            }
        }
        details.account = account.path();
        // A connection's bus name is its object path with "/" written "." and no leading one.
        details.connectionService =
            QString(connectionPath).mid(1).replace(QLatin1Char('/'), QLatin1Char('.'));
        details.connectionPath = connectionPath;
        details.info = info.read();
        checked(details);
    });
}

void ClientObject::observeChannels(const QDBusObjectPath &account,
                                   const QDBusObjectPath &connection,
                                   const UnreadChannels &channels, const UnreadMap &info,
                                   const QDBusMessage &message)
{
    check(account, connection, channels, info, message,
          [this, message](const DispatchDetails &details) {
              m_observer->channelsAnnounced(details);
              // Answered first: the dispatcher holds every handler back until each observer has
              // answered.
              m_bus.send(message.createReply());
              QMetaObject::invokeMethod(
                  this, [this, details] { m_dispatch(this, details, false); },
                  Qt::QueuedConnection);
          });
}

void ClientObject::handleChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                                  const UnreadChannels &channels, const UnreadMap &info,
                                  const QDBusMessage &message)
{
    check(account, connection, channels, info, message,
          [this, message](const DispatchDetails &details) {
              if (!m_handler->acceptChannels(details)) {
                  refuse(message, notAvailableError,
                         QStringLiteral("The channels are not taken here"));
                  return;
              }
              // Listed at once, so that a dispatcher that restarts now does not hand them out
              // again.
              for (const ChannelDetails &channel : details.channels)
                  m_handled.insert(channel.objectPath);
              m_bus.send(message.createReply());
              QMetaObject::invokeMethod(
                  this, [this, details] { m_dispatch(this, details, true); }, Qt::QueuedConnection);
          });
}

} // namespace Internal

class Q_DECL_HIDDEN ClientRegistrar::Private
{
public:
    // One connection object per connection, kept while the connection is on the bus, so that
    // the channels of a busy connection do not each make and free it, and while any channel
    // handed over on it is open.
    struct Held
    {
        Connection *connection = nullptr;
        QSet<Channel *> open;
        bool gone = false; // the connection has left the bus
        int loading = 0;   // dispatches whose channels are being read
    };

    // Frees the entry if it is finished with and otherwise does nothing, so it can be called after
    // each change to open or gone.
    void release(const QString &key);

    void dispatch(Internal::ClientObject *client, const DispatchDetails &details, bool handled);

    ClientRegistrar *q;
    QDBusConnection bus;
    QHash<QString, Internal::ClientObject *> clients; // by client name
    QHash<QString, Held> held;                        // by connection path
    Internal::DispatcherOwner *dispatcher = nullptr;
};

void ClientRegistrar::Private::dispatch(Internal::ClientObject *client,
                                        const DispatchDetails &details, bool handled)
{
    const QString key = details.connectionPath;
    auto found = held.find(key);
    if (found == held.end()) {
        auto *made = new Connection(details.connectionService, details.connectionPath, q);
        found = held.insert(key, {made, {}, false, 0});
        auto *watcher = new QDBusServiceWatcher(details.connectionService, bus,
                                                QDBusServiceWatcher::WatchForUnregistration, made);
        QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, q, [this, key] {
            auto entry = held.find(key);
            if (entry == held.end())
                return;
            entry->gone = true;
            release(key);
        });
    }
    Connection *connection = found->connection;
    QPointer<Internal::ClientObject> guard(client);
    QList<std::pair<QString, QVariantMap>> described;
    for (const ChannelDetails &item : details.channels)
        described.append({item.objectPath, item.properties});
    // The channels are read without waiting; a connection that hangs holds up only its own. The
    // connection is kept meanwhile, also when it leaves the bus: its channels are handed over
    // all the same, and end once the client has them.
    ++found->loading;
    connection->loadChannels(
        described, q, [this, key, guard, details, handled](const QList<Channel *> &channels) {
            auto found = held.find(key);
            Q_ASSERT(found != held.end());
            --found->loading;
            Connection *connection = found->connection;
            for (Channel *channel : channels) {
                if (!channel || found->open.contains(channel))
                    continue;
                found->open.insert(channel);
                // Connected before the client sees the channel, so this runs first at closed(); the
                // objects themselves go only once the emission is over.
                QObject::connect(channel, &Channel::closed, q, [this, key, channel, guard] {
                    if (guard)
                        guard->channelGone(channel->objectPath());
                    auto entry = held.find(key);
                    if (entry == held.end())
                        return;
                    entry->open.remove(channel);
                    release(key);
                });
            }
            // Checked on arrival; a channel that cannot be built is not handed on.
            if (guard && !channels.contains(nullptr)) {
                if (handled)
                    guard->handler()->handleChannels(details, connection, channels);
                else
                    guard->observer()->observeChannels(details, connection, channels);
            }
            release(key);
        });
}

void ClientRegistrar::Private::release(const QString &key)
{
    // Freed once the connection has left the bus, its channels have ended and none is being read,
    // in any order: the connection's own end of its channels reaches them before it goes.
    auto entry = held.find(key);
    if (entry == held.end() || !entry->gone || !entry->open.isEmpty() || entry->loading > 0)
        return;
    entry->connection->deleteLater();
    held.erase(entry);
}

ClientRegistrar::ClientRegistrar(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , d(new Private{this, bus, {}, {}})
{
    qDBusRegisterMetaType<ChannelDetails>();
    qDBusRegisterMetaType<QList<ChannelDetails>>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
    qDBusRegisterMetaType<Internal::UnreadChannels>();
    qDBusRegisterMetaType<Internal::UnreadPaths>();
    qDBusRegisterMetaType<Internal::UnreadMap>();
    d->dispatcher = new Internal::DispatcherOwner(bus, this);
}

ClientRegistrar::~ClientRegistrar()
{
    // A copy of the names, since unregisterClient removes entries from the hash. It also uses d,
    // which is therefore deleted last.
    const QStringList names = d->clients.keys();
    for (const QString &name : names)
        unregisterClient(name);
    delete d;
}

QString ClientRegistrar::busName(const QString &name)
{
    return Telepathy::clientServicePrefix + name;
}

QString ClientRegistrar::objectPath(const QString &name)
{
    // For the name "Shell.Calls" the path ends in Client/Shell/Calls, while the bus name keeps its
    // dot.
    return clientPathPrefix + QString(name).replace(QLatin1Char('.'), QLatin1Char('/'));
}

bool ClientRegistrar::registerClient(AbstractClient *client, const QString &name)
{
    if (!client || !validClientName(name) || d->clients.contains(name))
        return false;
    auto *object = new Internal::ClientObject(
        client, d->bus, d->dispatcher,
        [this](Internal::ClientObject *target, const DispatchDetails &details, bool handled) {
            d->dispatch(target, details, handled);
        },
        this);
    if (!object->observer() && !object->handler()) {
        delete object;
        return false;
    }
    // The object is in place before the name is claimed: a dispatcher that sees the name at once
    // reads the properties at once.
    if (!d->bus.registerObject(objectPath(name), object, QDBusConnection::ExportAdaptors)) {
        delete object;
        return false;
    }
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        d->bus.interface()->registerService(busName(name),
                                            QDBusConnectionInterface::DontQueueService,
                                            QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        d->bus.unregisterObject(objectPath(name));
        delete object;
        return false;
    }
    d->clients.insert(name, object);
    return true;
}

void ClientRegistrar::unregisterClient(const QString &name)
{
    // Taken out of the hash first; an unknown name gives null, which makes a second call for the
    // same name harmless.
    Internal::ClientObject *object = d->clients.take(name);
    if (!object)
        return;
    // The name goes before the object, so the dispatcher is not left with an advertised client
    // that has nothing behind it. Deleting the object also drops its dispatches still waiting in
    // the event loop.
    d->bus.unregisterService(busName(name));
    d->bus.unregisterObject(objectPath(name));
    delete object;
}

} // namespace QtTapioca
