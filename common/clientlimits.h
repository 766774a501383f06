// SPDX-License-Identifier: LGPL-2.1-or-later
// What one client of a service (one unique bus name) may make the service hold.
//
// A client that sends calls and never reads the replies fills the bus daemon's queue towards it.
// The bus daemon counts that queue against the service, stops reading from the service once it is
// full (1 GB on a session bus), and from then on every other client waits while the service's own
// outgoing queue grows. So each client may have so many bytes of replies it has not been seen to
// read, and so many calls in work (answered later); past either bound its calls are answered with
// org.freedesktop.DBus.Error.LimitsExceeded, a few hundred bytes each, until it reads again.
//
// A client is seen to have read its replies when it answers a Peer.Ping sent after them: the bus
// keeps the order of one sender's messages to one receiver, and every D-Bus library answers Ping
// when it reads it.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <memory>

namespace Halvoro {

class ClientLimits : public QObject
{
    Q_OBJECT
public:
    struct Bounds
    {
        qint64 unreadBytes = qint64(8) << 20; // of replies not yet seen read
        int callsInWork = 64;                 // calls taken but not yet answered
    };

    ClientLimits(const QDBusConnection &bus, Bounds bounds, QObject *parent = nullptr);
    ~ClientLimits() override;

    // The limits of the process's services, when installed (a service's main does); else null,
    // and the services' objects answer without limits.
    static ClientLimits *instance();
    static void install(ClientLimits *limits);

    // Held while a call is in work: the call counts until the last copy is gone.
    using Work = std::shared_ptr<void>;

    // For a call about to be worked on: its Work, or null once the call has been answered with
    // LimitsExceeded because its sender is past a bound (the caller then sends no reply of its
    // own: QDBusContext::setDelayedReply). A message that is no bus call is always admitted.
    Work admit(const QDBusMessage &call);
    // The call's reply, of about `bytes` on the bus, is being sent.
    void replied(const QDBusMessage &call, qint64 bytes);

    // The same for the call a bus object's slot is answering, through the installed limits: for
    // a refused call, null once the call has been answered and marked as answered later, so that
    // the slot returns at once. Without limits, or outside a bus call, always a Work.
    static Work admit(QDBusContext &context);
    static void replied(const QDBusContext &context, qint64 bytes);
    // A delayed reply to `call` is being sent, through the installed limits.
    static void repliedLater(const QDBusMessage &call, qint64 bytes);

    // About how many bytes a value takes in a message: strings, lists, maps and numbers; other
    // types count as a few bytes.
    static qint64 sizeOf(const QVariant &value);

    // What the limits know of a client, for tests and diagnostics.
    qint64 unreadBytes(const QString &client) const;

private:
    struct Client
    {
        qint64 sent = 0;      // bytes of replies sent
        qint64 seen = 0;      // of those, bytes the client was seen to read
        qint64 pingMark = -1; // `sent` when the outstanding ping went out; -1: none out
        int inWork = 0;
    };
    void ping(const QString &name, Client &client);
    void pingAll();
    void forgetIfIdle(const QString &name);

    QDBusConnection m_bus;
    Bounds m_bounds;
    QHash<QString, Client> m_clients;
    QTimer m_sweep; // pings the clients whose last replies are not yet seen read
};

} // namespace Halvoro
