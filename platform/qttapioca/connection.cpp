// SPDX-License-Identifier: LGPL-2.1-or-later
#include "connection.h"
#include "connection_p.h"

#include "callchannel.h"
#include "contact.h"
#include "peercall_p.h"
#include "telepathy.h"
#include "textchannel.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QPointer>

#include <utility>

namespace QtTapioca {

using namespace Internal;

namespace {
// Channel reads on their way at once, per connection: a bus refuses a client more unanswered calls
// than its limit (128 unless configured otherwise), and more would not be answered sooner.
const int maxReads = 32;

// The unique name owning a bus name, or the name itself when it is unique already or has no owner
// (its signals then come from nobody until the connection is gone anyway).
QString ownerOf(const QString &service)
{
    if (service.startsWith(QLatin1Char(':')))
        return service;
    const QDBusMessage reply =
        call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"), {service});
    const QString owner = reply.arguments().value(0).toString();
    return succeeded(reply) && owner.startsWith(QLatin1Char(':')) ? owner : service;
}
} // namespace

Connection::Connection(const QString &serviceName, const QString &objectPath, QObject *parent)
    : DBusProxyObject(serviceName, objectPath, parent)
    , d(new Private(this))
{
    d->signalSender = ownerOf(serviceName);
    subscribe(this, d->signalSender, objectPath, Telepathy::requestsInterface,
              QStringLiteral("ChannelClosed"), [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  if (!args.isEmpty())
                      d->channelEnded(args.first().value<QDBusObjectPath>().path());
              });
    // One subscription for the Closed of every channel, on any path: one per channel would cost
    // every later subscription and every signal a walk through all of them.
    subscribe(this, d->signalSender, QString(), Telepathy::channelInterface,
              QStringLiteral("Closed"),
              [this](const QDBusMessage &message) { d->channelEnded(message.path()); });
    // The user's handle, once told, is kept as the connection changes it.
    subscribe(this, d->signalSender, objectPath, Telepathy::connectionInterface,
              QStringLiteral("SelfContactChanged"), [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  d->selfHandle = args.value(0).toUInt();
                  d->learn(d->selfHandle, args.value(1).toString());
              });
    subscribe(this, d->signalSender, objectPath, Telepathy::connectionInterface,
              QStringLiteral("SelfHandleChanged"), [this](const QDBusMessage &message) {
                  d->selfHandle = message.arguments().value(0).toUInt();
              });
    subscribe(this, d->signalSender, objectPath, Telepathy::connectionInterface,
              QStringLiteral("StatusChanged"), [this](const QDBusMessage &message) {
                  if (message.arguments().value(0).toUInt() == 2)
                      d->allChannelsEnded();
              });
    auto *watcher = new QDBusServiceWatcher(serviceName, bus(),
                                            QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { d->allChannelsEnded(); });
}

Connection::~Connection()
{
    delete d;
}

// Asks the connection for its list on each call and waits for the answer. Channels already known
// keep their objects; others are made from the listed details.
QList<Channel *> Connection::openChannels()
{
    QList<std::pair<QString, QVariantMap>> listed;
    const QVariant channels =
        get(serviceName(), objectPath(), Telepathy::requestsInterface, QStringLiteral("Channels"));
    // A failed read does not have this signature either, so it also leads to the ListChannels
    // fallback.
    if (hasSignature(channels, "a(oa{sv})")) {
        const QDBusArgument argument = channels.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            QDBusObjectPath path;
            QVariantMap properties;
            argument.beginStructure();
            argument >> path >> properties;
            argument.endStructure();
            listed.append({path.path(), properties});
        }
        argument.endArray();
    } else {
        // A manager older than the Requests interface lists channels with ListChannels.
        const QDBusMessage reply = call(serviceName(), objectPath(), Telepathy::connectionInterface,
                                        QStringLiteral("ListChannels"));
        if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a(osuu)")) {
            const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
            argument.beginArray();
            while (!argument.atEnd()) {
                QDBusObjectPath path;
                QString type;
                uint handleType = 0, handle = 0;
                argument.beginStructure();
                argument >> path >> type >> handleType >> handle;
                argument.endStructure();
                // These details hold neither interfaces nor target identifier, so channelFor
                // fetches the interfaces, and the identifier of a non-zero handle, with further
                // calls per channel.
                listed.append({path.path(),
                               {{Telepathy::channelTypeKey, type},
                                {Telepathy::targetHandleTypeKey, handleType},
                                {Telepathy::targetHandleKey, handle}}});
            }
            argument.endArray();
        }
    }

    QList<Channel *> result;
    for (const auto &[path, properties] : listed) {
        Channel *channel = d->channelFor(path, properties);
        // A path listed twice gives the same object both times, and an entry without a type gives
        // null; neither is added.
        if (channel && !result.contains(channel))
            result.append(channel);
    }
    return result;
}

