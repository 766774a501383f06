// SPDX-License-Identifier: LGPL-2.1-or-later
#include "halvorochannelhandler.h"

#include "log.h"
#include "qttapioca.h"
#include "toolframe.h"

#include <QDateTime>
#include <QList>
#include <QPair>

namespace {
uint now()
{
    return uint(QDateTime::currentSecsSinceEpoch());
}

bool isSelf(const QtTapioca::Contact *contact, const QtTapioca::Contact *self)
{
    return self && *contact == *self;
}
} // namespace

class HalvoroChannelHandlerPrivate
{
public:
    HalvoroChannelHandlerPrivate(Log *log, HalvoroChannelHandler *handler)
        : m_log(log)
        , m_handler(handler)
    {}

    // `protocol` empty: the connection's.
    Halvoro::LogEntry *makeEntry(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                                 bool incoming, const QString &protocol = {});
    // The channel's place in m_channels, -1 when not followed. The same channel may come as two
    // objects, from the daemon and from a channel dispatcher: it is found by its bus address.
    qsizetype indexOf(const QtTapioca::Channel *channel) const;
    void follow(QtTapioca::Channel *channel, Halvoro::LogEntry *entry);
    // Hands the entry at `index` to the log, ended now.
    void finish(qsizetype index);

    QList<QPair<QtTapioca::Channel *, Halvoro::LogEntry *>> m_channels;
    Log *m_log;
    HalvoroChannelHandler *m_handler;
};

Halvoro::LogEntry *HalvoroChannelHandlerPrivate::makeEntry(QtTapioca::Connection *connection,
                                                           QtTapioca::Channel *channel,
                                                           bool incoming, const QString &protocol)
{
    auto *entry = new Halvoro::LogEntry;
    entry->protocol = protocol.isEmpty() ? connection->protocol() : protocol;
    entry->startTime = now();
    entry->endTime = 0;
    entry->incoming = incoming;

    QStringList names;
    if (channel->hasGroupSupport()) {
        Halvoro::debug() << "Channel has group support.";
        QtTapioca::ContactGroup *group = channel->contactGroup();
        if (group) {
            Halvoro::debug() << "GOT CONTACTGROUP!";
            entry->connectTime = 0;
            QObject::connect(group, &QtTapioca::ContactGroup::contactEntered, m_handler,
                             &HalvoroChannelHandler::doNewMember);
            const QtTapioca::Contact *self = channel->connection()->userContact();
            // Repeats are kept: a contact both confirmed and pending is listed twice.
            for (const QtTapioca::Contact *contact : group->contacts()) {
                Halvoro::debug() << "Examining:" << contact->uri();
                if (isSelf(contact, self))
                    Halvoro::debug() << "Skipping self in confirmed list...";
                else
                    names.append(contact->uri());
            }
            for (const QtTapioca::Contact *contact : group->pendingContacts()) {
                Halvoro::debug() << "Examining:" << contact->uri();
                if (isSelf(contact, self))
                    Halvoro::debug() << "Skipping self in pending list...";
                else
                    names.append(contact->uri());
            }
        } else {
            Halvoro::debug() << "ContactGroup is NULL!";
            names.append(QStringLiteral("unknown"));
            entry->connectTime = entry->startTime;
        }
    } else if (const QtTapioca::ChannelTarget *target = channel->target()) {
        names.append(target->uri());
    }
    entry->contacts = names;
    Halvoro::debug() << "Contacts set to:" << names;
    return entry;
}

qsizetype HalvoroChannelHandlerPrivate::indexOf(const QtTapioca::Channel *channel) const
{
    for (qsizetype i = 0; i < m_channels.size(); ++i) {
        const QtTapioca::Channel *known = m_channels.at(i).first;
        if (known == channel
            || (known->objectPath() == channel->objectPath()
                && known->serviceName() == channel->serviceName()))
            return i;
    }
    return -1;
}

void HalvoroChannelHandlerPrivate::follow(QtTapioca::Channel *channel, Halvoro::LogEntry *entry)
{
    QObject::connect(channel, &QtTapioca::Channel::closed, m_handler,
                     &HalvoroChannelHandler::doChannelClosed);
    m_channels.append(qMakePair(channel, entry));
}

