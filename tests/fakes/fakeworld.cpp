// SPDX-License-Identifier: LGPL-2.1-or-later
// The fake's one bus object: the calls it takes and where it sends them, the handles and the
// lookups every kind of object uses, and the replies, signals and properties they send.
#include "fakeworld.h"

#include <QDBusMetaType>

namespace FakeTp {
// A const at namespace scope is normally private to its file; the extern declarations in
// faketelepathy.h give these external linkage. They are initialised at program start, so a static
// FakeChannelSpec in another file could be built before `textType` has its value.
const QString textType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text");
const QString callType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Call1");
const QString mediaType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.StreamedMedia");
const QString groupIface = QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Group");

// The order of the fields is the wire format, here (osuu). Each reading operator must take them in
// the order its writing partner sends them, and a change to one needs the same change in the
// other.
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
// The QVariantMap goes out as a{sv}, which makes the whole structure (oa{sv}).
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
// The default is a QDBusVariant so that it is sent as "v", whatever type it holds; the signature
// beside it is an ordinary string.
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
} // namespace FakeTp

using namespace FakeTp;

namespace {
void registerFakeTypes()
{
    // QtDBus can only marshal a custom type it has been told of, and a list needs its own
    // registration besides that of its element. Registration is process-wide, and repeating it for
    // each new fake does no harm.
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
} // namespace

void FakeWorld::setUp(const QString &name)
{
    // The types come first, so that they are known before the object can receive a call. SubPath
    // makes this one registration cover every path below `tpPath`; handleMessage() tells the
    // objects apart by path.
    registerFakeTypes();
    busName = name;
    bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    bus.registerVirtualObject(tpPath, this, QDBusConnection::SubPath);
}

void FakeWorld::tearDown()
{
    // The object leaves the bus before the connection is closed. disconnectFromBus() takes the
    // name given to connectToBus(), which is why `busName` is kept.
    bus.unregisterObject(tpPath, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(busName);
}

Connection *FakeWorld::connection(const QString &path)
{
    // Only an exact path matches, so a channel's path does not find its connection. The list owns
    // the object, and the pointer is good only while the connection stays in it.
    for (auto &c : connections)
        if (c->path == path)
            return c.get();
    return nullptr;
}

std::pair<Connection *, Channel *> FakeWorld::channel(const QString &path)
{
    return channelIndex.value(path, {nullptr, nullptr});
}

void FakeWorld::unindex(const Channel &ch)
{
    // With channels A and B at one path and A indexed, closing B lowers the count from 2 to 1 and
    // leaves the index on A. Closing A instead also gives 1, but removes the index entry and
    // searches for B.
    const bool listedAgain = --pathUses[ch.path] > 0;
    if (!listedAgain)
        pathUses.remove(ch.path);
    // The index points at another channel, so that one keeps its place.
    if (channelIndex.value(ch.path).second != &ch)
        return;
    channelIndex.remove(ch.path);
    // The count spares the search through all channels in the usual case of one channel per path,
    // which keeps closing thousands of them cheap.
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

uint FakeWorld::handle(Connection &c, uint type, const QString &id)
{
    // Ids are compared in lower case, so "Bob" and "bob" share a handle. A handle is the position
    // in the list plus one: the first id of a type gets 1, and 0 stays free for "none". List and
    // index must grow together, and removing an id would shift the handles after it.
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

QString FakeWorld::idOf(const Connection &c, uint type, uint handle) const
{
    // The reverse of handle(): 0 or a number past the end gives an empty string, and the id comes
    // back in lower case. value() leaves the map untouched when the type has no ids yet.
    const QStringList list = c.ids.value(type);
    return handle >= 1 && handle <= uint(list.size()) ? list.at(int(handle - 1)) : QString();
}

QList<uint> FakeWorld::handles(Connection &c, const QStringList &ids)
{
    // All ids are taken as contacts (type 1). New ones get a handle on the way, and order and
    // duplicates are kept.
    QList<uint> result;
    for (const QString &id : ids)
        result.append(handle(c, 1, id));
    return result;
}

void FakeWorld::signal(const QString &path, const QString &iface, const QString &member,
                       const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createSignal(path, iface, member);
    message.setArguments(arguments);
    bus.send(message);
}

bool FakeWorld::reply(const QDBusMessage &call, const QVariantList &values)
{
    bus.send(call.createReply(values));
    // Always true, as in error(), so that a serving method can return the result directly as
    // "handled". On false QtDBus would send an error of its own.
    return true;
}

bool FakeWorld::error(const QDBusMessage &call, const QString &name, const QString &text)
{
    // A name without a dot is short for a Telepathy error: "NotAvailable" becomes
    // "org.freedesktop.Telepathy.Error.NotAvailable". One with a dot is sent as it is.
    bus.send(
        call.createErrorReply(name.contains(QLatin1Char('.')) ? name : errorPrefix + name, text));
    return true;
}

bool FakeWorld::properties(const QDBusMessage &call, const QVariantMap &props, bool failed)
{
    const QVariantList args = call.arguments();
    // Tested before the member, so an unreadable interface refuses Get and GetAll alike.
    if (failed)
        return error(call, QStringLiteral("NotAvailable"), QStringLiteral("not readable"));
    if (call.member() == QLatin1String("GetAll") && args.size() == 1)
        return reply(call, {props});
    if (call.member() == QLatin1String("Get") && args.size() == 2) {
        const QString name = args.at(1).toString();
        // The caller has already chosen the map by interface. Get declares its result as "v",
        // hence the QDBusVariant wrapper, while GetAll sends the map itself.
        if (props.contains(name))
            return reply(call, {QVariant::fromValue(QDBusVariant(props.value(name)))});
        return error(call, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                     QStringLiteral("No such property ") + name);
    }
    // Set ends here, and so does a Get or GetAll with the wrong number of arguments.
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly"),
                 QStringLiteral("read-only"));
}

bool FakeWorld::handleMessage(const QDBusMessage &call, const QDBusConnection &)
{
    if (call.type() != QDBusMessage::MethodCallMessage)
        return false;
    // Recorded before anything is decided, so calls that then fail, hang or name an unknown object
    // appear in calls() too.
    calls.append(
        {call.path(), call.interface(), call.member(), call.signature(), call.arguments()});
    // Scripted failures come before the path lookup and so apply to any object. A used-up queue
    // stays in the map as an empty list, hence the isEmpty() test.
    auto failure = failures.find(call.member());
    if (failure != failures.end() && !failure->isEmpty()) {
        const Failure f = failure->takeFirst();
        // With an empty name the expression stops at true and nothing is sent: QtDBus counts the
        // call as handled and the caller waits until its own timeout.
        return f.errorName.isEmpty() || error(call, f.errorName, f.message);
    }
    const QString path = call.path();
    // The added slash limits the match to objects below the connection: silencing ".../me" also
    // silences ".../me/chan1" but not ".../me2".
    for (const QString &hanging : std::as_const(silent))
        if (path == hanging || path.startsWith(hanging + QLatin1Char('/')))
            return true; // taken, never answered
    for (Manager &m : managers)
        if (path == tpPath + QStringLiteral("/ConnectionManager/") + m.name)
            return serveManager(call, m);
    if (Connection *c = connection(path))
        return serveConnection(call, *c);
    // Both pointers are null when no open channel is listed at the path; the call then ends in
    // UnknownObject, as it does for a removed manager.
    auto [c, ch] = channel(path);
    if (ch)
        return serveChannel(call, *c, *ch);
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                 QStringLiteral("No such object ") + path);
}
