// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mcpresencechange.h"

#include "accountconnection.h"
#include "accountservice.h"
#include "asynccall.h"
#include "mcaccountmanager.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QPointer>

#include <utility>

namespace {
using Telepathy::accountInterface;
using Telepathy::accountManagerService;
using Presence = McPresenceChange::Presence;

// How long the current presence may take to follow a connection that has come up.
const int presenceSettleMs = 2000;

const int offlineLevel = AccountService::offlineLevel;
const int availableLevel = AccountService::availableLevel;

// Reads a presence out of a property map, where a structure arrives still undecoded. A missing
// value or one of another shape gives the default presence of type 0, which settle() takes as
// unset.
Presence presenceFrom(const QVariant &value)
{
    Presence presence;
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        // Checked before reading, because the extraction operator expects exactly these three
        // fields.
        if (argument.currentSignature() == QLatin1String("(uss)"))
            argument >> presence;
    }
    return presence;
}
} // namespace

// The order of the fields makes the signature (uss). It must stay the same as in the reading
// operator and in the check of presenceFrom().
QDBusArgument &operator<<(QDBusArgument &argument, const Presence &presence)
{
    argument.beginStructure();
    argument << presence.type << presence.status << presence.message;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Presence &presence)
{
    argument.beginStructure();
    argument >> presence.type >> presence.status >> presence.message;
    argument.endStructure();
    return argument;
}

void McPresenceChange::registerTypes()
{
    // Without this, the presences that request() and putBack() wrap in a variant could not be sent
    // over the bus.
    qDBusRegisterMetaType<Presence>();
}

// The object has no parent: it lives until finish() has given the answer and deletes itself.
McPresenceChange::McPresenceChange(const QString &path, int level, const QString &message,
                                   Answer answer)
    : m_path(path)
    , m_level(level)
    , m_message(message)
    , m_answer(std::move(answer))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(presenceSettleMs);
    // The last look at the presence: whatever it is by then, settle(true) ends the change.
    connect(&m_settle, &QTimer::timeout, this, [this] { settle(true); });
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        Halvoro::warning() << "Account" << m_path << "did not reach its presence within"
                           << AccountConnection::connectTimeoutMs / 1000 << "seconds";
        fail();
    });
    m_gone.setConnection(QDBusConnection::sessionBus());
    m_gone.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    m_gone.addWatchedService(accountManagerService);
    connect(&m_gone, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        Halvoro::warning() << "Mission Control left the bus while account" << m_path
                           << "was changing its presence";
        m_restore = false; // nobody left to put anything back
        fail();
    });
}

void McPresenceChange::start()
{
    // Followed before anything is asked, so that no change is missed.
    QDBusConnection::sessionBus().connect(accountManagerService, m_path, accountInterface,
                                          QStringLiteral("AccountPropertyChanged"), this,
                                          SLOT(onChanged(QVariantMap)));
    QDBusConnection::sessionBus().connect(accountManagerService, m_path, accountInterface,
                                          QStringLiteral("Removed"), this, SLOT(onRemoved()));
    // The time covers the whole change, including reading the account and enabling it, not just
    // the connecting.
    m_timeout.start(AccountConnection::connectTimeoutMs);
    whenFinished(McAccountManager::getAll(m_path, accountInterface),
                 [self = QPointer(this)](auto &call) {
                     if (self)
                         self->onState(call);
                 });
}

// There is no account left to write to, so restoring is switched off, and the flag makes finish()
// report Gone.
void McPresenceChange::onRemoved()
{
    Halvoro::warning() << "Account" << m_path << "was removed while changing its presence";
    m_restore = false;
    m_removed = true;
    fail();
}

