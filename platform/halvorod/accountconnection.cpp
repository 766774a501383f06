// SPDX-License-Identifier: LGPL-2.1-or-later
#include "accountconnection.h"

#include "asynccall.h"
#include "halvoronames.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

#include <utility>

// Drives one account's Telepathy connection over the session bus, from Idle through Requesting and
// Connecting to Connected; Ended can follow any of these and is final. connectAccount() queues its
// caller, requestConnection() obtains the connection's bus name and path, watch() subscribes to
// its signals before Connect goes out, and onConnected() reads what it supports before the waiters
// hear of success. Failures, time-outs and disconnects meet in fail(). Channel requests and
// NewChannels signals may arrive in either order; m_outstandingRequests, m_requested and m_held
// reconcile them so that announce() emits the right suppressHandler flag.
QDBusArgument &operator<<(QDBusArgument &argument, const ChannelDetails &details)
{
    argument.beginStructure();
    argument << details.path << details.properties;
    argument.endStructure();
    return argument;
}

// Reads path, then properties, the order in which the writer puts them. The two operators must
// change together, or the fields no longer line up with the wire format.
const QDBusArgument &operator>>(const QDBusArgument &argument, ChannelDetails &details)
{
    argument.beginStructure();
    argument >> details.path >> details.properties;
    argument.endStructure();
    return argument;
}

namespace {
// Bounds each single call made once the connection's name and path are known. While connecting,
// m_timeout also runs over all the steps together; setPresence() and requestChannel() have only
// this limit.
const int callTimeoutMs = 10000;

// SimplePresence.Statuses, a{s(ubb)}: status name -> (type, may set on self, can have message).
QMap<QString, uint> settableStatuses(const QVariant &value)
{
    QMap<QString, uint> statuses;
    // A property read wraps its value in a variant, so two layers come off before the map. A value
    // of any other kind fails the signature test below and gives an empty map, which keeps the
    // typed reads from running over data of another shape.
    const QDBusArgument argument = value.value<QDBusVariant>().variant().value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a{s(ubb)}"))
        return statuses;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString name;
        uint type = 0;
        bool maySetOnSelf = false;
        bool canHaveMessage = false;
        argument.beginMapEntry();
        argument >> name;
        argument.beginStructure();
        argument >> type >> maySetOnSelf >> canHaveMessage;
        argument.endStructure();
        argument.endMapEntry();
        // The entry is read to its end even when it is dropped, so that the next one starts at the
        // right place. An "available" of (2, true, true) is stored as available -> 2; an "offline"
        // of (1, false, true) is left out.
        if (maySetOnSelf)
            statuses.insert(name, type);
    }
    argument.endMap();
    return statuses;
}
} // namespace

AccountConnection::AccountConnection(uint account, const ManagerInfo &manager,
                                     const QString &protocol, const QVariantMap &parameters,
                                     QObject *parent)
    : QObject(parent)
    , m_account(account)
    , m_manager(manager.name)
    , m_managerService(manager.busName)
    , m_managerPath(manager.objectPath)
    , m_protocol(protocol)
    , m_parameters(parameters)
{
    // One deadline covers the request, its possible repetition, Connect and the property reads. It
    // is stopped on reaching Connected or Ended.
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        fail(Halvoro::errorConnectionError,
             QStringLiteral("The connection did not come up within %1 seconds.")
                 .arg(connectTimeoutMs / 1000));
    });
}

// Sends no Disconnect and calls no waiter; an orderly end goes through disconnectAccount() first.
AccountConnection::~AccountConnection() = default;

// QtDBus needs both the element and the list registered to know their signatures when it marshals
// them, so this has to run before the first message that carries either.
void AccountConnection::registerTypes()
{
    qDBusRegisterMetaType<ChannelDetails>();
    qDBusRegisterMetaType<QList<ChannelDetails>>();
}