void HalvoroChannelHandlerPrivate::finish(qsizetype index)
{
    QtTapioca::Channel *channel = m_channels.at(index).first;
    Halvoro::LogEntry *entry = m_channels.takeAt(index).second;
    entry->endTime = now();
    // A call has no group: it counts as connected from the moment it became active.
    if (const auto *call = qobject_cast<QtTapioca::CallChannel *>(channel)) {
        const QDateTime active = call->activeSince();
        entry->connectTime = active.isValid() ? uint(active.toSecsSinceEpoch()) : 0;
    }
    m_log->addEntry(entry);
}

HalvoroChannelHandler::HalvoroChannelHandler(Log *log, QObject *parent)
    : Halvoro::ChannelHandler(parent)
    , d(new HalvoroChannelHandlerPrivate(log, this))
{
    Q_ASSERT(log);
}

HalvoroChannelHandler::~HalvoroChannelHandler()
{
    finishOpenChannels();
    delete d;
}

void HalvoroChannelHandler::finishOpenChannels()
{
    const uint end = now();
    while (!d->m_channels.isEmpty()) {
        Halvoro::LogEntry *entry = d->m_channels.takeFirst().second;
        entry->endTime = end;
        d->m_log->addEntry(entry);
    }
}

bool HalvoroChannelHandler::processChannel(QtTapioca::Connection *connection,
                                           QtTapioca::Channel *channel, bool incoming)
{
    Q_ASSERT(connection && channel);
    if (d->indexOf(channel) >= 0)
        return true;
    d->follow(channel, d->makeEntry(connection, channel, incoming));
    return false;
}

bool HalvoroChannelHandler::observeChannel(QtTapioca::Connection *connection,
                                           QtTapioca::Channel *channel, bool incoming,
                                           const QString &protocol)
{
    Q_ASSERT(connection && channel);
    if (d->indexOf(channel) >= 0)
        return false;
    d->follow(channel, d->makeEntry(connection, channel, incoming, protocol));
    if (auto *call = qobject_cast<QtTapioca::CallChannel *>(channel)) {
        connect(call, &QtTapioca::CallChannel::stateChanged, this,
                &HalvoroChannelHandler::doCallStateChanged);
        // Already over when it was seen: it ends now.
        if (call->state() == QtTapioca::CallChannel::Ended)
            d->finish(d->indexOf(channel));
    }
    return true;
}

void HalvoroChannelHandler::doCallStateChanged(uint state)
{
    auto *call = qobject_cast<QtTapioca::CallChannel *>(sender());
    if (!call || state != QtTapioca::CallChannel::Ended)
        return;
    const qsizetype index = d->indexOf(call);
    if (index >= 0)
        d->finish(index);
}

void HalvoroChannelHandler::doChannelClosed()
{
    auto *channel = qobject_cast<QtTapioca::Channel *>(sender());
    if (!channel)
        return;
    const qsizetype index = d->indexOf(channel);
    if (index >= 0)
        d->finish(index);
}

void HalvoroChannelHandler::doNewMember()
{
    Halvoro::debug() << "doNewMember...";
    auto *group = qobject_cast<QtTapioca::ContactGroup *>(sender());
    if (!group)
        return;
    QtTapioca::Channel *channel = group->channel();
    const qsizetype index = d->indexOf(channel);
    if (index < 0)
        return;
    Halvoro::LogEntry *entry = d->m_channels.at(index).second;

    const QtTapioca::Contact *self = channel->connection()->userContact();
    // Confirmed members only: pending ones never make the conversation connected.
    const QList<QtTapioca::Contact *> members = group->contacts();
    for (const QtTapioca::Contact *contact : members) {
        Halvoro::debug() << "Examining:" << contact->uri();
        if (isSelf(contact, self))
            Halvoro::debug() << "Skipping self in confirmed list...";
        else if (!entry->contacts.contains(contact->uri()))
            entry->contacts.append(contact->uri());
    }
    if (entry->connectTime == 0 && members.size() > 1)
        entry->connectTime = now();
}
