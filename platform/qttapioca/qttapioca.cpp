/*
 * Answers questions about a Telepathy connection with blocking D-Bus calls and turns the peer's
 * signals into Qt signals. Requests go through call(), get() and getAll(), and a failed one ends
 * as an empty result. Connection's private part holds two tables, open channels by object path and
 * contacts by handle; groups go back to it for their Contact objects, so that equal handles share
 * one object. Subscriptions run the other way: SignalRelay objects pass messages to lambdas, which
 * update the open channels or a group's flags and member set, or emit what they decoded. Those
 * lambdas run from the event loop, not during a blocking call.
 */
#include "qttapioca.h"
#include "telepathy.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QHash>
#include <QSet>
#include <QVariantMap>

#include <algorithm>
#include <functional>

namespace {
// A single bit (1 << 12) of the group's flags, tested with & in membersChanged() to choose which
// of two membership signals counts.
const uint membersChangedDetailedFlag = 4096;

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

// One blocking call; the reply is an error message when the peer is gone or refuses.
QDBusMessage call(const QString &service, const QString &path, const QString &iface,
                  const QString &member, const QVariantList &arguments = {})
{
    // QDBus::Block does not run the event loop while waiting, so no signal handler of these
    // classes can run in the middle of a method that calls this.
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, iface, member);
    message.setArguments(arguments);
    return bus().call(message, QDBus::Block);
}