// In Connected and Ended `done` is called before this returns; otherwise it is kept until
// finishWaiters(). An ended object never connects again: another attempt needs a new object.
void AccountConnection::connectAccount(const Done &done)
{
    if (m_state == State::Connected) {
        done(true, {}, {});
        return;
    }
    if (m_state == State::Ended) {
        done(false, Halvoro::errorConnectionError, QStringLiteral("The connection has ended."));
        return;
    }
    // Callers that come while an attempt is under way join it: they share its outcome and whatever
    // is left of its deadline.
    m_waiters.append(done);
    if (m_state != State::Idle)
        return;
    m_state = State::Requesting;
    m_timeout.start(connectTimeoutMs);
    requestConnection();
}

void AccountConnection::requestConnection()
{
    Halvoro::debug() << "Account" << m_account << ": requesting a connection from" << m_manager;
    QPointer<AccountConnection> self(this);
    whenFinished(
        callAsync(m_managerService, m_managerPath, Telepathy::managerInterface,
                  QStringLiteral("RequestConnection"), {m_protocol, m_parameters},
                  connectTimeoutMs),
        [self](QDBusPendingCallWatcher &call) {
            const QDBusPendingReply<QString, QDBusObjectPath> reply = call;
            if (!self) {
                return;
            }
            // fail() is the only other way out of Requesting. It had no path to disconnect at that
            // time, so the closing has to happen here, where the path first becomes known.
            if (self->m_state != State::Requesting) {
                // Given up meanwhile: the connection that came too late is closed.
                if (!reply.isError())
                    callAsync(reply.argumentAt<0>(), reply.argumentAt<1>().path(),
                              Telepathy::connectionInterface, QStringLiteral("Disconnect"), {});
                return;
            }
            // A manager ends on its own a few seconds after its last connection: one that was
            // ending as the request reached it leaves the bus without answering. Asked again,
            // the bus starts it anew; the connect timeout still bounds the whole.
            if (reply.isError() && reply.error().type() == QDBusError::NoReply
                && !self->m_askedAgain) {
                // Never reset, so one object sends at most two requests. The state stays
                // Requesting and the waiters stay queued; a second NoReply goes on to fail().
                self->m_askedAgain = true;
                Halvoro::debug() << "Account" << self->m_account << ":" << self->m_manager
                                 << "ended without answering; asking again";
                self->requestConnection();
                return;
            }
            if (reply.isError()) {
                self->fail(Halvoro::errorCmFailed,
                           reply.error().name() + QStringLiteral(": ") + reply.error().message());
                return;
            }
            // Name, path and state are set before watch(): it subscribes by the first two, and it
            // may find the name gone and end the connection before it returns.
            self->m_service = reply.argumentAt<0>();
            self->m_path = reply.argumentAt<1>().path();
            self->m_state = State::Connecting;
            self->watch();
            if (self->m_state != State::Connecting)
                return; // it left the bus already
            Halvoro::debug() << "Account" << self->m_account << ": connecting" << self->m_path;
            // A successful answer to Connect does not yet mean connected; StatusChanged tells
            // that. Only an error matters here, and only while still Connecting.
            whenFinished(callAsync(self->m_service, self->m_path, Telepathy::connectionInterface,
                                   QStringLiteral("Connect"), {}, callTimeoutMs),
                         [self](QDBusPendingCallWatcher &call) {
                             if (self && call.isError() && self->m_state == State::Connecting)
                                 self->fail(Halvoro::errorConnectionError, call.error().message());
                         });
        });
}

