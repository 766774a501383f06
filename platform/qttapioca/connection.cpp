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

#include <utility>

namespace QtTapioca {

using namespace Internal;

namespace {
// Channel reads on their way at once, per connection: a bus refuses a client more unanswered calls
// than its limit (128 unless configured otherwise), and more would not be answered sooner.
const int maxReads = 32;
} // namespace

// Sets up the four sources that report the end of channels: ChannelClosed, Closed, StatusChanged
// and the service leaving the bus. They overlap, and one channel may be reported by several;
// channelEnded acts on the first and finds nothing to do for the rest. Subscribing here means a
// close is followed before any channel object exists.
Connection::Connection(const QString &serviceName, const QString &objectPath, QObject *parent)
    : DBusProxyObject(serviceName, objectPath, parent)
    , d(new Private(this))
{
    subscribe(this, serviceName, objectPath, Telepathy::requestsInterface,
              QStringLiteral("ChannelClosed"), [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  if (!args.isEmpty())
                      d->channelEnded(args.first().value<QDBusObjectPath>().path());
              });
    // One subscription for the Closed of every channel, on any path: one per channel would cost
    // every later subscription and every signal a walk through all of them.
    subscribe(this, serviceName, QString(), Telepathy::channelInterface, QStringLiteral("Closed"),
              [this](const QDBusMessage &message) { d->channelEnded(message.path()); });
    subscribe(this, serviceName, objectPath, Telepathy::connectionInterface,
              QStringLiteral("StatusChanged"), [this](const QDBusMessage &message) {
                  // The first argument is the new status; at 2 the open channels are ended without
                  // waiting for a signal from each.
                  if (message.arguments().value(0).toUInt() == 2)
                      d->allChannelsEnded();
              });
    // Covers a manager that exits or crashes and so sends no closing signals.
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

// Gives the channel to `ready` without blocking. For a known channel that happens before this
// returns; otherwise later, with null if none could be made. Requests for the same path share one
// load.
void Connection::loadChannel(const QString &objectPath, QObject *context,
                             std::function<void(Channel *, bool)> ready)
{
    if (Channel *known = d->open.value(objectPath)) {
        ready(known, true);
        return;
    }
    // operator[] adds an empty entry for a new path; the null pointer in it marks the first
    // request, the one that starts the read.
    std::shared_ptr<Private::Load> &load = d->loading[objectPath];
    const bool first = !load;
    if (first)
        load = std::make_shared<Private::Load>();
    // A waiter whose context reads as null is skipped when the answer comes, so a context is
    // required here.
    load->waiting.append({context, std::move(ready)});
    if (!first)
        return;
    // With 40 new paths at once, 32 reads start and 8 wait in the queue; each answer then lets the
    // next one start.
    if (d->reading < maxReads)
        d->startLoad(objectPath);
    else
        d->queued.append(objectPath);
}

void Connection::Private::startLoad(const QString &path)
{
    ++reading;
    // Closed is followed already (the constructor's subscription, in place before this call
    // reaches the peer), so a close that comes before the answer is seen.
    loading.value(path)->unanswered = 2;
    callAsync(q->serviceName(), path, Telepathy::propertiesInterface, QStringLiteral("GetAll"),
              {Telepathy::channelInterface}, calls, [this, path](const QDBusMessage &reply) {
                  // The slot is given back and the reply stored before loadAnswered, which may run
                  // callbacks that ask for further channels and reads the reply itself.
                  --reading;
                  loading.value(path)->reply = reply;
                  loadAnswered(path);
                  if (!queued.isEmpty() && reading < maxReads)
                      startLoad(queued.takeFirst());
              });
    // The second of the two answers. If the protocol has been asked already, this counts down at
    // once, leaving only GetAll to wait for.
    whenProtocolAsked([this, path] { loadAnswered(path); });
}

// For details that came from a dispatcher: makes the channel without asking for the list. Null
// only when the channel is not known and the properties name no type.
Channel *Connection::channel(const QString &objectPath, const QVariantMap &immutableProperties)
{
    if (Channel *known = d->open.value(objectPath))
        return known;
    Channel *channel = d->channelFor(objectPath, immutableProperties);
    if (!channel)
        return nullptr;
    // Closed is followed from here on; a channel that is already gone would never send it.
    if (!get(serviceName(), objectPath, Telepathy::channelInterface, QStringLiteral("ChannelType"))
             .isValid())
        QMetaObject::invokeMethod(
            channel,
            [this, objectPath, channel] {
                // By the time this runs the channel may have ended, and its path may have a new
                // object, which must not be ended in its place. The queued call also gives the
                // caller time to connect to closed().
                if (d->open.value(objectPath) == channel)
                    d->channelEnded(objectPath);
            },
            Qt::QueuedConnection);
    return channel;
}

// Blocks on the first call unless loadChannel has had the answer. A failed blocking call leaves
// the name empty, so the next call asks again.
QString Connection::protocol()
{
    // Once loadChannel has had its answer, that answer stands, a failure too: nothing waits here.
    if (d->protocol.isEmpty() && d->protocolAsked != Private::Asked::Done) {
        const QDBusMessage reply = call(serviceName(), objectPath(), Telepathy::connectionInterface,
                                        QStringLiteral("GetProtocol"));
        if (succeeded(reply))
            d->protocol = reply.arguments().value(0).toString();
    }
    return d->protocol;
}

Contact *Connection::userContact()
{
    // Read afresh each time, so a changed self handle is noticed. A failed read gives 0 and with
    // it a null contact.
    const uint self = getAll(serviceName(), objectPath(), Telepathy::connectionInterface)
                          .value(QStringLiteral("SelfHandle"))
                          .toUInt();
    return self ? contact(self) : nullptr;
}

Contact *Connection::contact(uint handle)
{
    if (handle == 0)
        return nullptr;
    return d->contacts({handle}).value(0);
}

// The one place where typed channels are made. It returns the open object of a path if there is
// one, so a path has at most one live entry; a missing type gives null and leaves nothing behind.
Channel *Connection::Private::channelFor(const QString &path, const QVariantMap &properties)
{
    if (Channel *known = open.value(path))
        return known;
    const QString type = properties.value(Telepathy::channelTypeKey).toString();
    if (type.isEmpty())
        return nullptr;
    QStringList interfaces;
    // Tests for the key, not for content: an empty list means the channel has no extra interfaces
    // and must not cost a call.
    if (properties.contains(Telepathy::interfacesKey))
        interfaces = properties.value(Telepathy::interfacesKey).toStringList();
    else
        interfaces =
            get(q->serviceName(), path, Telepathy::channelInterface, QStringLiteral("Interfaces"))
                .toStringList();
    const uint handleType = properties.value(Telepathy::targetHandleTypeKey).toUInt();
    const uint handle = properties.value(Telepathy::targetHandleKey).toUInt();
    QString id = properties.value(Telepathy::targetIdKey).toString();
    // Handle 0 means there is no target to name, so nothing is asked and the identifier stays
    // empty.
    if (id.isEmpty() && handle != 0)
        id = inspect(handleType, handle);

    // Made without a parent, as the Channel constructor adopts it. This contact is separate from
    // those in `known`, so compare handles rather than pointers when matching a target with a
    // member.
    ChannelTarget *target = handleType == 1 ? new Contact(q, handleType, handle, id, nullptr)
                                            : new ChannelTarget(q, handleType, handle, id, nullptr);
    Channel *channel = nullptr;
    if (type == Telepathy::textType)
        channel = new TextChannel(q, path, type, interfaces, target);
    else if (type == Telepathy::callType)
        channel = new CallChannel(q, path, type, interfaces, target);
    else
        channel = new Channel(q, path, type, interfaces, target);
    open.insert(path, channel);
    return channel;
}

// Runs `then` once GetProtocol has been answered, with success or failure. The first caller sends
// the request, later ones join the list, and after the answer it runs at once.
void Connection::Private::whenProtocolAsked(std::function<void()> then)
{
    if (protocolAsked == Asked::Done) {
        then();
        return;
    }
    // Added before the request is sent, so the first caller is served by the same loop as the
    // others.
    protocolWaiters.append(std::move(then));
    if (protocolAsked == Asked::Pending)
        return;
    protocolAsked = Asked::Pending;
    callAsync(q->serviceName(), q->objectPath(), Telepathy::connectionInterface,
              QStringLiteral("GetProtocol"), {}, calls, [this](const QDBusMessage &reply) {
                  if (succeeded(reply))
                      protocol = reply.arguments().value(0).toString();
                  // Stays true once set: one answer from the peer is enough to show that it
                  // exists.
                  reachable = reachable || !notThere(reply);
                  // Asked once: a connection that cannot tell is not asked again while it lasts.
                  protocolAsked = Asked::Done;
                  // The list is emptied before the waiters run. As Done is already set, one that
                  // calls whenProtocolAsked again is served directly instead of changing the list
                  // being walked.
                  for (const auto &waiter : std::exchange(protocolWaiters, {}))
                      waiter();
              });
}

// Called twice for each load, once for GetAll and once for the protocol, in either order. Waiting
// for both means `reachable` is settled and protocol() will not block when the callbacks run.
void Connection::Private::loadAnswered(const QString &path)
{
    if (--loading.value(path)->unanswered > 0)
        return;
    // Taken out before the callbacks, so a request they make for the same path starts a fresh load
    // or finds the open channel. The local pointer keeps the reply alive until the end.
    const std::shared_ptr<Load> load = loading.take(path);
    const QDBusMessage &reply = load->reply;
    Channel *channel = nullptr;
    // True if a close arrived while the answers were pending; a channel that was still read
    // successfully is then handed over first and ended afterwards.
    bool gone = load->ended;
    if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a{sv}")) {
        reachable = true;
        // GetAll names the properties without their interface; channel details name them in full.
        const QVariantMap read = qdbus_cast<QVariantMap>(reply.arguments().first());
        QVariantMap properties;
        for (auto it = read.begin(); it != read.end(); ++it)
            properties.insert(Telepathy::channelInterface + QLatin1Char('.') + it.key(),
                              it.value());
        channel = channelFor(path, properties);
    } else {
        // An object that is not there any more was there when it was offered, if it is one of
        // this connection's (managers put a connection's channels below its path); a peer that
        // does not answer tells nothing.
        const QDBusError::ErrorType error = QDBusError(reply).type();
        // With a reachable peer, an unknown-object error means gone, while NoReply leaves `gone`
        // as it was.
        gone = gone || (reachable && error != QDBusError::NoReply && error != QDBusError::Timeout);
        if (gone && path.startsWith(q->objectPath() + QLatin1Char('/')))
            channel = goneChannel(path);
    }
    // Waiters get the same channel, or null with `reachable` telling a silent peer from one that
    // answered.
    for (const Load::Waiter &waiter : load->waiting)
        if (waiter.context)
            waiter.ready(channel, reachable);
    // Queued so that the waiters, who have only just received the channel, can connect to closed()
    // before it is emitted.
    if (channel && gone) {
        QMetaObject::invokeMethod(
            q,
            [this, path, channel = QPointer<Channel>(channel)] {
                // Skipped if the channel was deleted, or has ended and left the path to another
                // object.
                if (channel && open.value(path) == channel)
                    channelEnded(path);
            },
            Qt::QueuedConnection);
    }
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

// Ends one channel, whichever source reported it. Paths not open are ignored, which also covers
// signals for channels nobody asked about.
void Connection::Private::channelEnded(const QString &path)
{
    // A load in progress has no channel to close yet; the mark tells loadAnswered to end it after
    // handing it over.
    if (const std::shared_ptr<Load> load = loading.value(path))
        load->ended = true;
    // Removed before closed() is emitted, so a repeated report cannot emit it again and a receiver
    // that asks for the path does not get the ended object.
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
    // Works on a copy of the paths, because channelEnded removes entries and receivers of closed()
    // may change the table too.
    const QStringList paths = open.keys();
    for (const QString &path : paths)
        channelEnded(path);
}

} // namespace QtTapioca
