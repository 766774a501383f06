// SPDX-License-Identifier: LGPL-2.1-or-later
#include "faketelepathy.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QMutex>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {
qint64 steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const QString tp = QStringLiteral("org.freedesktop.Telepathy");
const QString tpPath = QStringLiteral("/org/freedesktop/Telepathy");
const QString propertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString managerIface = tp + QStringLiteral(".ConnectionManager");
const QString connectionIface = tp + QStringLiteral(".Connection");
const QString requestsIface = connectionIface + QStringLiteral(".Interface.Requests");
const QString contactsIface = connectionIface + QStringLiteral(".Interface.Contacts");
const QString channelIface = tp + QStringLiteral(".Channel");
const QString messagesIface = channelIface + QStringLiteral(".Interface.Messages");
const QString destroyableIface = channelIface + QStringLiteral(".Interface.Destroyable");
const QString errorPrefix = tp + QStringLiteral(".Error.");

// a(osuu): the deprecated channel listing.
struct ChannelInfo
{
    QDBusObjectPath path;
    QString type;
    uint handleType;
    uint handle;
};
// a(oa{sv}): a channel and its immutable properties.
struct ChannelDetails
{
    QDBusObjectPath path;
    QVariantMap properties;
};
// a(uuus): a member waiting for local approval.
struct LocalPending
{
    uint handle;
    uint actor;
    uint reason;
    QString message;
};
// a(susv)
struct ParamSpec
{
    QString name;
    uint flags;
    QString signature;
    QDBusVariant defaultValue;
};
// a(a{sv}as)
struct RequestableClass
{
    QVariantMap fixed;
    QStringList allowed;
};
using Parts = QList<QVariantMap>;

QDBusArgument &operator<<(QDBusArgument &a, const ChannelInfo &v)
{
    a.beginStructure();
    a << v.path << v.type << v.handleType << v.handle;
    a.endStructure();
    return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, ChannelInfo &v)
{
    a.beginStructure();
    a >> v.path >> v.type >> v.handleType >> v.handle;
    a.endStructure();
    return a;
}
QDBusArgument &operator<<(QDBusArgument &a, const ChannelDetails &v)
{
    a.beginStructure();
    a << v.path << v.properties;
    a.endStructure();
    return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, ChannelDetails &v)
{
    a.beginStructure();
    a >> v.path >> v.properties;
    a.endStructure();
    return a;
}
QDBusArgument &operator<<(QDBusArgument &a, const LocalPending &v)
{
    a.beginStructure();
    a << v.handle << v.actor << v.reason << v.message;
    a.endStructure();
    return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, LocalPending &v)
{
    a.beginStructure();
    a >> v.handle >> v.actor >> v.reason >> v.message;
    a.endStructure();
    return a;
}
QDBusArgument &operator<<(QDBusArgument &a, const ParamSpec &v)
{
    a.beginStructure();
    a << v.name << v.flags << v.signature << v.defaultValue;
    a.endStructure();
    return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, ParamSpec &v)
{
    a.beginStructure();
    a >> v.name >> v.flags >> v.signature >> v.defaultValue;
    a.endStructure();
    return a;
}
QDBusArgument &operator<<(QDBusArgument &a, const RequestableClass &v)
{
    a.beginStructure();
    a << v.fixed << v.allowed;
    a.endStructure();
    return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, RequestableClass &v)
{
    a.beginStructure();
    a >> v.fixed >> v.allowed;
    a.endStructure();
    return a;
}
} // namespace

Q_DECLARE_METATYPE(ChannelInfo)
Q_DECLARE_METATYPE(ChannelDetails)
Q_DECLARE_METATYPE(LocalPending)
Q_DECLARE_METATYPE(ParamSpec)
Q_DECLARE_METATYPE(RequestableClass)

namespace FakeTp {
const QString textType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text");
const QString callType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Call1");
const QString mediaType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.StreamedMedia");
const QString groupIface = QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Group");
} // namespace FakeTp