void AccountConnection::watch()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Connections of one manager may share one process and one unique name, so the signals are
    // told apart by their object path.
    bus.connect(m_service, m_path, Telepathy::connectionInterface, QStringLiteral("StatusChanged"),
                this, SLOT(onStatusChanged(uint, uint)));
    // The SLOT text is matched at run time, so a slot renamed or given other parameter types still
    // compiles but no longer receives its signal.
    bus.connect(m_service, m_path, Telepathy::requestsInterface, QStringLiteral("NewChannels"),
                this, SLOT(onNewChannels(QDBusMessage)));
    bus.connect(m_service, m_path, Telepathy::requestsInterface, QStringLiteral("ChannelClosed"),
                this, SLOT(onChannelClosed(QDBusObjectPath)));
    // A manager that is killed says nothing; its connection's name going away is all there is.
    m_busName.setConnection(bus);
    m_busName.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    m_busName.setWatchedServices({m_service});
    connect(&m_busName, &QDBusServiceWatcher::serviceUnregistered, this,
            &AccountConnection::onLeftBus, Qt::UniqueConnection);
    // Gone already while being watched: then nothing will be heard from it.
    if (!bus.interface()->isServiceRegistered(m_service).value())
        onLeftBus();
}

// Connected counts only while Connecting, so a late one cannot revive an ended connection. Other
// statuses except Disconnected are ignored.
void AccountConnection::onStatusChanged(uint status, uint reason)
{
    if (status == Telepathy::Connected && m_state == State::Connecting)
        onConnected();
    else if (status == Telepathy::Disconnected)
        endedByPeer(QStringLiteral("The connection was closed (reason %1).").arg(reason));
}

void AccountConnection::onLeftBus()
{
    endedByPeer(QStringLiteral("The connection left the bus."));
}

// One end may be reported twice, by StatusChanged and then by the name leaving the bus. The first
// report wins and its reason is the one the waiters get.
void AccountConnection::endedByPeer(const QString &why)
{
    if (m_state == State::Ended)
        return;
    Halvoro::debug() << "Account" << m_account << ":" << why;
    m_path.clear(); // nothing left to disconnect
    fail(Halvoro::errorConnectionError, why);
}

// The state stays Connecting during these reads, so the deadline still applies, and a waiter told
// of success can set a presence at once.
void AccountConnection::onConnected()
{
    // Interfaces are frozen once connected; SimplePresence is optional.
    QPointer<AccountConnection> self(this);
    whenFinished(
        callAsync(m_service, m_path, Telepathy::propertiesInterface, QStringLiteral("Get"),
                  {Telepathy::connectionInterface, QStringLiteral("Interfaces")}, callTimeoutMs),
        [self](QDBusPendingCallWatcher &call) {
            const QDBusPendingReply<QDBusVariant> interfaces = call;
            if (!self || self->m_state != State::Connecting)
                return;
            // A failed read counts as having no presence: the account still connects, and
            // setPresence() then answers errorNotSupported.
            const bool presence = !interfaces.isError()
                                  && interfaces.value().variant().toStringList().contains(
                                      Telepathy::presenceInterface);
            // Shared by both paths, and captures by value because it may run after this callback
            // has returned. The state is tested again since the connection may have ended during
            // the second read.
            auto finish = [self](bool hasPresence, const QMap<QString, uint> &statuses) {
                if (!self || self->m_state != State::Connecting)
                    return;
                self->m_hasPresence = hasPresence;
                self->m_statusTypes = statuses;
                self->m_state = State::Connected;
                self->m_timeout.stop();
                Halvoro::debug() << "Account" << self->m_account << ": connected";
                self->finishWaiters(true, {}, {});
            };
            if (!presence) {
                finish(false, {});
                return;
            }
            whenFinished(callAsync(self->m_service, self->m_path, Telepathy::propertiesInterface,
                                   QStringLiteral("Get"),
                                   {Telepathy::presenceInterface, QStringLiteral("Statuses")},
                                   callTimeoutMs),
                         [finish](QDBusPendingCallWatcher &call) {
                             const QDBusMessage reply = call.reply();
                             // An error reply carries at most text, which settableStatuses() turns
                             // into an empty map. Presence stays available, and setPresence()
                             // falls back on the conventional names.
                             finish(true, reply.arguments().isEmpty()
                                              ? QMap<QString, uint>()
                                              : settableStatuses(reply.arguments().first()));
                         });
        });
}