void McPresenceChange::onChanged(const QVariantMap &changes)
{
    // Changes seen before the presence is requested are not its outcome. A "disconnected" told
    // while the account is being enabled, for example, must not count as a failure.
    if (!m_requested)
        return;
    // Handled before the connection status: when one signal carries both, connected() below then
    // decides on the new presence and not on the old one.
    if (changes.contains(QStringLiteral("CurrentPresence"))) {
        m_current = presenceFrom(changes.value(QStringLiteral("CurrentPresence")));
        if (m_connected)
            settle(false);
    }
    // Once connected, only the current presence decides, so later status changes are left aside.
    if (!changes.contains(QStringLiteral("ConnectionStatus")) || m_connected)
        return;
    const uint status = changes.value(QStringLiteral("ConnectionStatus")).toUInt();
    // Remembered to tell two kinds of "disconnected" apart. Before any attempt and without an
    // error it may just be the old state and is ignored; after "connecting", or with an error, it
    // means that the attempt failed.
    if (status == Telepathy::Connecting)
        m_seenConnecting = true;
    else if (status == Telepathy::Connected && m_level != offlineLevel)
        connected();
    else if (status == Telepathy::Disconnected && m_level == offlineLevel)
        finish(AccountService::Done);
    else if (status == Telepathy::Disconnected
             && (m_seenConnecting
                 || !changes.value(QStringLiteral("ConnectionError")).toString().isEmpty())) {
        Halvoro::warning() << "Account" << m_path << "cannot connect:"
                           << changes.value(QStringLiteral("ConnectionError")).toString();
        fail();
    }
}

void McPresenceChange::onState(QDBusPendingCallWatcher &call)
{
    const QVariantMap state = McAccountManager::mapOf(call);
    if (state.isEmpty()) {
        Halvoro::warning() << "Account" << m_path << "cannot be read:" << call.error().message();
        // Nothing has been changed yet, so there is nothing to put back.
        m_restore = false;
        if (McAccountManager::accountGone(call.error().name()))
            m_removed = true;
        m_unanswered = McAccountManager::unanswered(call.error());
        fail();
        return;
    }
    m_wasEnabled = state.value(QStringLiteral("Enabled")).toBool();
    // Kept for putBack(). It has to be read before request() overwrites it.
    m_previous = presenceFrom(state.value(QStringLiteral("RequestedPresence")));
    m_current = presenceFrom(state.value(QStringLiteral("CurrentPresence")));
    // Passed on to request(), which needs it to know whether a status signal is still to be
    // expected.
    const uint status = state.value(QStringLiteral("ConnectionStatus")).toUInt();
    if (m_level != offlineLevel && !m_wasEnabled) {
        // A disabled account never connects: going online enables it.
        whenFinished(McAccountManager::setAccountProperty(m_path, QStringLiteral("Enabled"), true),
                     [self = QPointer(this), status](QDBusPendingCallWatcher &call) {
                         if (!self)
                             return;
                         if (call.isError()) {
                             Halvoro::warning() << "Account" << self->m_path
                                                << "cannot be enabled:" << call.error().message();
                             // Unanswered, it may still be enabled: it is then disabled
                             // again.
                             self->m_unanswered = McAccountManager::unanswered(call.error());
                             self->m_enabled = self->m_unanswered;
                             // After a plain refusal the account is as it was, so nothing is
                             // restored. After a timeout only the enabled flag is, since no
                             // presence has been requested yet.
                             self->m_restore = self->m_unanswered;
                             self->fail();
                             return;
                         }
                         self->m_enabled = true;
                         self->request(status);
                     });
        // The presence is requested from the callback above, once the enabling has been confirmed.
        return;
    }
    request(status);
}