namespace {
void registerFakeTypes()
{
    qDBusRegisterMetaType<QList<uint>>();
    qDBusRegisterMetaType<ChannelInfo>();
    qDBusRegisterMetaType<QList<ChannelInfo>>();
    qDBusRegisterMetaType<ChannelDetails>();
    qDBusRegisterMetaType<QList<ChannelDetails>>();
    qDBusRegisterMetaType<LocalPending>();
    qDBusRegisterMetaType<QList<LocalPending>>();
    qDBusRegisterMetaType<ParamSpec>();
    qDBusRegisterMetaType<QList<ParamSpec>>();
    qDBusRegisterMetaType<RequestableClass>();
    qDBusRegisterMetaType<QList<RequestableClass>>();
    qDBusRegisterMetaType<Parts>();
    qDBusRegisterMetaType<QList<Parts>>();
    qDBusRegisterMetaType<QMap<uint, QVariantMap>>();
    qDBusRegisterMetaType<QMap<uint, QString>>();
}

// Telepathy's escaping of an account into a bus-name element: [A-Za-z0-9] kept, the rest _xx.
QString escapeAccount(const QString &text)
{
    QString escaped;
    const QByteArray bytes = text.toUtf8();
    for (char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            escaped += QLatin1Char(c);
        else
            escaped += QStringLiteral("_%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    }
    if (escaped.isEmpty() || escaped.at(0).isDigit())
        escaped.prepend(QLatin1Char('_'));
    return escaped;
}

struct Message
{
    uint id;
    qint64 received;
    uint sender;
    QString senderId;
    uint type;
    QString text;
};

struct Channel
{
    QString path;
    QString type;
    uint handleType = 0;
    uint handle = 0;
    QString targetId;
    bool requested = false;
    uint initiator = 0;
    QString initiatorId;
    bool group = false;
    bool detailed = true;
    bool groupReadable = true;
    QList<uint> members;
    QList<LocalPending> localPending;
    QList<uint> remotePending;
    QList<Message> pending;
    uint nextMessageId = 1;
    // Changes made as the next read of an interface's properties (Messages, Group) is answered,
    // by interface: with true, just before the answer (so it is in the answer); else just after.
    QHash<QString, QList<std::pair<std::function<void()>, bool>>> atNextRead;
};

struct Connection
{
    QString cm, protocol, account, service, path, selfId;
    uint status = 2;
    uint selfHandle = 0;
    bool callsSupported = true;
    QMap<uint, QStringList> ids;              // per handle type; handle = index + 1
    QHash<uint, QHash<QString, int>> idIndex; // per handle type: id -> index in ids
    QList<std::shared_ptr<Channel>> channels;
    int channelCounter = 0;
};

struct Manager
{
    QString name;
    QMap<QString, QList<FakeParameter>> protocols;
};

struct Failure
{
    QString errorName, message; // no name: the call is never answered
};
} // namespace

// The fake's state and its one bus object, which serves every path below
// /org/freedesktop/Telepathy.
class FakeWorld : public QDBusVirtualObject
{
public:
    QDBusConnection bus{QString()};
    QString busName;
    QMap<QString, Manager> managers;
    QList<std::shared_ptr<Connection>> connections;
    QStringList requested;
    QMap<QString, QList<Failure>> failures;
    QStringList silent;                                              // connection paths
    QHash<QString, std::pair<Connection *, Channel *>> channelIndex; // by path
    QHash<QString, int> pathUses;                                    // channels listed at a path
    QList<FakeEvent> events;
    QList<FakeCall> calls;
    int requestCounter = 0;

    void setUp(const QString &name)
    {
        registerFakeTypes();
        busName = name;
        bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        bus.registerVirtualObject(tpPath, this, QDBusConnection::SubPath);
    }
    void tearDown()
    {
        bus.unregisterObject(tpPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(busName);
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override;

    // Lookup
    Connection *connection(const QString &path)
    {
        for (auto &c : connections)
            if (c->path == path)
                return c.get();
        return nullptr;
    }
    // The first channel made at a path that is still open; found in the same time however many
    // are open, so that the fake keeps pace with a client offered thousands of them.
    std::pair<Connection *, Channel *> channel(const QString &path)
    {
        return channelIndex.value(path, {nullptr, nullptr});
    }
    void unindex(const Channel &ch)
    {
        const bool listedAgain = --pathUses[ch.path] > 0;
        if (!listedAgain)
            pathUses.remove(ch.path);
        if (channelIndex.value(ch.path).second != &ch)
            return;
        channelIndex.remove(ch.path);
        if (!listedAgain)
            return;
        // Another channel listed at the same path takes its place.
        for (auto &c : connections)
            for (auto &other : c->channels)
                if (other.get() != &ch && other->path == ch.path) {
                    channelIndex.insert(ch.path, {c.get(), other.get()});
                    return;
                }
    }
    uint handle(Connection &c, uint type, const QString &id)
    {
        const QString normal = id.toLower();
        QStringList &list = c.ids[type];
        QHash<QString, int> &index = c.idIndex[type];
        const auto found = index.constFind(normal);
        if (found != index.constEnd())
            return uint(*found + 1);
        list.append(normal);
        index.insert(normal, int(list.size()) - 1);
        return uint(list.size());
    }
    QString idOf(const Connection &c, uint type, uint handle) const
    {
        const QStringList list = c.ids.value(type);
        return handle >= 1 && handle <= uint(list.size()) ? list.at(int(handle - 1)) : QString();
    }
    QList<uint> handles(Connection &c, const QStringList &ids)
    {
        QList<uint> result;
        for (const QString &id : ids)
            result.append(handle(c, 1, id));
        return result;
    }

    // Sending
    void signal(const QString &path, const QString &iface, const QString &member,
                const QVariantList &arguments)
    {
        QDBusMessage message = QDBusMessage::createSignal(path, iface, member);
        message.setArguments(arguments);
        bus.send(message);
    }
    bool reply(const QDBusMessage &call, const QVariantList &values = {})
    {
        bus.send(call.createReply(values));
        return true;
    }
    bool error(const QDBusMessage &call, const QString &name, const QString &text)
    {
        bus.send(call.createErrorReply(name.contains(QLatin1Char('.')) ? name : errorPrefix + name,
                                       text));
        return true;
    }

    // Connections
    std::shared_ptr<Connection> makeConnection(const QString &cm, const QString &protocol,
                                               const QString &account, const QString &selfId,
                                               bool connected)
    {
        auto c = std::make_shared<Connection>();
        QString proto = protocol;
        proto.replace(QLatin1Char('-'), QLatin1Char('_'));
        c->cm = cm;
        c->protocol = protocol;
        c->account = account;
        c->selfId = selfId.toLower();
        c->path = QStringLiteral("%1/Connection/%2/%3/%4").arg(tpPath, cm, proto, account);
        c->service = FakeTelepathy::connectionService(c->path);
        if (connected) {
            c->status = 0;
            c->selfHandle = handle(*c, 1, c->selfId);
        }
        connections.append(c);
        bus.registerService(c->service);
        return c;
    }
    void setStatus(Connection &c, uint status, uint reason)
    {
        if (status == c.status)
            return;
        c.status = status;
        if (status == 0 && c.selfHandle == 0) {
            c.selfHandle = handle(c, 1, c.selfId);
            signal(c.path, connectionIface, QStringLiteral("SelfContactChanged"),
                   {c.selfHandle, c.selfId});
            signal(c.path, connectionIface, QStringLiteral("SelfHandleChanged"), {c.selfHandle});
        }
        signal(c.path, connectionIface, QStringLiteral("StatusChanged"), {status, reason});
        if (status == 2) {
            while (!c.channels.isEmpty())
                close(c, *c.channels.first(), false);
            bus.unregisterService(c.service);
            for (int i = 0; i < connections.size(); ++i)
                if (connections.at(i).get() == &c) {
                    connections.removeAt(i);
                    break;
                }
        }
    }

    // Channels
    QVariantMap details(const Connection &c, const Channel &ch) const
    {
        QStringList interfaces;
        if (ch.group)
            interfaces << FakeTp::groupIface;
        if (ch.type == FakeTp::textType)
            interfaces << messagesIface << destroyableIface;
        QVariantMap map;
        map.insert(channelIface + QStringLiteral(".ChannelType"), ch.type);
        map.insert(channelIface + QStringLiteral(".Interfaces"), interfaces);
        map.insert(channelIface + QStringLiteral(".TargetHandleType"), ch.handleType);
        map.insert(channelIface + QStringLiteral(".TargetHandle"), ch.handle);
        map.insert(channelIface + QStringLiteral(".TargetID"), ch.targetId);
        map.insert(channelIface + QStringLiteral(".Requested"), ch.requested);
        map.insert(channelIface + QStringLiteral(".InitiatorHandle"), ch.initiator);
        map.insert(channelIface + QStringLiteral(".InitiatorID"), ch.initiatorId);
        Q_UNUSED(c);
        return map;
    }
    void announce(Connection &c, const Channel &ch)
    {
        const QList<ChannelDetails> list{{QDBusObjectPath(ch.path), details(c, ch)}};
        signal(c.path, requestsIface, QStringLiteral("NewChannels"), {QVariant::fromValue(list)});
        signal(c.path, connectionIface, QStringLiteral("NewChannel"),
               {QVariant::fromValue(QDBusObjectPath(ch.path)), ch.type, ch.handleType, ch.handle,
                false});
    }
    std::shared_ptr<Channel> makeChannel(Connection &c, const FakeChannelSpec &spec)
    {
        auto ch = std::make_shared<Channel>();
        ch->type = spec.type;
        ch->handleType = spec.targetHandleType;
        if (spec.targetHandleType != 0) {
            ch->handle = handle(c, spec.targetHandleType, spec.targetId);
            ch->targetId = idOf(c, spec.targetHandleType, ch->handle);
        }
        ch->requested = spec.requested;
        if (spec.requested || spec.targetHandleType != 1) {
            ch->initiator = c.selfHandle;
            ch->initiatorId = c.selfId;
        } else {
            ch->initiator = ch->handle;
            ch->initiatorId = ch->targetId;
        }
        ch->group = spec.group;
        ch->detailed = spec.detailedMembers;
        ch->groupReadable = spec.groupReadable;
        ch->members = handles(c, spec.members);
        for (uint h : handles(c, spec.localPending))
            ch->localPending.append({h, 0, 0, QString()});
        ch->remotePending = handles(c, spec.remotePending);
        if (!spec.path.isEmpty()) {
            ch->path = spec.path;
        } else {
            QString name = ch->type != FakeTp::textType ? QStringLiteral("Channel")
                           : spec.targetHandleType == 2 ? QStringLiteral("MucChannel")
                                                        : QStringLiteral("ImChannel");
            ch->path = QStringLiteral("%1/%2%3").arg(c.path, name).arg(ch->handle);
            if (ch->type != FakeTp::textType || channel(ch->path).second)
                ch->path += QStringLiteral("_%1").arg(++c.channelCounter);
        }
        c.channels.append(ch);
        if (!channelIndex.contains(ch->path))
            channelIndex.insert(ch->path, {&c, ch.get()});
        ++pathUses[ch->path];
        if (spec.announce)
            announce(c, *ch);
        return ch;
    }
    void close(Connection &c, Channel &ch, bool reopen)
    {
        std::shared_ptr<Channel> keep; // ch stays alive until the end of this function
        for (const auto &listed : std::as_const(c.channels))
            if (listed.get() == &ch) {
                keep = listed;
                break;
            }
        signal(ch.path, channelIface, QStringLiteral("Closed"), {});
        signal(c.path, requestsIface, QStringLiteral("ChannelClosed"),
               {QVariant::fromValue(QDBusObjectPath(ch.path))});
        if (reopen) {
            // A text channel closed with messages pending comes back at once, as the remote's.
            ch.requested = false;
            ch.initiator = ch.handle;
            ch.initiatorId = ch.targetId;
            announce(c, ch);
            return;
        }
        for (int i = 0; i < c.channels.size(); ++i)
            if (c.channels.at(i).get() == &ch) {
                c.channels.removeAt(i);
                break;
            }
        unindex(ch);
    }
    void changeMembers(Connection &c, Channel &ch, const QStringList &added,
                       const QStringList &removed, const QStringList &local,
                       const QStringList &remote)
    {
        const QList<uint> add = handles(c, added), rem = handles(c, removed),
                          loc = handles(c, local), rmt = handles(c, remote);
        auto drop = [&](uint h) {
            ch.members.removeAll(h);
            ch.remotePending.removeAll(h);
            for (int i = int(ch.localPending.size()) - 1; i >= 0; --i)
                if (ch.localPending.at(i).handle == h)
                    ch.localPending.removeAt(i);
        };
        for (uint h : add + rem + loc + rmt)
            drop(h);
        ch.members += add;
        for (uint h : loc)
            ch.localPending.append({h, 0, 0, QString()});
        ch.remotePending += rmt;

        QMap<uint, QString> ids;
        for (uint h : add + rem + loc + rmt)
            ids.insert(h, idOf(c, 1, h));
        signal(ch.path, FakeTp::groupIface, QStringLiteral("MembersChanged"),
               {QString(), QVariant::fromValue(add), QVariant::fromValue(rem),
                QVariant::fromValue(loc), QVariant::fromValue(rmt), 0u, 0u});
        if (ch.detailed) {
            QVariantMap detail{{QStringLiteral("actor"), 0u},
                               {QStringLiteral("change-reason"), 0u},
                               {QStringLiteral("contact-ids"), QVariant::fromValue(ids)}};
            signal(ch.path, FakeTp::groupIface, QStringLiteral("MembersChangedDetailed"),
                   {QVariant::fromValue(add), QVariant::fromValue(rem), QVariant::fromValue(loc),
                    QVariant::fromValue(rmt), detail});
        }
    }
    Parts parts(const Message &m) const
    {
        QVariantMap header{{QStringLiteral("pending-message-id"), m.id},
                           {QStringLiteral("message-sender"), m.sender},
                           {QStringLiteral("message-sender-id"), m.senderId},
                           {QStringLiteral("message-received"), m.received}};
        if (m.type != 0)
            header.insert(QStringLiteral("message-type"), m.type);
        return {header,
                {{QStringLiteral("content-type"), QStringLiteral("text/plain")},
                 {QStringLiteral("content"), m.text}}};
    }
    uint deliver(Connection &c, Channel &ch, const QString &text, uint type,
                 const QString &senderId)
    {
        const QString from = senderId.isEmpty() ? ch.targetId : senderId;
        const Message m{ch.nextMessageId++,
                        QDateTime::currentSecsSinceEpoch(),
                        handle(c, 1, from),
                        from.toLower(),
                        type,
                        text};
        ch.pending.append(m);
        // A real manager sends the old signal first.
        signal(ch.path, textType(), QStringLiteral("Received"),
               {m.id, uint(m.received), m.sender, m.type, 0u, m.text});
        signal(ch.path, messagesIface, QStringLiteral("MessageReceived"),
               {QVariant::fromValue(parts(m))});
        return m.id;
    }
    static QString textType() { return FakeTp::textType; }

    // Properties of each kind of object, by interface.
    QVariantMap managerProperties(const QString &iface) const
    {
        if (iface == managerIface)
            return {{QStringLiteral("Interfaces"), QStringList()}};
        return {};
    }
    QVariantMap connectionProperties(Connection &c, const QString &iface) const
    {
        if (iface == connectionIface)
            return {{QStringLiteral("Interfaces"), QStringList{requestsIface, contactsIface}},
                    {QStringLiteral("Status"), c.status},
                    {QStringLiteral("SelfHandle"), c.selfHandle},
                    {QStringLiteral("SelfID"), c.status == 0 ? c.selfId : QString()},
                    {QStringLiteral("HasImmortalHandles"), true}};
        if (iface == requestsIface) {
            QList<ChannelDetails> list;
            for (const auto &ch : c.channels)
                list.append({QDBusObjectPath(ch->path), details(c, *ch)});
            QList<RequestableClass> classes;
            for (uint type : {1u, 2u})
                classes.append({{{channelIface + QStringLiteral(".ChannelType"), FakeTp::textType},
                                 {channelIface + QStringLiteral(".TargetHandleType"), type}},
                                {channelIface + QStringLiteral(".TargetHandle"),
                                 channelIface + QStringLiteral(".TargetID")}});
            return {{QStringLiteral("Channels"), QVariant::fromValue(list)},
                    {QStringLiteral("RequestableChannelClasses"), QVariant::fromValue(classes)}};
        }
        if (iface == contactsIface)
            return {{QStringLiteral("ContactAttributeInterfaces"), QStringList{connectionIface}}};
        return {};
    }
    QVariantMap channelProperties(Connection &c, Channel &ch, const QString &iface,
                                  bool *failed) const
    {
        QVariantMap result;
        const QVariantMap all = details(c, ch);
        if (iface == channelIface) {
            for (auto it = all.begin(); it != all.end(); ++it)
                result.insert(it.key().mid(channelIface.size() + 1), it.value());
        } else if (iface == messagesIface && ch.type == FakeTp::textType) {
            QList<Parts> pending;
            for (const Message &m : ch.pending)
                pending.append(parts(m));
            result = {{QStringLiteral("PendingMessages"), QVariant::fromValue(pending)},
                      {QStringLiteral("SupportedContentTypes"), QStringList{"text/plain"}},
                      {QStringLiteral("MessageTypes"), QVariant::fromValue(QList<uint>{0, 1, 2})},
                      {QStringLiteral("MessagePartSupportFlags"), 0u},
                      {QStringLiteral("DeliveryReportingSupport"), 0u}};
        } else if (iface == FakeTp::groupIface && ch.group) {
            if (!ch.groupReadable) {
                *failed = true;
                return {};
            }
            QMap<uint, QString> ids;
            for (uint h : ch.members + ch.remotePending)
                ids.insert(h, idOf(c, 1, h));
            for (const LocalPending &p : ch.localPending)
                ids.insert(p.handle, idOf(c, 1, p.handle));
            const uint flags = 1 | 2 | 16 | 2048 | 8192 | (ch.detailed ? 4096 : 0);
            result = {
                {QStringLiteral("Members"), QVariant::fromValue(ch.members)},
                {QStringLiteral("LocalPendingMembers"), QVariant::fromValue(ch.localPending)},
                {QStringLiteral("RemotePendingMembers"), QVariant::fromValue(ch.remotePending)},
                {QStringLiteral("SelfHandle"), c.selfHandle},
                {QStringLiteral("GroupFlags"), flags},
                {QStringLiteral("MemberIdentifiers"), QVariant::fromValue(ids)}};
        }
        return result;
    }
    bool properties(const QDBusMessage &call, const QVariantMap &props, bool failed)
    {
        const QVariantList args = call.arguments();
        if (failed)
            return error(call, QStringLiteral("NotAvailable"), QStringLiteral("not readable"));
        if (call.member() == QLatin1String("GetAll") && args.size() == 1)
            return reply(call, {props});
        if (call.member() == QLatin1String("Get") && args.size() == 2) {
            const QString name = args.at(1).toString();
            if (props.contains(name))
                return reply(call, {QVariant::fromValue(QDBusVariant(props.value(name)))});
            return error(call, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                         QStringLiteral("No such property ") + name);
        }
        return error(call, QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly"),
                     QStringLiteral("read-only"));
    }

    bool serveManager(const QDBusMessage &call, Manager &m);
    bool serveConnection(const QDBusMessage &call, Connection &c);
    bool serveChannel(const QDBusMessage &call, Connection &c, Channel &ch);
    bool createChannel(const QDBusMessage &call, Connection &c, bool ensure);
};

bool FakeWorld::handleMessage(const QDBusMessage &call, const QDBusConnection &)
{
    if (call.type() != QDBusMessage::MethodCallMessage)
        return false;
    calls.append(
        {call.path(), call.interface(), call.member(), call.signature(), call.arguments()});
    auto failure = failures.find(call.member());
    if (failure != failures.end() && !failure->isEmpty()) {
        const Failure f = failure->takeFirst();
        return f.errorName.isEmpty() || error(call, f.errorName, f.message);
    }
    const QString path = call.path();
    for (const QString &hanging : std::as_const(silent))
        if (path == hanging || path.startsWith(hanging + QLatin1Char('/')))
            return true; // taken, never answered
    for (Manager &m : managers)
        if (path == tpPath + QStringLiteral("/ConnectionManager/") + m.name)
            return serveManager(call, m);
    if (Connection *c = connection(path))
        return serveConnection(call, *c);
    auto [c, ch] = channel(path);
    if (ch)
        return serveChannel(call, *c, *ch);
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                 QStringLiteral("No such object ") + path);
}

bool FakeWorld::serveManager(const QDBusMessage &call, Manager &m)
{
    const QString member = call.member();
    const QVariantList args = call.arguments();
    if (call.interface() == propertiesIface)
        return properties(call, managerProperties(args.value(0).toString()), false);
    if (member == QLatin1String("ListProtocols"))
        return reply(call, {QStringList(m.protocols.keys())});
    const QString protocol = args.value(0).toString();
    if (member == QLatin1String("GetParameters") || member == QLatin1String("RequestConnection")) {
        if (!m.protocols.contains(protocol))
            return error(call, QStringLiteral("NotImplemented"),
                         QStringLiteral("Unknown protocol ") + protocol);
    }
    const QList<FakeParameter> specs = m.protocols.value(protocol);
    if (member == QLatin1String("GetParameters")) {
        QList<ParamSpec> list;
        for (const FakeParameter &p : specs) {
            // Without a default a manager still sends a value of the parameter's type.
            QVariant value = p.defaultValue;
            if (!value.isValid())
                value = p.signature == QLatin1String("b")   ? QVariant(false)
                        : p.signature == QLatin1String("q") ? QVariant::fromValue(ushort(0))
                        : p.signature == QLatin1String("u") ? QVariant(0u)
                                                            : QVariant(QString());
            list.append({p.name, p.flags, p.signature, QDBusVariant(value)});
        }
        return reply(call, {QVariant::fromValue(list)});
    }
    if (member == QLatin1String("RequestConnection") && args.size() == 2) {
        const QVariantMap params = qdbus_cast<QVariantMap>(args.at(1));
        for (auto it = params.begin(); it != params.end(); ++it) {
            auto spec = std::find_if(specs.begin(), specs.end(),
                                     [&](const FakeParameter &p) { return p.name == it.key(); });
            if (spec == specs.end())
                return error(call, QStringLiteral("InvalidArgument"),
                             QStringLiteral("Unknown parameter ") + it.key());
            QString signature = QString::fromLatin1(QDBusMetaType::typeToSignature(it->metaType()));
            if (signature != spec->signature && !(spec->signature == "q" && signature == "u"))
                return error(call, QStringLiteral("InvalidArgument"),
                             QStringLiteral("Wrong type for ") + it.key());
        }
        for (const FakeParameter &p : specs)
            if ((p.flags & 1) && !params.contains(p.name))
                return error(call, QStringLiteral("InvalidArgument"),
                             QStringLiteral("Missing parameter ") + p.name);
        const QString account = params.value(QStringLiteral("account")).toString();
        QString name = account;
        if (params.contains(QStringLiteral("server")))
            name += QLatin1Char('@') + params.value(QStringLiteral("server")).toString();
        const auto c = makeConnection(
            m.name, protocol, escapeAccount(name) + QStringLiteral("_%1").arg(++requestCounter),
            account.isEmpty() ? QStringLiteral("me") : account, false);
        requested.append(c->path);
        reply(call, {c->service, QVariant::fromValue(QDBusObjectPath(c->path))});
        signal(call.path(), managerIface, QStringLiteral("NewConnection"),
               {c->service, QVariant::fromValue(QDBusObjectPath(c->path)), protocol});
        return true;
    }
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 QStringLiteral("No such method ") + member);
}

bool FakeWorld::serveConnection(const QDBusMessage &call, Connection &c)
{
    const QString iface = call.interface();
    const QString member = call.member();
    const QVariantList args = call.arguments();
    if (iface == propertiesIface)
        return properties(call, connectionProperties(c, args.value(0).toString()), false);
    if (member == QLatin1String("Connect")) {
        reply(call);
        if (c.status == 2) {
            setStatus(c, 1, 1);
            setStatus(c, 0, 1);
        }
        return true;
    }
    if (member == QLatin1String("Disconnect")) {
        reply(call);
        setStatus(c, 2, 1);
        return true;
    }
    if (member == QLatin1String("GetProtocol"))
        return reply(call, {c.protocol});
    if (member == QLatin1String("GetStatus"))
        return reply(call, {c.status});
    if (member == QLatin1String("GetInterfaces"))
        return reply(call, {QStringList{requestsIface, contactsIface}});
    if (member == QLatin1String("RequestHandles") && args.size() == 2) {
        QList<uint> result;
        for (const QString &id : args.at(1).toStringList()) {
            if (id.isEmpty())
                return error(call, QStringLiteral("InvalidHandle"), QStringLiteral("empty id"));
            result.append(handle(c, args.at(0).toUInt(), id));
        }
        return reply(call, {QVariant::fromValue(result)});
    }
    if ((member == QLatin1String("InspectHandles") || member == QLatin1String("HoldHandles")
         || member == QLatin1String("ReleaseHandles"))
        && args.size() == 2) {
        QStringList ids;
        for (uint h : qdbus_cast<QList<uint>>(args.at(1))) {
            const QString id = idOf(c, args.at(0).toUInt(), h);
            if (id.isEmpty())
                return error(call, QStringLiteral("InvalidHandle"),
                             QStringLiteral("Invalid handle %1").arg(h));
            ids.append(id);
        }
        return member == QLatin1String("InspectHandles") ? reply(call, {ids}) : reply(call);
    }
    if (member == QLatin1String("ListChannels")) {
        QList<ChannelInfo> list;
        for (const auto &ch : c.channels)
            list.append({QDBusObjectPath(ch->path), ch->type, ch->handleType, ch->handle});
        return reply(call, {QVariant::fromValue(list)});
    }
    if (member == QLatin1String("CreateChannel") || member == QLatin1String("EnsureChannel"))
        return createChannel(call, c, member == QLatin1String("EnsureChannel"));
    if (member == QLatin1String("GetContactAttributes") && !args.isEmpty()) {
        QMap<uint, QVariantMap> result;
        for (uint h : qdbus_cast<QList<uint>>(args.at(0))) {
            const QString id = idOf(c, 1, h);
            if (!id.isEmpty())
                result.insert(h, {{connectionIface + QStringLiteral("/contact-id"), id}});
        }
        return reply(call, {QVariant::fromValue(result)});
    }
    if (member == QLatin1String("GetContactByID") && !args.isEmpty()) {
        const uint h = handle(c, 1, args.at(0).toString());
        const QVariantMap attributes{
            {connectionIface + QStringLiteral("/contact-id"), idOf(c, 1, h)}};
        return reply(call, {h, attributes});
    }
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 QStringLiteral("No such method ") + member);
}

bool FakeWorld::createChannel(const QDBusMessage &call, Connection &c, bool ensure)
{
    const QVariantMap request = qdbus_cast<QVariantMap>(call.arguments().value(0));
    const QString key = channelIface + QLatin1Char('.');
    FakeChannelSpec spec;
    spec.requested = true;
    spec.type = request.value(key + QStringLiteral("ChannelType")).toString();
    spec.targetHandleType = request.value(key + QStringLiteral("TargetHandleType")).toUInt();
    for (auto it = request.begin(); it != request.end(); ++it) {
        const QString name = it.key().mid(key.size());
        if (!it.key().startsWith(key)
            || !QStringList{"ChannelType", "TargetHandleType", "TargetHandle", "TargetID",
                            "Type.Call1.InitialAudio", "Type.Call1.InitialVideo"}
                    .contains(name))
            return error(call, QStringLiteral("NotImplemented"),
                         QStringLiteral("Unknown request key ") + it.key());
    }
    if (request.contains(key + QStringLiteral("TargetHandle"))) {
        spec.targetId = idOf(c, spec.targetHandleType,
                             request.value(key + QStringLiteral("TargetHandle")).toUInt());
        if (spec.targetId.isEmpty())
            return error(call, QStringLiteral("InvalidHandle"), QStringLiteral("Invalid handle"));
    } else {
        spec.targetId = request.value(key + QStringLiteral("TargetID")).toString();
    }
    if (spec.type.isEmpty())
        return error(call, QStringLiteral("InvalidArgument"), QStringLiteral("No channel type"));
    if (spec.type != FakeTp::textType
        && !(c.callsSupported && (spec.type == FakeTp::callType || spec.type == FakeTp::mediaType)))
        return error(call, QStringLiteral("NotImplemented"), QStringLiteral("Not supported"));
    if (spec.targetHandleType == 0 || spec.targetId.isEmpty())
        return error(call, QStringLiteral("InvalidArgument"), QStringLiteral("No target"));
    if (c.status != 0)
        return error(call, QStringLiteral("Disconnected"), QStringLiteral("Not connected"));
    if (spec.targetHandleType == 1 && spec.targetId.toLower() == c.selfId)
        return error(call, QStringLiteral("NotImplemented"), QStringLiteral("That is you"));
    spec.group = spec.targetHandleType == 2;
    if (spec.group)
        spec.members = {c.selfId};
    const uint target = handle(c, spec.targetHandleType, spec.targetId);
    for (const auto &ch : c.channels)
        if (ch->type == spec.type && ch->handleType == spec.targetHandleType && ch->handle == target
            && spec.type == FakeTp::textType) {
            if (!ensure)
                return error(call, QStringLiteral("NotAvailable"), QStringLiteral("Exists"));
            return reply(call,
                         {false, QVariant::fromValue(QDBusObjectPath(ch->path)), details(c, *ch)});
        }
    spec.announce = false;
    const auto ch = makeChannel(c, spec);
    const QDBusObjectPath path(ch->path);
    if (ensure)
        reply(call, {true, QVariant::fromValue(path), details(c, *ch)});
    else
        reply(call, {QVariant::fromValue(path), details(c, *ch)});
    announce(c, *ch);
    return true;
}

bool FakeWorld::serveChannel(const QDBusMessage &call, Connection &c, Channel &ch)
{
    const QString iface = call.interface();
    const QString member = call.member();
    const QVariantList args = call.arguments();
    if (iface == propertiesIface) {
        const auto around = ch.atNextRead.take(args.value(0).toString());
        for (const auto &[change, before] : around)
            if (before)
                change();
        bool failed = false;
        const QVariantMap props = channelProperties(c, ch, args.value(0).toString(), &failed);
        properties(call, props, failed);
        for (const auto &[change, before] : around)
            if (!before)
                change();
        return true;
    }
    if (member == QLatin1String("Close") || member == QLatin1String("Destroy")) {
        events.append({ch.path, member, {}, 0, {}, steadyNow()});
        reply(call);
        const bool reopen = member == QLatin1String("Close") && !ch.pending.isEmpty();
        close(c, ch, reopen);
        return true;
    }
    const bool text = ch.type == FakeTp::textType;
    if (text && member == QLatin1String("AcknowledgePendingMessages") && args.size() == 1) {
        const QList<uint> ids = qdbus_cast<QList<uint>>(args.at(0));
        for (uint id : ids)
            if (std::none_of(ch.pending.begin(), ch.pending.end(),
                             [id](const Message &m) { return m.id == id; }))
                return error(call, QStringLiteral("InvalidArgument"),
                             QStringLiteral("Unknown pending message %1").arg(id));
        for (uint id : ids)
            ch.pending.erase(std::remove_if(ch.pending.begin(), ch.pending.end(),
                                            [id](const Message &m) { return m.id == id; }),
                             ch.pending.end());
        events.append({ch.path, member, {}, 0, ids, steadyNow()});
        reply(call);
        signal(ch.path, messagesIface, QStringLiteral("PendingMessagesRemoved"),
               {QVariant::fromValue(ids)});
        return true;
    }
    if (text && member == QLatin1String("SendMessage") && args.size() == 2) {
        const Parts message = qdbus_cast<Parts>(args.at(0));
        QStringList texts;
        for (int i = 1; i < message.size(); ++i)
            if (message.at(i).value(QStringLiteral("content-type")) == QLatin1String("text/plain"))
                texts.append(message.at(i).value(QStringLiteral("content")).toString());
        if (message.isEmpty() || texts.size() != 1 || texts.first().isEmpty())
            return error(call, QStringLiteral("InvalidArgument"),
                         QStringLiteral("Exactly one non-empty text/plain part needed"));
        const uint type = message.first().value(QStringLiteral("message-type")).toUInt();
        events.append({ch.path, member, texts.first(), type, {}, steadyNow()});
        reply(call, {QString()});
        const qulonglong now = qulonglong(QDateTime::currentSecsSinceEpoch());
        signal(ch.path, textType(), QStringLiteral("Sent"), {uint(now), type, texts.first()});
        Parts sent = message;
        sent[0].insert(QStringLiteral("message-sent"), now);
        signal(ch.path, messagesIface, QStringLiteral("MessageSent"),
               {QVariant::fromValue(sent), args.at(1).toUInt(), QString()});
        return true;
    }
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 QStringLiteral("No such method ") + member);
}