void AccountConnection::setPresence(uint level, const QString &message, const Done &done)
{
    if (m_state != State::Connected || !m_hasPresence) {
        done(false, Halvoro::errorNotSupported,
             QStringLiteral("The connection cannot set a presence."));
        return;
    }
    // The conventional status, unless the connection's own list of statuses names none of that
    // type.
    QString status = Telepathy::conventionalStatus(level);
    // True when the conventional name is unlisted or listed under another type. The first name in
    // alphabetical order with the wanted type then replaces it: for level 6 and {away: 3, busy: 6,
    // dnd: 6} that is "busy". If no name has the type, the conventional one is sent all the same.
    if (m_statusTypes.value(status, level) != level || !m_statusTypes.contains(status)) {
        for (auto it = m_statusTypes.cbegin(); it != m_statusTypes.cend(); ++it)
            if (it.value() == level) {
                status = it.key();
                break;
            }
    }
    whenFinished(callAsync(m_service, m_path, Telepathy::presenceInterface,
                           QStringLiteral("SetPresence"), {status, message}, callTimeoutMs),
                 [done](QDBusPendingCallWatcher &call) {
                     if (call.isError())
                         done(false, call.error().name(), call.error().message());
                     else
                         done(true, {}, {});
                 });
}

void AccountConnection::disconnectAccount(const Done &done)
{
    const QString service = m_service;
    // Taking the path out keeps fail() from sending a Disconnect of its own, whose answer `done`
    // would never hear.
    const QString path = std::exchange(m_path, QString());
    // Worked out before fail() sets Ended. After an earlier failure the path may still be set, but
    // its Disconnect has already been sent, so `done` gets success at once.
    const bool live = !path.isEmpty() && m_state != State::Ended;
    // A request still on its way is given up; its late answer is closed when it comes.
    fail(Halvoro::errorConnectionError, QStringLiteral("Connecting was cancelled."));
    if (!live) {
        done(true, {}, {});
        return;
    }
    Halvoro::debug() << "Account" << m_account << ": disconnecting";
    whenFinished(callAsync(service, path, Telepathy::connectionInterface,
                           QStringLiteral("Disconnect"), {}, callTimeoutMs),
                 [done](QDBusPendingCallWatcher &call) {
                     // A connection that has left the bus already is as good as disconnected.
                     const QString name = call.error().name();
                     // Errors named by the bus, such as ServiceUnknown or the NoReply of an
                     // expired wait, count as success; the connection's own errors are passed on.
                     if (call.isError() && !name.startsWith(QLatin1String("org.freedesktop.DBus.")))
                         done(false, name, call.error().message());
                     else
                         done(true, {}, {});
                 });
}

void AccountConnection::fail(const QString &errorName, const QString &message)
{
    if (m_state == State::Ended)
        return;
    const bool wasConnected = m_state == State::Connected;
    // Set before any callback runs, so that a waiter calling back into this object finds it Ended
    // and a nested fail() does nothing.
    m_state = State::Ended;
    m_timeout.stop();
    if (!m_path.isEmpty())
        callAsync(m_service, m_path, Telepathy::connectionInterface, QStringLiteral("Disconnect"),
                  {});
    if (!wasConnected)
        Halvoro::warning() << "Account" << m_account << ": cannot connect:" << message;
    finishWaiters(false, errorName, message);
    // No answer will be waited for any longer, so held channels are announced now, ahead of
    // ended(). That signal comes last because its receiver may delete the object.
    releaseHeld(true);
    Q_EMIT ended();
}

void AccountConnection::finishWaiters(bool ok, const QString &errorName, const QString &message)
{
    // The list is emptied before the calls, so a waiter that calls connectAccount() cannot change
    // the list being walked, and none is called twice.
    const QList<Done> waiters = std::exchange(m_waiters, {});
    for (const Done &done : waiters)
        done(ok, errorName, message);
}