// Goes through the full list, so it also makes objects for the other channels found there. Null
// when the path is not listed.
Channel *Connection::channel(const QString &objectPath)
{
    const QList<Channel *> channels = openChannels();
    for (Channel *channel : channels)
        if (channel->objectPath() == objectPath)
            return channel;
    return nullptr;
}

void Connection::loadChannel(const QString &objectPath, QObject *context,
                             std::function<void(Channel *, bool)> ready)
{
    d->load(objectPath, {}, context, std::move(ready));
}

void Connection::loadChannels(const QList<std::pair<QString, QVariantMap>> &described,
                              QObject *context, std::function<void(const QList<Channel *> &)> ready)
{
    struct Batch
    {
        QList<Channel *> channels;
        qsizetype unread;
        QPointer<QObject> context;
        std::function<void(const QList<Channel *> &)> ready;
    };
    auto batch = std::make_shared<Batch>(Batch{QList<Channel *>(described.size(), nullptr),
                                               described.size() + 1, context, std::move(ready)});
    for (const auto &[path, properties] : described)
        ++d->holding[path];
    const auto readOne = [this, batch, described] {
        if (--batch->unread > 0)
            return;
        if (batch->context)
            batch->ready(batch->channels);
        for (const auto &item : described)
            d->release(item.first);
    };
    for (qsizetype i = 0; i < described.size(); ++i) {
        const auto &[path, properties] = described.at(i);
        if (!d->open.contains(path)
            && properties.value(Telepathy::channelTypeKey).toString().isEmpty()) {
            readOne();
            continue;
        }
        // Waited for by the connection itself, so that the batch ends whatever happens to
        // `context`.
        d->load(path, properties, this, [batch, i, readOne](Channel *channel, bool) {
            batch->channels[i] = channel;
            readOne();
        });
    }
    readOne();
}

void Connection::Private::load(const QString &path, const QVariantMap &described, QObject *context,
                               std::function<void(Channel *, bool)> ready)
{
    if (Channel *known = open.value(path)) {
        ready(known, true);
        return;
    }
    std::shared_ptr<Load> &load = loading[path];
    const bool first = !load;
    if (first)
        load = std::make_shared<Load>();
    if (load->described.isEmpty())
        load->described = described;
    load->waiting.append({context, std::move(ready)});
    if (!first)
        return;
    if (reading < maxReads)
        startLoad(path);
    else
        queued.append(path);
}

void Connection::Private::startLoad(const QString &path)
{
    ++reading;
    // Closed is followed already (the constructor's subscription, in place before this call
    // reaches the peer), so a close that comes before the answer is seen.
    loading.value(path)->unanswered = 2;
    callAsync(q->serviceName(), path, Telepathy::propertiesInterface, QStringLiteral("GetAll"),
              {Telepathy::channelInterface}, calls, [this, path](const QDBusMessage &reply) {
                  --reading;
                  loading.value(path)->reply = reply;
                  loadAnswered(path);
                  if (!queued.isEmpty() && reading < maxReads)
                      startLoad(queued.takeFirst());
              });
    whenConnectionRead([this, path] { loadAnswered(path); });
}