// Error messages and invalid ones both count as failure. A successful reply may still carry no
// arguments, so callers check for that separately or read with value(0).
bool succeeded(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Only values that QtDBus left undecoded, such as arrays of structures and maps, can match; basic
// types and string lists arrive as native Qt types and give false. Looking at the signature does
// not advance the argument, so the caller can still read it from the start.
bool hasSignature(const QVariant &value, const char *signature)
{
    return value.canConvert<QDBusArgument>()
           && value.value<QDBusArgument>().currentSignature() == QLatin1String(signature);
}

// An empty map can mean a failed call or an interface without properties; `ok` tells the two
// apart.
QVariantMap getAll(const QString &service, const QString &path, const QString &iface,
                   bool *ok = nullptr)
{
    const QDBusMessage reply =
        call(service, path, Telepathy::propertiesInterface, QStringLiteral("GetAll"), {iface});
    // The order matters: first() may only be called once the list is known not to be empty.
    const bool good = succeeded(reply) && !reply.arguments().isEmpty()
                      && hasSignature(reply.arguments().first(), "a{sv}");
    if (ok)
        *ok = good;
    return good ? qdbus_cast<QVariantMap>(reply.arguments().first()) : QVariantMap();
}

// Get wraps its answer in a variant, which is taken off here. The result may still hold a
// QDBusArgument, so callers check container values with hasSignature(). An invalid QVariant stands
// for failure.
QVariant get(const QString &service, const QString &path, const QString &iface, const QString &name)
{
    const QDBusMessage reply =
        call(service, path, Telepathy::propertiesInterface, QStringLiteral("Get"), {iface, name});
    if (!succeeded(reply) || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// au, however it arrived (demarshalled lists stay QDBusArguments unless typed).
QList<uint> uintList(const QVariant &value)
{
    // Stays empty for anything that is neither form, including the invalid QVariant that value()
    // gives for an argument the signal did not carry.
    QList<uint> list;
    if (hasSignature(value, "au")) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            uint item = 0;
            argument >> item;
            list.append(item);
        }
        argument.endArray();
    } else if (value.canConvert<QList<uint>>()) {
        list = value.value<QList<uint>>();
    }
    return list;
}

// The element type is named up front so that an empty list, too, goes out with the signature au.
QVariant uintArray(const QList<uint> &values)
{
    QDBusArgument argument;
    argument.beginArray(QMetaType::fromType<uint>());
    for (uint value : values)
        argument << value;
    argument.endArray();
    return QVariant::fromValue(argument);
}

// aa{sv}: one message, header first.
QList<QVariantMap> messageParts(const QDBusArgument &argument)
{
    // Reads from wherever the argument stands and leaves it just after this message.
    // pendingMessages() relies on that to step through an array of messages by calling this
    // repeatedly on the same argument.
    QList<QVariantMap> parts;
    argument.beginArray();
    while (!argument.atEnd()) {
        QVariantMap part;
        argument >> part;
        parts.append(part);
    }
    argument.endArray();
    return parts;
}

// Telepathy timestamps are specified as x but arrive as x, t or u.
qint64 timestamp(const QVariant &value)
{
    // 0 means undated, which pendingMessages() takes as a reason not to sort.
    return value.isValid() ? value.toLongLong() : 0;
}

// Keeps the time of receipt beside the message, for sorting in pendingMessages(); it is dropped
// before the messages are handed out.
struct ParsedMessage
{
    QtTapioca::TextChannel::Message message;
    qint64 received = 0;
};

// Takes the header's fields and the first text/plain part. With a header of id 7 and time 100,
// then a text/html part, then a text/plain part "hi", the result is id 7, text "hi", type Normal
// and received 100. No parts at all give a default message that counts as undated.
ParsedMessage parseMessage(const QList<QVariantMap> &parts)
{
    if (parts.isEmpty())
        return {};
    const QVariantMap header = parts.first();
    QString text;
    // Starts at 1 because part 0 is the header. Stopping at the first match keeps later plain
    // parts from replacing the text.
    for (int i = 1; i < parts.size(); ++i) {
        if (parts.at(i).value(QStringLiteral("content-type")).toString()
            == QLatin1String("text/plain")) {
            text = parts.at(i).value(QStringLiteral("content")).toString();
            break;
        }
    }
    // A header without a type counts as a normal message.
    const QVariant type = header.value(QStringLiteral("message-type"));
    return {{header.value(QStringLiteral("pending-message-id")).toUInt(), text,
             type.isValid() ? type.toUInt() : uint(QtTapioca::TextChannel::Message::Normal)},
            timestamp(header.value(QStringLiteral("message-received")))};
}

// Receives one Telepathy signal and hands it to a function; destroyed with its owner, which ends
// the subscription.
class SignalRelay : public QObject
{
    Q_OBJECT
public:
    // Bridges QDBusConnection::connect(), which wants a receiver and a slot, to a plain function.
    // Being a QObject defined in a source file, it needs the moc include at the end.
    SignalRelay(QObject *owner, std::function<void(const QDBusMessage &)> handler)
        : QObject(owner)
        , m_handler(std::move(handler))
    {}
public Q_SLOTS:
    // A slot that takes the whole QDBusMessage is called whatever arguments the signal has, so
    // each handler must cope with missing or unexpected ones.
    void relay(const QDBusMessage &message) { m_handler(message); }

private:
    std::function<void(const QDBusMessage &)> m_handler;
};

// Matches on the sender's name and the object path: several connections of one manager share
// one unique name.
void subscribe(QObject *owner, const QString &service, const QString &path, const QString &iface,
               const QString &name, std::function<void(const QDBusMessage &)> handler)
{
    // The relay is never deleted by hand: it is a child of the owner. A handler may therefore
    // capture the owner as a plain pointer.
    auto *relay = new SignalRelay(owner, std::move(handler));
    bus().connect(service, path, iface, name, relay, SLOT(relay(QDBusMessage)));
}
} // namespace