void McPresenceChange::request(uint status)
{
    const Presence wanted{uint(m_level), Telepathy::conventionalStatus(m_level), m_message};
    // Set before the call goes out, because the changes it causes may be signalled before its
    // reply arrives.
    m_requested = true;
    whenFinished(McAccountManager::setAccountProperty(m_path, QStringLiteral("RequestedPresence"),
                                                      QVariant::fromValue(wanted)),
                 [self = QPointer(this), status](QDBusPendingCallWatcher &call) {
                     if (!self)
                         return;
                     if (call.isError()) {
                         Halvoro::warning() << "Mission Control refused the presence of"
                                            << self->m_path << ":" << call.error().message();
                         self->m_unanswered = McAccountManager::unanswered(call.error());
                         // The request counts as made even when refused or unanswered, so the
                         // previous presence is written back as well.
                         self->fail();
                         return;
                     }
                     // Already where it was asked to be: no change will be signalled.
                     if (status == Telepathy::Connected && self->m_level != offlineLevel)
                         self->connected();
                     else if (status == Telepathy::Disconnected && self->m_level == offlineLevel)
                         self->finish(AccountService::Done);
                 });
}

void McPresenceChange::connected()
{
    m_connected = true;
    // The current presence follows the connection: a moment is left for it to arrive.
    m_settle.start();
    // Comes after the timer is started: if the presence is good already, finish() stops the timer
    // again. In the other order it would be started after the change had ended.
    settle(false);
}

// Ends the change in the first two cases at once. Any other presence is waited on until a new one
// is signalled or the moment is over.
void McPresenceChange::settle(bool last)
{
    // A connection without presences (idle) leaves the current presence unset.
    if (m_current.type == Telepathy::PresenceUnset || m_current.type == Telepathy::PresenceUnknown
        || m_current.type == Telepathy::PresenceError) {
        // Plain "available" without a message asks for no more than being online, so it counts as
        // done. The same level with a message such as "at lunch" gives OnlineWithoutPresence, as
        // the message has nowhere to show.
        finish(m_level == availableLevel && m_message.isEmpty()
                   ? AccountService::Done
                   : AccountService::OnlineWithoutPresence);
    } else if (m_current.type == uint(m_level)) {
        // Only the type is compared; another status name or message of the same type is accepted.
        finish(AccountService::Done);
    } else if (last) {
        // Mission Control falls back to a status the connection has (haze's XMPP shows
        // "busy" for "hidden"): that is put back too, so that a refusal changes nothing.
        Halvoro::warning() << "Account" << m_path << "is online with presence" << m_current.status
                           << "instead of" << Telepathy::conventionalStatus(m_level);
        putBack();
        finish(AccountService::PresenceRefused);
    }
}

void McPresenceChange::fail()
{
    // Also keeps a late failure from undoing a change that has succeeded, as putBack() would
    // otherwise still run.
    if (!m_answer)
        return; // answered already
    putBack();
    finish(m_level == offlineLevel ? AccountService::DisconnectFailed
                                   : AccountService::ConnectFailed);
}

// Sends the old values without waiting for replies, and only those this change has touched. The
// presence goes first, so the account has its old one back before it is disabled.
void McPresenceChange::putBack()
{
    if (m_restore && m_requested)
        McAccountManager::setAccountProperty(m_path, QStringLiteral("RequestedPresence"),
                                             QVariant::fromValue(m_previous));
    if (m_restore && m_enabled)
        McAccountManager::setAccountProperty(m_path, QStringLiteral("Enabled"), false);
}

// Every ending comes through here, and the first one wins: once the answer is given, later calls
// return at once.
void McPresenceChange::finish(int result)
{
    if (!m_answer)
        return;
    m_timeout.stop();
    m_settle.stop();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object lives on until the event loop deletes it, so the signals are cut off now.
    bus.disconnect(accountManagerService, m_path, accountInterface,
                   QStringLiteral("AccountPropertyChanged"), this, SLOT(onChanged(QVariantMap)));
    bus.disconnect(accountManagerService, m_path, accountInterface, QStringLiteral("Removed"), this,
                   SLOT(onRemoved()));
    // A removed account outweighs an unanswered call when both happened. The callback is emptied
    // before it runs, so that it cannot be called twice.
    std::exchange(m_answer, {})(result, m_removed ? Gone : m_unanswered ? Unanswered : Answered);
    // Deferred, since this may be running inside a signal of one of the object's own timers.
    deleteLater();
}