FakeTelepathy::FakeTelepathy()
    : m_world(new FakeWorld)
{
    static QAtomicInt counter;
    m_world->moveToThread(&m_thread);
    m_thread.start();
    const QString name =
        QStringLiteral("halvoro-fake-telepathy-%1").arg(counter.fetchAndAddOrdered(1));
    inWorker([&] { m_world->setUp(name); });
}

FakeTelepathy::~FakeTelepathy()
{
    inWorker([&] { m_world->tearDown(); });
    m_thread.quit();
    m_thread.wait();
    delete m_world;
}

void FakeTelepathy::inWorker(const std::function<void()> &work) const
{
    QMetaObject::invokeMethod(m_world, work, Qt::BlockingQueuedConnection);
}

QString FakeTelepathy::uniqueName() const
{
    QString name;
    inWorker([&] { name = m_world->bus.baseService(); });
    return name;
}

void FakeTelepathy::addManager(const QString &cm,
                               const QMap<QString, QList<FakeParameter>> &protocols)
{
    inWorker([&] {
        m_world->managers.insert(cm, {cm, protocols});
        m_world->bus.registerService(managerIface + QLatin1Char('.') + cm);
    });
}

void FakeTelepathy::removeManager(const QString &cm)
{
    inWorker([&] {
        m_world->managers.remove(cm);
        m_world->bus.unregisterService(managerIface + QLatin1Char('.') + cm);
    });
}