namespace QtTapioca {

DBusProxyObject::DBusProxyObject(const QString &serviceName, const QString &objectPath,
                                 QObject *parent)
    : QObject(parent)
    , m_serviceName(serviceName)
    , m_objectPath(objectPath)
{}

// The target owns the Handle made here and frees it in its destructor.
ChannelTarget::ChannelTarget(Connection *connection, uint handleType, uint handleId,
                             const QString &uri, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_handle(new Handle(handleType, handleId))
    , m_uri(uri)
{}

ChannelTarget::~ChannelTarget()
{
    delete m_handle;
}

// Handle numbers mean something only within one connection, so handle 5 on two different
// connections is two contacts. Two Connection objects count as the same when service name and
// object path agree; two null ones do as well. The URI is not compared.
bool ContactBase::operator==(const ContactBase &other) const
{
    const Connection *mine = targetConnection();
    const Connection *theirs = other.targetConnection();
    const bool sameConnection = mine == theirs
                                || (mine && theirs && mine->serviceName() == theirs->serviceName()
                                    && mine->objectPath() == theirs->objectPath());
    return sameConnection && handle()->type() == other.handle()->type()
           && handle()->id() == other.handle()->id();
}

// Connection

class Connection::Private
{
public:
    explicit Private(Connection *q)
        : q(q)
    {}

    // Returns the existing object for a path while the channel is open, or builds one; null when
    // the properties name no channel type.
    Channel *channelFor(const QString &path, const QVariantMap &properties);
    // Gives one contact per handle, in the order asked, creating the unknown ones.
    QList<Contact *> contacts(const QList<uint> &handles);
    QString inspect(uint handleType, uint handle);
    void channelEnded(const QString &path);
    void allChannelsEnded();

    Connection *q;
    QString protocol;
    // An entry lives from channelFor() to channelEnded(); the objects themselves are children of
    // the connection.
    QHash<QString, Channel *> open; // by object path
    // Contacts by handle, added by contacts() and kept as long as the connection, so that their
    // pointers stay valid and comparable.
    QHash<uint, Contact *> known;
};

Connection::Connection(const QString &serviceName, const QString &objectPath, QObject *parent)
    : DBusProxyObject(serviceName, objectPath, parent)
    , d(new Private(this))
{
    // The end of a channel can be reported by this signal, by the channel's own Closed, by a
    // disconnect or by the loss of the service. All lead to channelEnded(), which acts on the
    // first report only.
    subscribe(this, serviceName, objectPath, Telepathy::requestsInterface,
              QStringLiteral("ChannelClosed"), [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  if (!args.isEmpty())
                      d->channelEnded(args.first().value<QDBusObjectPath>().path());
              });
    subscribe(this, serviceName, objectPath, Telepathy::connectionInterface,
              QStringLiteral("StatusChanged"), [this](const QDBusMessage &message) {
                  // Status 2 is Disconnected in Telepathy. A message without arguments reads as 0
                  // and is ignored.
                  if (message.arguments().value(0).toUInt() == 2)
                      d->allChannelsEnded();
              });
    // A manager that crashes sends no closing signals; the loss of its bus name is then the one
    // sign that its channels are gone.
    auto *watcher = new QDBusServiceWatcher(serviceName, bus(),
                                            QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { d->allChannelsEnded(); });
}

Connection::~Connection()
{
    // Runs before QObject deletes the child channels and contacts, so their destructors must not
    // reach into the connection's private part.
    delete d;
}

QList<Channel *> Connection::openChannels()
{
    // Both ways of listing fill this with a path and a property map under the same keys, so
    // channelFor() need not know which one answered.
    QList<std::pair<QString, QVariantMap>> listed;
    const QVariant channels =
        get(serviceName(), objectPath(), Telepathy::requestsInterface, QStringLiteral("Channels"));
    // An empty array still has this signature, so a manager that has no channels does not fall
    // through to the older call; a failed read does.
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
                // Interfaces and target id are absent from this listing; channelFor() asks for
                // them itself.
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
        // Skips entries without a channel type and paths listed twice.
        if (channel && !result.contains(channel))
            result.append(channel);
    }
    return result;
}

Channel *Connection::channel(const QString &objectPath)
{
    // Works from a fresh listing, so a path the manager no longer lists gives null even if its
    // object is still in the table. Objects for the other listed channels are created on the way.
    const QList<Channel *> channels = openChannels();
    for (Channel *channel : channels)
        if (channel->objectPath() == objectPath)
            return channel;
    return nullptr;
}

QString Connection::protocol()
{
    // Only a non-empty answer is remembered; after a failure the next call asks again.
    if (d->protocol.isEmpty()) {
        const QDBusMessage reply = call(serviceName(), objectPath(), Telepathy::connectionInterface,
                                        QStringLiteral("GetProtocol"));
        if (succeeded(reply))
            d->protocol = reply.arguments().value(0).toString();
    }
    return d->protocol;
}

Contact *Connection::userContact()
{
    const uint self = getAll(serviceName(), objectPath(), Telepathy::connectionInterface)
                          .value(QStringLiteral("SelfHandle"))
                          .toUInt();
    // 0 covers both a failed read and a missing property, since no contact has handle 0.
    return self ? contact(self) : nullptr;
}

Contact *Connection::contact(uint handle)
{
    if (handle == 0)
        return nullptr;
    return d->contacts({handle}).value(0);
}

Channel *Connection::Private::channelFor(const QString &path, const QVariantMap &properties)
{
    // Must come first: a second object for the same path would also subscribe a second time, and
    // callers compare channels by pointer.
    if (Channel *known = open.value(path))
        return known;
    const QString type = properties.value(Telepathy::channelTypeKey).toString();
    // Without a type there is no telling which class to create.
    if (type.isEmpty())
        return nullptr;
    QStringList interfaces;
    // Tests for presence, not for content: a listed but empty set of interfaces is a valid answer
    // and saves a call.
    if (properties.contains(Telepathy::interfacesKey))
        interfaces = properties.value(Telepathy::interfacesKey).toStringList();
    else
        interfaces =
            get(q->serviceName(), path, Telepathy::channelInterface, QStringLiteral("Interfaces"))
                .toStringList();
    const uint handleType = properties.value(Telepathy::targetHandleTypeKey).toUInt();
    const uint handle = properties.value(Telepathy::targetHandleKey).toUInt();
    QString id = properties.value(Telepathy::targetIdKey).toString();
    // Handle 0 means the channel has no single target, so there is no name to look up.
    if (id.isEmpty() && handle != 0)
        id = inspect(handleType, handle);

    // Handle type 1 is a contact in Telepathy. This Contact belongs to the channel and is not the
    // object that contacts() returns for the same handle, so their pointers differ. It has no
    // parent yet; the Channel constructor adopts it.
    ChannelTarget *target = handleType == 1 ? new Contact(q, handleType, handle, id, nullptr)
                                            : new ChannelTarget(q, handleType, handle, id, nullptr);
    Channel *channel = type == Telepathy::textType
                           ? new TextChannel(q, path, type, interfaces, target)
                           : new Channel(q, path, type, interfaces, target);
    if (auto *text = qobject_cast<TextChannel *>(channel)) {
        // Each message arrives on both Messages and Text; only the first is listened to.
        subscribe(text, q->serviceName(), path, Telepathy::messagesInterface,
                  QStringLiteral("MessageReceived"), [text](const QDBusMessage &message) {
                      const QVariant parts = message.arguments().value(0);
                      if (hasSignature(parts, "aa{sv}"))
                          Q_EMIT text->messageReceived(
                              parseMessage(messageParts(parts.value<QDBusArgument>())).message);
                  });
    }
    // Captures the path rather than the channel, so that a late signal only looks up a table entry
    // and finds none.
    subscribe(channel, q->serviceName(), path, Telepathy::channelInterface,
              QStringLiteral("Closed"), [this, path](const QDBusMessage &) { channelEnded(path); });
    open.insert(path, channel);
    return channel;
}

QString Connection::Private::inspect(uint handleType, uint handle)
{
    // InspectHandles works on lists, so a single handle goes out as a list of one and the first
    // name comes back. A failure gives an empty string.
    const QDBusMessage reply =
        call(q->serviceName(), q->objectPath(), Telepathy::connectionInterface,
             QStringLiteral("InspectHandles"), {handleType, uintArray({handle})});
    return succeeded(reply) ? reply.arguments().value(0).toStringList().value(0) : QString();
}

QList<Contact *> Connection::Private::contacts(const QList<uint> &handles)
{
    // Collects each unknown handle once, to ask for all of them in one call. For handles 5, 7, 5,
    // 9 with 7 known, missing is 5, 9, and the result has four entries, the first and third being
    // the same object.
    QList<uint> missing;
    for (uint handle : handles)
        if (!known.contains(handle) && !missing.contains(handle))
            missing.append(handle);
    if (!missing.isEmpty()) {
        QHash<uint, QString> ids;
        // The empty list asks for no attributes beyond the basic ones, among them the contact id;
        // true asks the manager to hold the handles for this client.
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
            // Reached when the manager lacks the Contacts interface or left this handle out of its
            // answer; costs one more call per handle.
            if (id.isEmpty())
                id = inspect(1, handle);
            // Created even when no id was found, so the result never holds a null pointer.
            known.insert(handle, new Contact(q, 1, handle, id, q));
        }
    }
    QList<Contact *> result;
    for (uint handle : handles)
        result.append(known.value(handle));
    return result;
}

