// SPDX-License-Identifier: LGPL-2.1-or-later
#include "halvorochannelhandler.h"

#include "log.h"
#include "logfile.h"
#include "qttapioca.h"
#include "toolframe.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>

#include <algorithm>

namespace {
uint now()
{
    // Cut to 32 bits, the range in which the log's loader accepts a time.
    return uint(QDateTime::currentSecsSinceEpoch());
}

bool isSelf(const QtTapioca::Contact *contact, const QtTapioca::Contact *self)
{
    // Contacts are compared by value, not by pointer. With no self known the answer is false, so
    // nobody is skipped.
    return self && *contact == *self;
}

// The protocol that a connection's object path names:
// /org/freedesktop/Telepathy/Connection/<manager>/<protocol>/<account>, with "_" for "-".
QString pathProtocol(const QString &connectionPath)
{
    const QLatin1String prefix("/org/freedesktop/Telepathy/Connection/");
    if (!connectionPath.startsWith(prefix))
        return QString();
    // For a path ending in "mgr/local_xmpp/acc" the parts are "mgr", "local_xmpp" and "acc", and
    // the result is "local-xmpp".
    const QList<QStringView> parts = QStringView(connectionPath).mid(prefix.size()).split(u'/');
    // An empty part is refused too: "mgr//acc" splits into three, but its middle names no
    // protocol.
    if (parts.size() != 3 || parts.contains(QStringView()))
        return QString();
    return parts.at(1).toString().replace(QLatin1Char('_'), QLatin1Char('-'));
}

// The connection's own word, else its path's, else the caller's, else a fixed word: a line
// without a protocol would stop every later load of the log.
QString protocolOf(QtTapioca::Connection *connection, const QString &known)
{
    QString protocol = connection->protocol();
    if (protocol.isEmpty())
        protocol = pathProtocol(connection->objectPath());
    if (protocol.isEmpty())
        protocol = known;
    if (protocol.isEmpty())
        protocol = QLatin1String(LogFormat::unknownProtocol);
    return protocol;
}
} // namespace

class HalvoroChannelHandlerPrivate
{
public:
    HalvoroChannelHandlerPrivate(Log *log, HalvoroChannelHandler *handler)
        : m_log(log)
        , m_handler(handler)
    {}

    Halvoro::LogEntry *makeEntry(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                                 bool incoming, const QString &protocol);
    // Hands the entry of a followed channel to the log, ended now.
    void finish(const QtTapioca::Channel *channel);
    // A channel's bus address: the same channel may come as two objects, from the daemon and from
    // a channel dispatcher.
    static QString address(const QtTapioca::Channel *channel)
    {
        return address(channel->serviceName(), channel->objectPath());
    }
    static QString address(const QString &serviceName, const QString &objectPath)
    {
        return serviceName + QLatin1Char(' ') + objectPath;
    }
    // The channels followed, each with its entry and the order it came in; found by the channel
    // at the same cost however many are open.
    struct Followed
    {
        Halvoro::LogEntry *entry;
        quint64 order;
    };
    QHash<const QtTapioca::Channel *, Followed> m_channels;
    QSet<QString> m_addresses; // of the channels in m_channels
    // Of channels followed when a dispatcher announced them, until the dispatcher's copy comes.
    QSet<QString> m_announced;
    // Of channels a dispatcher has announced and not yet shown, none followed when announced.
    QSet<QString> m_expected;
    quint64 m_arrivals = 0;
    Log *m_log;
    HalvoroChannelHandler *m_handler;
};

