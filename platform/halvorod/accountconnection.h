// SPDX-License-Identifier: LGPL-2.1-or-later
// One account's Telepathy connection: requested from its connection manager, connected, its
// presence set, its channels requested and announced. Everything is asynchronous, so a slow or
// silent connection manager never stops the daemon from answering others; every wait is bounded.
#pragma once

#include "managerregistry.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariantMap>

#include <functional>

// One element of Telepathy's Channel_Details list, a(oa{sv}).
struct ChannelDetails
{
    QDBusObjectPath path;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(ChannelDetails)

QDBusArgument &operator<<(QDBusArgument &argument, const ChannelDetails &details);
const QDBusArgument &operator>>(const QDBusArgument &argument, ChannelDetails &details);

class AccountConnection : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(bool ok, const QString &errorName, const QString &message)>;
    using ChannelDone = std::function<void(bool ok, const QString &errorName,
                                           const QString &message, const ChannelDetails &channel)>;

    // How long connecting may take before the attempt counts as failed; below the callers' own
    // call time-out, so that they hear the outcome.
    static constexpr int connectTimeoutMs = 20000;

    AccountConnection(uint account, const ManagerInfo &manager, const QString &protocol,
                      const QVariantMap &parameters, QObject *parent);
    ~AccountConnection() override;

    static void registerTypes();

    uint account() const { return m_account; }
    QString service() const { return m_service; }
    QDBusObjectPath path() const { return QDBusObjectPath(m_path); }
    bool isConnected() const { return m_state == State::Connected; }
    bool hasPresence() const { return m_hasPresence; }

    // Requests and connects the connection unless it is connected already; `done` is called once,
    // when it is connected or has failed.
    void connectAccount(const Done &done);
    // Sets the presence through SimplePresence; `level` is a Telepathy presence type (2 to 6).
    void setPresence(uint level, const QString &message, const Done &done);
    // Closes the connection; `done` once the manager has answered (or the wait is over).
    void disconnectAccount(const Done &done);
    // CreateChannel (or EnsureChannel with `ensure`) through Requests. A channel created for a
    // request with `suppressHandler` is announced with that flag set.
    void requestChannel(const QVariantMap &request, bool ensure, bool suppressHandler,
                        const ChannelDone &done);

Q_SIGNALS:
    // A new channel of this connection, outgoing or incoming.
    void channelAppeared(const ChannelDetails &channel, bool suppressHandler);
    // The connection has ended (after a request or on its own); the object may be deleted.
    void ended();

private Q_SLOTS:
    void onStatusChanged(uint status, uint reason);
    void onLeftBus();
    void onNewChannels(const QDBusMessage &message);
    void onChannelClosed(const QDBusObjectPath &path);

private:
    enum class State { Idle, Requesting, Connecting, Connected, Ended };
    void requestConnection();
    void watch();
    void endedByPeer(const QString &why);
    void fail(const QString &errorName, const QString &message);
    void finishWaiters(bool ok, const QString &errorName, const QString &message);
    void onConnected();
    void announce(const ChannelDetails &channel);
    void releaseHeld(bool requestsDone);

    uint m_account;
    QString m_manager;
    QString m_managerService;
    QString m_managerPath;
    QString m_protocol;
    QVariantMap m_parameters;
    QString m_service;
    QString m_path;
    State m_state = State::Idle;
    bool m_hasPresence = false;
    bool m_askedAgain = false;         // the manager was asked for the connection a second time
    QMap<QString, uint> m_statusTypes; // SimplePresence status name -> presence type
    QList<Done> m_waiters;
    QTimer m_timeout;
    // The connection's bus name: when it goes (the manager ended or crashed), so has the
    // connection.
    QDBusServiceWatcher m_busName;
    // Channels that were requested here, by path, with their suppressHandler flag; channels that
    // appear while a request is still unanswered wait in m_held until it is.
    int m_outstandingRequests = 0;
    QMap<QString, bool> m_requested;
    QList<ChannelDetails> m_held;
};