void Connection::Private::channelEnded(const QString &path)
{
    // Taken out of the table before closed() is emitted, so that slots see the channel as gone and
    // a second report of the same end finds nothing.
    Channel *channel = open.take(path);
    if (channel)
        Q_EMIT channel->closed();
}

void Connection::Private::allChannelsEnded()
{
    // Works on a copy of the keys, because channelEnded() removes entries and slots of closed()
    // may change the table as well.
    const QStringList paths = open.keys();
    for (const QString &path : paths)
        channelEnded(path);
}

// Channel

class Channel::Private
{
public:
    // The constructor fills these by position, so their order must match its initializer list.
    Connection *connection;
    ChannelTarget *target;
    QString type;
    QStringList interfaces;
    // Null until contactGroup() first succeeds.
    ContactGroup *group = nullptr;
};

Channel::Channel(Connection *connection, const QString &objectPath, const QString &channelType,
                 const QStringList &interfaces, ChannelTarget *target)
    : DBusProxyObject(connection->serviceName(), objectPath, connection)
    , d(new Private{connection, target, channelType, interfaces})
{
    // From here on the target is freed with the channel.
    target->setParent(this);
}

Channel::~Channel()
{
    delete d;
}

Connection *Channel::connection() const
{
    return d->connection;
}

ChannelTarget *Channel::target() const
{
    return d->target;
}