QList<FakeParameter> FakeTelepathy::ircParameters()
{
    return {{QStringLiteral("account"), 1, QStringLiteral("s"), {}},
            {QStringLiteral("server"), 1, QStringLiteral("s"), {}},
            {QStringLiteral("port"), 4, QStringLiteral("q"), 6667u},
            {QStringLiteral("password"), 8, QStringLiteral("s"), {}},
            {QStringLiteral("fullname"), 0, QStringLiteral("s"), {}},
            {QStringLiteral("username"), 0, QStringLiteral("s"), {}},
            {QStringLiteral("charset"), 4, QStringLiteral("s"), QStringLiteral("UTF-8")},
            {QStringLiteral("quit-message"), 0, QStringLiteral("s"), {}},
            {QStringLiteral("keepalive-interval"), 4, QStringLiteral("u"), 30u},
            {QStringLiteral("use-ssl"), 4, QStringLiteral("b"), false},
            {QStringLiteral("password-prompt"), 4, QStringLiteral("b"), false}};
}

QString FakeTelepathy::addConnection(const QString &cm, const QString &protocol,
                                     const QString &account, const QString &selfId, bool connected)
{
    QString path;
    inWorker(
        [&] { path = m_world->makeConnection(cm, protocol, account, selfId, connected)->path; });
    return path;
}