Channel *Connection::channel(const QString &objectPath, const QVariantMap &immutableProperties)
{
    if (Channel *known = d->open.value(objectPath))
        return known;
    Channel *channel = d->channelFor(objectPath, immutableProperties);
    if (!channel)
        return nullptr;
    // Closed is followed from here on; a channel that is already gone would never send it, so it
    // is asked whether it is there, without waiting.
    callAsync(serviceName(), objectPath, Telepathy::propertiesInterface, QStringLiteral("Get"),
              {Telepathy::channelInterface, QStringLiteral("ChannelType")}, d->calls,
              [this, objectPath, channel = QPointer<Channel>(channel)](const QDBusMessage &reply) {
                  if (!succeeded(reply) && channel && d->open.value(objectPath) == channel)
                      d->channelEnded(objectPath);
              });
    return channel;
}

QString Connection::protocol()
{
    // Asked once, whatever the answer: a connection that cannot tell is not asked again. While
    // loadChannel's question is on its way nothing waits here either; the channels it hands
    // over come once it has been answered.
    if (d->protocolAsked == Private::Asked::No) {
        d->protocolAsked = Private::Asked::Done;
        const QDBusMessage reply = call(serviceName(), objectPath(), Telepathy::connectionInterface,
                                        QStringLiteral("GetProtocol"));
        if (succeeded(reply))
            d->protocol = reply.arguments().value(0).toString();
    }
    return d->protocol;
}

Contact *Connection::userContact()
{
    // Read here only when loadChannel has not had it told, or the connection could not tell.
    if (d->selfHandle == 0) {
        const QVariantMap properties =
            getAll(serviceName(), objectPath(), Telepathy::connectionInterface);
        d->selfHandle = properties.value(QStringLiteral("SelfHandle")).toUInt();
        d->learn(d->selfHandle, properties.value(QStringLiteral("SelfID")).toString());
    }
    return d->selfHandle ? contact(d->selfHandle) : nullptr;
}

Contact *Connection::contact(uint handle)
{
    if (handle == 0)
        return nullptr;
    return d->contacts({handle}).value(0);
}

Channel *Connection::Private::channelFor(const QString &path, const QVariantMap &properties,
                                         bool readMissing, bool readCall)
{
    if (Channel *known = open.value(path))
        return known;
    const QString type = properties.value(Telepathy::channelTypeKey).toString();
    if (type.isEmpty())
        return nullptr;
    QStringList interfaces;
    if (properties.contains(Telepathy::interfacesKey))
        interfaces = properties.value(Telepathy::interfacesKey).toStringList();
    else if (readMissing)
        interfaces =
            get(q->serviceName(), path, Telepathy::channelInterface, QStringLiteral("Interfaces"))
                .toStringList();
    const uint handleType = properties.value(Telepathy::targetHandleTypeKey).toUInt();
    const uint handle = properties.value(Telepathy::targetHandleKey).toUInt();
    QString id = properties.value(Telepathy::targetIdKey).toString();
    if (id.isEmpty() && handle != 0 && readMissing)
        id = inspect(handleType, handle);

    ChannelTarget *target = handleType == 1 ? new Contact(q, handleType, handle, id, nullptr)
                                            : new ChannelTarget(q, handleType, handle, id, nullptr);
    Channel *channel = nullptr;
    if (type == Telepathy::textType)
        channel = new TextChannel(q, path, type, interfaces, target);
    else if (type == Telepathy::callType)
        channel = new CallChannel(q, path, type, interfaces, target, readCall);
    else
        channel = new Channel(q, path, type, interfaces, target);
    open.insert(path, channel);
    return channel;
}

