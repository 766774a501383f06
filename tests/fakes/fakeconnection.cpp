// SPDX-License-Identifier: LGPL-2.1-or-later
// A connection: its status, its properties and the channels it is asked for.
#include "fakeworld.h"

using namespace FakeTp;

std::shared_ptr<Connection> FakeWorld::makeConnection(const QString &cm, const QString &protocol,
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

void FakeWorld::setStatus(Connection &c, uint status, uint reason)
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

QVariantMap FakeWorld::connectionProperties(Connection &c, const QString &iface) const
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