bool Channel::hasGroupSupport() const
{
    // Looks at the interfaces read when the object was created; later changes are not followed.
    return d->interfaces.contains(Telepathy::groupInterface);
}

ContactGroup *Channel::contactGroup()
{
    if (!d->group && hasGroupSupport()) {
        // Having the interface is not enough: the group must also offer its members as a property,
        // which ContactGroup reads. Otherwise the result is null and the next call tries again.
        bool ok = false;
        const QVariantMap group =
            getAll(serviceName(), objectPath(), Telepathy::groupInterface, &ok);
        if (ok && group.contains(QStringLiteral("Members")))
            d->group = new ContactGroup(this);
    }
    return d->group;
}

QString Channel::channelType() const
{
    return d->type;
}

// TextChannel

TextChannel::~TextChannel() = default;

void TextChannel::sendMessage(const QString &text)
{
    // The empty first map is the header, which leaves everything to the manager's defaults; the
    // text is the only body part.
    QDBusArgument message;
    message.beginArray(QMetaType::fromType<QVariantMap>());
    message << QVariantMap()
            << QVariantMap{{QStringLiteral("content-type"), QStringLiteral("text/plain")},
                           {QStringLiteral("content"), text}};
    message.endArray();
    // The flags must be unsigned, as a plain 0 would be sent with signature i instead of u.
    call(serviceName(), objectPath(), Telepathy::messagesInterface, QStringLiteral("SendMessage"),
         {QVariant::fromValue(message), 0u});
}

QList<TextChannel::Message> TextChannel::pendingMessages()
{
    QList<ParsedMessage> parsed;
    const QVariant pending = get(serviceName(), objectPath(), Telepathy::messagesInterface,
                                 QStringLiteral("PendingMessages"));
    if (hasSignature(pending, "aaa{sv}")) {
        const QDBusArgument argument = pending.value<QDBusArgument>();
        argument.beginArray();
        // Each pass consumes exactly one message from the outer array.
        while (!argument.atEnd())
            parsed.append(parseMessage(messageParts(argument)));
        argument.endArray();
    }
    // The manager keeps its queue in arrival order; sort only when every message is dated.
    if (std::all_of(parsed.begin(), parsed.end(),
                    [](const ParsedMessage &m) { return m.received; }))
        std::stable_sort(
            parsed.begin(), parsed.end(),
            [](const ParsedMessage &a, const ParsedMessage &b) { return a.received < b.received; });
    // Undated messages carry 0 and would jump to the front if sorted: times 30, 0, 10 stay as they
    // are, while 30, 10, 20 become 10, 20, 30. Equal times keep their queue order.
    QList<Message> messages;
    for (const ParsedMessage &m : parsed)
        messages.append(m.message);
    return messages;
}

void TextChannel::acknowledge(const Message &message)
{
    // Acknowledging belongs to the Text interface, whose name is also the channel type, and takes
    // a list of ids.
    call(serviceName(), objectPath(), Telepathy::textType,
         QStringLiteral("AcknowledgePendingMessages"), {uintArray({message.id()})});
}

// ContactGroup

class ContactGroup::Private
{
public:
    // Applies one change to the member set and emits contactEntered for each handle that is new to
    // it.
    void membersChanged(ContactGroup *q, const QList<uint> &added, const QList<uint> &removed,
                        bool detailedSignal);