void Connection::Private::whenConnectionRead(std::function<void()> then)
{
    if (connectionAsked == Asked::Done) {
        then();
        return;
    }
    connectionWaiters.append(std::move(then));
    if (connectionAsked == Asked::Pending)
        return;
    connectionAsked = Asked::Pending;
    // Each asked once: a connection that cannot tell is not asked again while it lasts.
    connectionUnanswered = 1;
    if (protocolAsked == Asked::No) {
        protocolAsked = Asked::Pending;
        ++connectionUnanswered;
        callAsync(q->serviceName(), q->objectPath(), Telepathy::connectionInterface,
                  QStringLiteral("GetProtocol"), {}, calls, [this](const QDBusMessage &reply) {
                      if (succeeded(reply))
                          protocol = reply.arguments().value(0).toString();
                      reachable = reachable || !notThere(reply);
                      protocolAsked = Asked::Done;
                      connectionAnswered();
                  });
    }
    callAsync(
        q->serviceName(), q->objectPath(), Telepathy::propertiesInterface, QStringLiteral("GetAll"),
        {Telepathy::connectionInterface}, calls, [this](const QDBusMessage &reply) {
            if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a{sv}")) {
                const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first());
                if (const uint self = properties.value(QStringLiteral("SelfHandle")).toUInt()) {
                    selfHandle = self;
                    learn(self, properties.value(QStringLiteral("SelfID")).toString());
                }
            }
            reachable = reachable || !notThere(reply);
            connectionAnswered();
        });
}

void Connection::Private::connectionAnswered()
{
    if (--connectionUnanswered > 0)
        return;
    connectionAsked = Asked::Done;
    for (const auto &waiter : std::exchange(connectionWaiters, {}))
        waiter();
}

void Connection::Private::loadAnswered(const QString &path)
{
    if (--loading.value(path)->unanswered > 0)
        return;
    const std::shared_ptr<Load> load = loading.take(path);
    const QDBusMessage &reply = load->reply;
    Channel *channel = nullptr;
    bool gone = load->ended;
    const bool described = !load->described.isEmpty();
    if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a{sv}")) {
        reachable = true;
        // GetAll names the properties without their interface; channel details name them in full.
        const QVariantMap read = qdbus_cast<QVariantMap>(reply.arguments().first());
        QVariantMap properties;
        for (auto it = read.begin(); it != read.end(); ++it)
            properties.insert(Telepathy::channelInterface + QLatin1Char('.') + it.key(),
                              it.value());
        // A dispatcher's word stands; the read adds what it left out.
        properties.insert(load->described);
        const bool known = open.contains(path);
        channel = channelFor(path, properties, !described, false);
        // A new call is handed over once its state is in too, read without waiting; its end is
        // held back meanwhile.
        auto *call = qobject_cast<CallChannel *>(channel);
        if (call && !known && !gone) {
            ++holding[path];
            call->readState(calls, [this, load, path, call] {
                handOver(load, path, call, false);
                release(path);
            });
            return;
        }
    } else if (described) {
        // What a dispatcher described is made all the same, and counts as closed when its peer
        // cannot tell that it is open: a channel that cannot be followed is over.
        channel = channelFor(path, load->described, false, false);
        gone = true;
    } else {
        // An object that is not there any more was there when it was offered, if it is one of
        // this connection's (managers put a connection's channels below its path); a peer that
        // does not answer tells nothing.
        const QDBusError::ErrorType error = QDBusError(reply).type();
        gone = gone || (reachable && error != QDBusError::NoReply && error != QDBusError::Timeout);
        if (gone && path.startsWith(q->objectPath() + QLatin1Char('/')))
            channel = goneChannel(path);
    }
    handOver(load, path, channel, gone);
}

void Connection::Private::handOver(const std::shared_ptr<Load> &load, const QString &path,
                                   Channel *channel, bool gone)
{
    for (const Load::Waiter &waiter : load->waiting)
        if (waiter.context)
            waiter.ready(channel, reachable);
    if (channel && gone) {
        QMetaObject::invokeMethod(
            q,
            [this, path, channel = QPointer<Channel>(channel)] {
                if (channel && open.value(path) == channel)
                    channelEnded(path);
            },
            Qt::QueuedConnection);
    }
}