QString FakeTelepathy::connectionService(const QString &connectionPath)
{
    QString service = connectionPath.mid(1);
    service.replace(QLatin1Char('/'), QLatin1Char('.'));
    return service;
}

QStringList FakeTelepathy::requestedConnections() const
{
    QStringList list;
    inWorker([&] { list = m_world->requested; });
    return list;
}

void FakeTelepathy::setStatus(const QString &connectionPath, uint status, uint reason)
{
    inWorker([&] {
        if (Connection *c = m_world->connection(connectionPath))
            m_world->setStatus(*c, status, reason);
    });
}

void FakeTelepathy::setCallsSupported(const QString &connectionPath, bool supported)
{
    inWorker([&] {
        if (Connection *c = m_world->connection(connectionPath))
            c->callsSupported = supported;
    });
}

uint FakeTelepathy::handle(const QString &connectionPath, uint handleType, const QString &id)
{
    uint result = 0;
    inWorker([&] {
        if (Connection *c = m_world->connection(connectionPath))
            result = m_world->handle(*c, handleType, id);
    });
    return result;
}

QString FakeTelepathy::addChannel(const QString &connectionPath, const FakeChannelSpec &spec)
{
    QString path;
    inWorker([&] {
        if (Connection *c = m_world->connection(connectionPath))
            path = m_world->makeChannel(*c, spec)->path;
    });
    return path;
}