Halvoro::LogEntry *HalvoroChannelHandlerPrivate::makeEntry(QtTapioca::Connection *connection,
                                                           QtTapioca::Channel *channel,
                                                           bool incoming, const QString &protocol)
{
    auto *entry = new Halvoro::LogEntry;
    entry->protocol = protocolOf(connection, protocol);
    entry->startTime = now();
    // Stays 0 while the channel is followed; finish() or finishOpenChannels() sets it just before
    // the entry goes to the log.
    entry->endTime = 0;
    entry->incoming = incoming;

    QStringList names;
    if (channel->hasGroupSupport()) {
        Halvoro::debug() << "Channel has group support.";
        QtTapioca::ContactGroup *group = channel->contactGroup();
        if (group) {
            Halvoro::debug() << "GOT CONTACTGROUP!";
            // Zero means not connected yet; doNewMember() tests for it and fills in the time.
            entry->connectTime = 0;
            // This connection is not undone when the entry is finished. A later signal finds no
            // followed channel in doNewMember() and changes nothing.
            QObject::connect(group, &QtTapioca::ContactGroup::contactEntered, m_handler,
                             &HalvoroChannelHandler::doNewMember);
            // May be null, which isSelf() allows for.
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
            // Without a group object no contactEntered signal is connected, so doNewMember()
            // cannot supply this time later.
            entry->connectTime = entry->startTime;
        }
    } else if (const QtTapioca::ChannelTarget *target = channel->target()) {
        // A channel with neither group support nor a target is still logged, with an empty contact
        // list.
        names.append(target->uri());
    }
    entry->contacts = names;
    Halvoro::debug() << "Contacts set to:" << names;
    return entry;
}

HalvoroChannelHandler::HalvoroChannelHandler(Log *log, QObject *parent)
    : Halvoro::ChannelHandler(parent)
    , d(new HalvoroChannelHandlerPrivate(log, this))
{
    Q_ASSERT(log);
}

HalvoroChannelHandler::~HalvoroChannelHandler()
{
    // Needs both d and the log, so it runs before the delete.
    finishOpenChannels();
    delete d;
}

void HalvoroChannelHandler::finishOpenChannels()
{
    // Read once, so that all entries closed here share the same end time.
    const uint end = now();
    // The values are copied out and both containers emptied before the first addEntry(), which
    // emits a signal. A close reported from then on finds nothing, and a second call adds only
    // channels followed since, so no entry is handed over twice.
    QList<HalvoroChannelHandlerPrivate::Followed> open = d->m_channels.values();
    d->m_channels.clear();
    d->m_addresses.clear();
    // Oldest first: entries with the orders 7, 2 and 5 are logged as 2, 5, 7.
    std::sort(open.begin(), open.end(),
              [](const auto &a, const auto &b) { return a.order < b.order; });
    for (const HalvoroChannelHandlerPrivate::Followed &followed : std::as_const(open)) {
        followed.entry->endTime = end;
        d->m_log->addEntry(followed.entry);
    }
}

bool HalvoroChannelHandler::processChannel(QtTapioca::Connection *connection,
                                           QtTapioca::Channel *channel, bool incoming)
{
    // A channel a dispatcher has announced is taken care of, as the dispatcher's copy would be
    // had it been read already; the daemon's copy is followed meanwhile, and is the one entry.
    const QString address = HalvoroChannelHandlerPrivate::address(channel);
    const bool announced = d->m_expected.remove(address);
    const bool followed = follow(connection, channel, incoming);
    if (announced && followed)
        d->m_announced.insert(address);
    return !followed || announced;
}

bool HalvoroChannelHandler::follow(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                                   bool incoming, const QString &protocol)
{
    Q_ASSERT(connection && channel);
    const QString address = HalvoroChannelHandlerPrivate::address(channel);
    // Tested before anything is connected or created, so a refused channel leaves no trace. The
    // address catches a second object for a channel already followed.
    if (d->m_channels.contains(channel) || d->m_addresses.contains(address))
        return false;
    d->m_addresses.insert(address);
    connect(channel, &QtTapioca::Channel::closed, this, &HalvoroChannelHandler::doChannelClosed);
    d->m_channels.insert(channel,
                         {d->makeEntry(connection, channel, incoming, protocol), d->m_arrivals++});
    return true;
}

void HalvoroChannelHandler::announceObserved(const QString &serviceName, const QString &objectPath)
{
    const QString address = HalvoroChannelHandlerPrivate::address(serviceName, objectPath);
    if (d->m_addresses.contains(address))
        d->m_announced.insert(address);
    else
        d->m_expected.insert(address);
}