    Channel *channel;
    uint flags = 0;
    // The last known members, used only to tell who is new; contacts() asks the manager instead.
    QSet<uint> members;
};

ContactGroup::ContactGroup(Channel *channel)
    : QObject(channel)
    , d(new Private{channel, 0, {}})
{
    const QString service = channel->serviceName();
    const QString path = channel->objectPath();
    subscribe(this, service, path, Telepathy::groupInterface, QStringLiteral("MembersChanged"),
              [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  // The plain signal starts with a message text, so added and removed are
                  // arguments 1 and 2; in the detailed one they are 0 and 1.
                  d->membersChanged(this, uintList(args.value(1)), uintList(args.value(2)), false);
              });
    subscribe(this, service, path, Telepathy::groupInterface,
              QStringLiteral("MembersChangedDetailed"), [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  d->membersChanged(this, uintList(args.value(0)), uintList(args.value(1)), true);
              });
    subscribe(this, service, path, Telepathy::groupInterface, QStringLiteral("GroupFlagsChanged"),
              [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  // Sets the added bits, then clears the removed ones: flags 4096 with 1 added and
                  // 4096 removed become 1, and from then on the plain signal counts.
                  d->flags = (d->flags | args.value(0).toUInt()) & ~args.value(1).toUInt();
              });
    // Read after subscribing, so that no change falls between the two.
    const QVariantMap group = getAll(service, path, Telepathy::groupInterface);
    // Signals that arrived during the read are handled later, on top of this state. One that
    // reports a member already read here finds it in the set and emits nothing.
    d->flags = group.value(QStringLiteral("GroupFlags")).toUInt();
    const QList<uint> members = uintList(group.value(QStringLiteral("Members")));
    d->members = QSet<uint>(members.begin(), members.end());
}

ContactGroup::~ContactGroup()
{
    delete d;
}

void ContactGroup::Private::membersChanged(ContactGroup *q, const QList<uint> &added,
                                           const QList<uint> &removed, bool detailedSignal)
{
    // A manager that sends the detailed signal sends both; listen to one of them.
    if (detailedSignal != bool(flags & membersChangedDetailedFlag))
        return;
    // Removal comes first, so a handle that is both removed and added counts as entering again.
    // With members 1, 2, added 2, 3, 3 and removed 1, only 3 enters and the set becomes 2, 3.
    for (uint handle : removed)
        members.remove(handle);
    QList<uint> entered;
    for (uint handle : added)
        if (!members.contains(handle) && !entered.contains(handle))
            entered.append(handle);
    // A change that only removes members ends here, without a signal.
    if (entered.isEmpty())
        return;
    // The set is complete before the first contactEntered goes out.
    for (uint handle : entered)
        members.insert(handle);
    const QList<Contact *> contacts = channel->connection()->d->contacts(entered);
    for (Contact *contact : contacts)
        Q_EMIT q->contactEntered(contact);
}

Channel *ContactGroup::channel() const
{
    return d->channel;
}

QList<Contact *> ContactGroup::contacts()
{
    // A failed read gives an empty list, and the member set kept for the signals is left alone.
    const QVariant members = get(d->channel->serviceName(), d->channel->objectPath(),
                                 Telepathy::groupInterface, QStringLiteral("Members"));
    return d->channel->connection()->d->contacts(uintList(members));
}

QList<Contact *> ContactGroup::pendingContacts()
{
    const QVariantMap group =
        getAll(d->channel->serviceName(), d->channel->objectPath(), Telepathy::groupInterface);
    // Those waiting for approval on this side come first, then those invited and yet to accept.
    QList<uint> handles;
    const QVariant local = group.value(QStringLiteral("LocalPendingMembers"));
    if (hasSignature(local, "a(uuus)")) {
        const QDBusArgument argument = local.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            uint handle = 0, actor = 0, reason = 0;
            QString message;
            argument.beginStructure();
            // Only the handle is used; the other fields are read because the structure is streamed
            // in order.
            argument >> handle >> actor >> reason >> message;
            argument.endStructure();
            handles.append(handle);
        }
        argument.endArray();
    }
    handles += uintList(group.value(QStringLiteral("RemotePendingMembers")));
    return d->channel->connection()->d->contacts(handles);
}

} // namespace QtTapioca

#include "qttapioca.moc"