void FakeTelepathy::closeChannel(const QString &channelPath)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        if (ch)
            m_world->close(*c, *ch, false);
    });
}

void FakeTelepathy::changeMembers(const QString &channelPath, const QStringList &added,
                                  const QStringList &removed, const QStringList &localPending,
                                  const QStringList &remotePending)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        if (ch)
            m_world->changeMembers(*c, *ch, added, removed, localPending, remotePending);
    });
}

uint FakeTelepathy::deliver(const QString &channelPath, const QString &text, uint type,
                            const QString &senderId)
{
    uint id = 0;
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        if (ch)
            id = m_world->deliver(*c, *ch, text, type, senderId);
    });
    return id;
}

void FakeTelepathy::deliverAtNextRead(const QString &channelPath, const QString &text,
                                      bool beforeAnswer)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        if (ch)
            ch->atNextRead[messagesIface].append(
                {[world = m_world, c = c, ch = ch, text] { world->deliver(*c, *ch, text, 0, {}); },
                 beforeAnswer});
    });
}

void FakeTelepathy::joinAtNextRead(const QString &channelPath, const QString &id, bool beforeAnswer)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        if (ch)
            ch->atNextRead[FakeTp::groupIface].append({[world = m_world, c = c, ch = ch, id] {
                                                           world->changeMembers(*c, *ch, {id}, {},
                                                                                {}, {});
                                                       },
                                                       beforeAnswer});
    });
}

void FakeTelepathy::failNext(const QString &member, const QString &errorName,
                             const QString &message)
{
    inWorker([&] { m_world->failures[member].append({errorName, message}); });
}

void FakeTelepathy::hangNext(const QString &member)
{
    inWorker([&] { m_world->failures[member].append(Failure()); });
}

void FakeTelepathy::setSilent(const QString &connectionPath, bool silent)
{
    inWorker([&] {
        m_world->silent.removeAll(connectionPath);
        if (silent)
            m_world->silent.append(connectionPath);
    });
}

QList<FakeEvent> FakeTelepathy::events() const
{
    QList<FakeEvent> list;
    inWorker([&] { list = m_world->events; });
    return list;
}

QList<FakeCall> FakeTelepathy::calls() const
{
    QList<FakeCall> list;
    inWorker([&] { list = m_world->calls; });
    return list;
}

void FakeTelepathy::clearRecords()
{
    inWorker([&] {
        m_world->events.clear();
        m_world->calls.clear();
    });
}