void AccountConnection::requestChannel(const QVariantMap &request, bool ensure,
                                       bool suppressHandler, const ChannelDone &done)
{
    if (m_state != State::Connected) {
        done(false, Halvoro::errorNoSuchConnection, QStringLiteral("The account is offline."), {});
        return;
    }
    // Counted before the call goes out, so that a NewChannels signal overtaking the answer is
    // held. The callback takes it back on success and error alike; otherwise held channels would
    // stay held.
    ++m_outstandingRequests;
    QPointer<AccountConnection> self(this);
    auto finished = [self, ensure, suppressHandler, done](QDBusPendingCallWatcher &call) {
        const QDBusMessage reply = call.reply();
        const QVariantList values = reply.arguments();
        ChannelDetails channel;
        bool yours = true;
        const bool ok =
            reply.type() == QDBusMessage::ReplyMessage && values.size() == (ensure ? 3 : 2);
        if (ok) {
            // EnsureChannel answers (yours, path, properties) and CreateChannel (path,
            // properties), so the path is at index 1 or 0. The size test above makes these
            // accesses valid.
            const int first = ensure ? 1 : 0;
            yours = !ensure || values.at(0).toBool();
            channel.path = values.at(first).value<QDBusObjectPath>();
            channel.properties = qdbus_cast<QVariantMap>(values.at(first + 1));
        }
        if (self) {
            --self->m_outstandingRequests;
            // A channel handed out again by EnsureChannel is not announced again.
            if (ok && yours)
                self->m_requested.insert(channel.path.path(), suppressHandler);
            // Runs after the insert, so that announce() finds the flag. With two requests open and
            // /c1 and /c2 held, the answer for /c1 leaves the count at 1 and releases only /c1;
            // the next answer brings it to 0 and releases the rest.
            self->releaseHeld(self->m_outstandingRequests == 0);
        }
        if (ok)
            done(true, {}, {}, channel);
        else if (reply.type() == QDBusMessage::ErrorMessage)
            done(false, reply.errorName(), reply.errorMessage(), {});
        else
            done(false, Halvoro::errorInternalError,
                 QStringLiteral("The connection answered the request with %1.")
                     .arg(reply.signature()),
                 {});
    };
    whenFinished(
        callAsync(m_service, m_path, Telepathy::requestsInterface,
                  ensure ? QStringLiteral("EnsureChannel") : QStringLiteral("CreateChannel"),
                  {request}, callTimeoutMs),
        finished);
}

void AccountConnection::onNewChannels(const QDBusMessage &message)
{
    if (message.arguments().isEmpty())
        return;
    const auto channels = qdbus_cast<QList<ChannelDetails>>(message.arguments().first());
    for (const ChannelDetails &channel : channels) {
        // A missing key reads as false, so such a channel passes for an incoming one and is
        // announced without waiting.
        const bool requested = channel.properties.value(Telepathy::requestedKey).toBool();
        // The answer to our own request may still be on its way: until it is, a requested
        // channel cannot be told from one that was requested with suppressHandler.
        if (requested && m_outstandingRequests > 0 && !m_requested.contains(channel.path.path()))
            m_held.append(channel);
        else
            announce(channel);
    }
}

void AccountConnection::releaseHeld(bool requestsDone)
{
    // Walks a detached copy, because announce() emits a signal whose receivers may cause m_held to
    // change. Channels still waiting are put back in their order.
    const QList<ChannelDetails> held = std::exchange(m_held, {});
    for (const ChannelDetails &channel : held) {
        if (requestsDone || m_requested.contains(channel.path.path()))
            announce(channel);
        else
            m_held.append(channel);
    }
}

void AccountConnection::announce(const ChannelDetails &channel)
{
    // take() uses up the entry, and gives false for a path never recorded, such as that of an
    // incoming channel.
    const bool suppress = m_requested.take(channel.path.path());
    Halvoro::debug() << "Account" << m_account << ": new channel" << channel.path.path()
                     << channel.properties.value(Telepathy::channelTypeKey).toString();
    Q_EMIT channelAppeared(channel, suppress);
}

void AccountConnection::onChannelClosed(const QDBusObjectPath &path)
{
    Halvoro::debug() << "Account" << m_account << ": channel closed" << path.path();
}