void Connection::Private::release(const QString &path)
{
    if (--holding[path] > 0)
        return;
    holding.remove(path);
    if (endedWhileHeld.remove(path))
        channelEnded(path);
}

Channel *Connection::Private::goneChannel(const QString &path)
{
    auto *channel = new Channel(q, path, QString(), QStringList(),
                                new ChannelTarget(q, 0, 0, QString(), nullptr));
    open.insert(path, channel);
    return channel;
}

// Asks for the name of one handle and waits. A failed call or an empty list gives an empty string.
QString Connection::Private::inspect(uint handleType, uint handle)
{
    const QDBusMessage reply =
        call(q->serviceName(), q->objectPath(), Telepathy::connectionInterface,
             QStringLiteral("InspectHandles"), {handleType, uintArray({handle})});
    return succeeded(reply) ? reply.arguments().value(0).toStringList().value(0) : QString();
}

// Returns one contact for each handle, in the given order. Contacts not yet known are made first,
// their identifiers fetched together in one blocking call rather than one by one.
QList<Contact *> Connection::Private::contacts(const QList<uint> &handles)
{
    QList<uint> missing;
    // With 3 known and handles 3, 5, 5, 7, only 5 and 7 are asked for, and the result still has
    // four entries with the contact of 5 twice.
    for (uint handle : handles)
        if (!known.contains(handle) && !missing.contains(handle))
            missing.append(handle);
    if (!missing.isEmpty()) {
        QHash<uint, QString> ids;
        const QDBusMessage reply =
            call(q->serviceName(), q->objectPath(), Telepathy::contactsInterface,
                 QStringLiteral("GetContactAttributes"), {uintArray(missing), QStringList(), true});
        if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a{ua{sv}}")) {
            const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
            argument.beginMap();
            while (!argument.atEnd()) {
                uint handle = 0;
                QVariantMap attributes;
                argument.beginMapEntry();
                argument >> handle >> attributes;
                argument.endMapEntry();
                ids.insert(handle, attributes.value(Telepathy::contactIdAttribute).toString());
            }
            argument.endMap();
        }
        for (uint handle : missing) {
            QString id = ids.value(handle);
            // Reached for a handle left out of the reply and, when the whole call failed, for each
            // missing handle in turn.
            if (id.isEmpty())
                id = inspect(1, handle);
            // Stored even when no identifier was found, so the lookups below do not give null and
            // the handle is not asked for again. The connection is the parent and keeps the
            // contact for its own life.
            known.insert(handle, new Contact(q, 1, handle, id, q));
        }
    }
    QList<Contact *> result;
    for (uint handle : handles)
        result.append(known.value(handle));
    return result;
}

// Stores an identifier that arrived with a signal, which saves contacts() from asking. A known
// contact is left as it is, since pointers to it may already be in use.
void Connection::Private::learn(uint handle, const QString &id)
{
    if (handle != 0 && !id.isEmpty() && !known.contains(handle))
        known.insert(handle, new Contact(q, 1, handle, id, q));
}

void Connection::Private::channelEnded(const QString &path)
{
    if (const std::shared_ptr<Load> load = loading.value(path))
        load->ended = true;
    if (holding.contains(path)) {
        endedWhileHeld.insert(path);
        return;
    }
    Channel *channel = open.take(path);
    if (!channel)
        return;
    Q_EMIT channel->closed();
    // Freed once the emission is over, so that every receiver of closed() can still read it; a
    // channel of the same path that opens again gets a new object.
    channel->deleteLater();
}

void Connection::Private::allChannelsEnded()
{
    selfHandle = 0;
    const QStringList paths = open.keys();
    for (const QString &path : paths)
        channelEnded(path);
}

} // namespace QtTapioca
