// SPDX-License-Identifier: LGPL-2.1-or-later
// A channel: text with its pending messages, a group with its members, calls, and closing.
#include "fakeworld.h"

#include <QDateTime>

using namespace FakeTp;

QVariantMap FakeWorld::details(const Connection &c, const Channel &ch) const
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

void FakeWorld::announce(Connection &c, const Channel &ch)
{
    const QList<ChannelDetails> list{{QDBusObjectPath(ch.path), details(c, ch)}};
    signal(c.path, requestsIface, QStringLiteral("NewChannels"), {QVariant::fromValue(list)});
    signal(
        c.path, connectionIface, QStringLiteral("NewChannel"),
        {QVariant::fromValue(QDBusObjectPath(ch.path)), ch.type, ch.handleType, ch.handle, false});
}

std::shared_ptr<Channel> FakeWorld::makeChannel(Connection &c, const FakeChannelSpec &spec)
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

void FakeWorld::close(Connection &c, Channel &ch, bool reopen)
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

void FakeWorld::changeMembers(Connection &c, Channel &ch, const QStringList &added,
                              const QStringList &removed, const QStringList &local,
                              const QStringList &remote)
{
    const QList<uint> add = handles(c, added), rem = handles(c, removed), loc = handles(c, local),
                      rmt = handles(c, remote);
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
           {QString(), QVariant::fromValue(add), QVariant::fromValue(rem), QVariant::fromValue(loc),
            QVariant::fromValue(rmt), 0u, 0u});
    if (ch.detailed) {
        QVariantMap detail{{QStringLiteral("actor"), 0u},
                           {QStringLiteral("change-reason"), 0u},
                           {QStringLiteral("contact-ids"), QVariant::fromValue(ids)}};
        signal(ch.path, FakeTp::groupIface, QStringLiteral("MembersChangedDetailed"),
               {QVariant::fromValue(add), QVariant::fromValue(rem), QVariant::fromValue(loc),
                QVariant::fromValue(rmt), detail});
    }
}

Parts FakeWorld::parts(const Message &m) const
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

uint FakeWorld::deliver(Connection &c, Channel &ch, const QString &text, uint type,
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
    signal(ch.path, FakeTp::textType, QStringLiteral("Received"),
           {m.id, uint(m.received), m.sender, m.type, 0u, m.text});
    signal(ch.path, messagesIface, QStringLiteral("MessageReceived"),
           {QVariant::fromValue(parts(m))});
    return m.id;
}

QVariantMap FakeWorld::channelProperties(Connection &c, Channel &ch, const QString &iface,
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
        result = {{QStringLiteral("Members"), QVariant::fromValue(ch.members)},
                  {QStringLiteral("LocalPendingMembers"), QVariant::fromValue(ch.localPending)},
                  {QStringLiteral("RemotePendingMembers"), QVariant::fromValue(ch.remotePending)},
                  {QStringLiteral("SelfHandle"), c.selfHandle},
                  {QStringLiteral("GroupFlags"), flags},
                  {QStringLiteral("MemberIdentifiers"), QVariant::fromValue(ids)}};
    }
    return result;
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
        signal(ch.path, FakeTp::textType, QStringLiteral("Sent"), {uint(now), type, texts.first()});
        Parts sent = message;
        sent[0].insert(QStringLiteral("message-sent"), now);
        signal(ch.path, messagesIface, QStringLiteral("MessageSent"),
               {QVariant::fromValue(sent), args.at(1).toUInt(), QString()});
        return true;
    }
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 QStringLiteral("No such method ") + member);
}