bool HalvoroChannelHandler::observeChannel(QtTapioca::Connection *connection,
                                           QtTapioca::Channel *channel, bool incoming,
                                           const QString &protocol)
{
    const QString address = HalvoroChannelHandlerPrivate::address(channel);
    d->m_expected.remove(address);
    if (d->m_announced.remove(address))
        return false;
    if (!follow(connection, channel, incoming, protocol))
        return false;
    if (auto *call = qobject_cast<QtTapioca::CallChannel *>(channel)) {
        connect(call, &QtTapioca::CallChannel::stateChanged, this,
                &HalvoroChannelHandler::doCallStateChanged);
        // Already over when it was seen: it ends now.
        if (call->state() == QtTapioca::CallChannel::Ended)
            d->finish(call);
    }
    return true;
}

void HalvoroChannelHandler::doChannelClosed()
{
    // sender() is null unless a signal invoked the slot, so a direct call does nothing.
    if (const auto *channel = qobject_cast<QtTapioca::Channel *>(sender()))
        d->finish(channel);
}

void HalvoroChannelHandler::doCallStateChanged(uint state)
{
    const auto *call = qobject_cast<QtTapioca::CallChannel *>(sender());
    if (call && state == QtTapioca::CallChannel::Ended)
        d->finish(call);
}

void HalvoroChannelHandlerPrivate::finish(const QtTapioca::Channel *channel)
{
    // A call that ends and whose channel closes afterwards comes here twice; the second time it is
    // no longer found and nothing is logged.
    const auto followed = m_channels.constFind(channel);
    if (followed == m_channels.constEnd())
        return;
    // Copied out first, because erasing invalidates the iterator.
    Halvoro::LogEntry *entry = followed->entry;
    m_channels.erase(followed);
    // Worked out again from the channel, so it must still give the address that follow() stored.
    m_addresses.remove(address(channel));
    entry->endTime = now();
    // A call has no group: it counts as connected from the moment it became active.
    if (const auto *call = qobject_cast<const QtTapioca::CallChannel *>(channel)) {
        // A call active from 1000 and over at 1060 gets connect time 1000 and end time 1060; one
        // that never became active gets 0.
        const QDateTime active = call->activeSince();
        entry->connectTime = active.isValid() ? uint(active.toSecsSinceEpoch()) : 0;
    }
    // The log deletes the entry, so it must not be touched after this.
    m_log->addEntry(entry);
}

void HalvoroChannelHandler::doNewMember()
{
    Halvoro::debug() << "doNewMember...";
    auto *group = qobject_cast<QtTapioca::ContactGroup *>(sender());
    if (!group)
        return;
    QtTapioca::Channel *channel = group->channel();
    const auto followed = d->m_channels.constFind(channel);
    if (followed == d->m_channels.constEnd())
        return;
    // The hash stores a pointer, so the entry is changed in place even though the iterator is
    // const.
    Halvoro::LogEntry *entry = followed->entry;

    const QtTapioca::Contact *self = channel->connection()->userContact();
    // Confirmed members only: pending ones never make the conversation connected.
    const QList<QtTapioca::Contact *> members = group->contacts();
    // The whole list is read again rather than just the newcomer. Names already noted, such as
    // those pending at the start, are not repeated, and names of members who left stay.
    for (const QtTapioca::Contact *contact : members) {
        Halvoro::debug() << "Examining:" << contact->uri();
        if (isSelf(contact, self))
            Halvoro::debug() << "Skipping self in confirmed list...";
        else if (!entry->contacts.contains(contact->uri()))
            entry->contacts.append(contact->uri());
    }
    // The count includes the user when listed: alone it is 1 and the time stays 0, with one other
    // it is 2 and the time is set. Later arrivals do not move it.
    if (entry->connectTime == 0 && members.size() > 1)
        entry->connectTime = now();
}
