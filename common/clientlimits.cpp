// SPDX-License-Identifier: LGPL-2.1-or-later
#include "clientlimits.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QStringList>

namespace Halvoro {

namespace {
// Weighs each client, by unique bus name, on the bytes of replies sent to it, the bytes it was
// seen to read and its calls in work. A call enters through admit(), which refuses it past a
// bound; its reply is booked through replied(), which pings at once or starts the sweep timer. An
// answered ping moves the seen count up to what had been sent when it left. Entries appear on
// first use and go once nothing is in work, unread or pinged.
ClientLimits *installed = nullptr;

// A ping not answered by then is given up; the next reply to the client sends another.
const int pingTimeoutMs = 25000;
// Replies below a quarter of the bound are confirmed together, a moment later, so that a client
// making many small calls one after the other is not pinged after every one.
const int sweepDelayMs = 200;
// What an error reply of ours takes on the bus, about.
const qint64 errorReplyBytes = 512;
} // namespace

ClientLimits::ClientLimits(const QDBusConnection &bus, Bounds bounds, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_bounds(bounds)
{
    // replied() leaves a running timer alone, so a steady stream of small replies cannot keep
    // putting the sweep off.
    m_sweep.setSingleShot(true);
    m_sweep.setInterval(sweepDelayMs);
    connect(&m_sweep, &QTimer::timeout, this, &ClientLimits::pingAll);
}

ClientLimits::~ClientLimits()
{
    // An object installed later stays in place when an earlier one is destroyed.
    if (installed == this)
        installed = nullptr;
}

ClientLimits *ClientLimits::instance()
{
    return installed;
}

void ClientLimits::install(ClientLimits *limits)
{
    installed = limits;
}

ClientLimits::Work ClientLimits::admit(const QDBusMessage &call)
{
    const QString name = call.service();
    if (call.type() != QDBusMessage::MethodCallMessage || name.isEmpty())
        return std::make_shared<char>(0);
    Client &client = m_clients[name];
    QString exceeded;
    // With the default bounds, exactly 8 MiB unread still passes, but a call arriving with 64 in
    // work is refused. Replies to calls already admitted can still carry the total past the byte
    // bound.
    if (client.sent - client.seen > m_bounds.unreadBytes)
        exceeded = QStringLiteral("Too many replies to %1 are not read yet.").arg(name);
    else if (client.inWork >= m_bounds.callsInWork)
        exceeded = QStringLiteral("Too many calls of %1 are in work.").arg(name);
    if (!exceeded.isEmpty()) {
        m_bus.send(call.createErrorReply(QDBusError::LimitsExceeded, exceeded));
        replied(call, errorReplyBytes);
        // replied() has already pinged if a quarter of the byte bound is unread, so this serves a
        // client refused for its calls in work while little is unread.
        if (client.pingMark < 0)
            ping(name, client); // so that a client that reads again is soon served again
        return nullptr;
    }
    ++client.inWork;
    QPointer<ClientLimits> self(this);
    // The token only has to be non-null, as null means refused; the count drops in its deleter. A
    // Work may outlive this object, hence the QPointer, and the entry is looked up by name because
    // the hash may have moved it.
    return Work(new char(0), [self, name](void *token) {
        delete static_cast<char *>(token);
        if (!self)
            return;
        const auto found = self->m_clients.find(name);
        if (found == self->m_clients.end())
            return;
        --found->inWork;
        self->forgetIfIdle(name);
    });
}

ClientLimits::Work ClientLimits::admit(QDBusContext &context)
{
    if (!installed || !context.calledFromDBus())
        return std::make_shared<char>(0);
    Work work = installed->admit(context.message());
    if (!work)
        context.setDelayedReply(true);
    return work;
}

void ClientLimits::replied(const QDBusContext &context, qint64 bytes)
{
    if (installed && context.calledFromDBus())
        installed->replied(context.message(), bytes);
}

void ClientLimits::repliedLater(const QDBusMessage &call, qint64 bytes)
{
    if (installed)
        installed->replied(call, bytes);
}

void ClientLimits::replied(const QDBusMessage &call, qint64 bytes)
{
    const QString name = call.service();
    if (call.type() != QDBusMessage::MethodCallMessage || name.isEmpty())
        return;
    // Creates the entry anew if the call's Work was released, and the client forgotten, before the
    // reply was booked.
    Client &client = m_clients[name];
    client.sent += bytes;
    // One ping at a time: its answer starts the sweep for whatever was sent after it.
    if (client.pingMark >= 0)
        return;
    if (client.sent - client.seen >= m_bounds.unreadBytes / 4)
        ping(name, client);
    else if (!m_sweep.isActive())
        m_sweep.start();
}

void ClientLimits::ping(const QString &name, Client &client)
{
    // Fixes what this ping can confirm. If 3000 bytes were sent by now and 5000 when the answer
    // comes, seen becomes 3000 and the other 2000 wait for the next ping.
    client.pingMark = client.sent;
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        name, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
        QStringLiteral("Ping"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ping, pingTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, name] {
        watcher->deleteLater();
        const auto found = m_clients.find(name);
        if (found == m_clients.end())
            return;
        const QDBusError error = watcher->error();
        const QDBusError::ErrorType type = error.type();
        if (!error.isValid() || type == QDBusError::UnknownMethod
            || type == QDBusError::UnknownObject || type == QDBusError::UnknownInterface) {
            // Read up to the ping (a peer without Peer.Ping says so when it reads it too).
            found->seen = found->pingMark;
        } else if (type == QDBusError::ServiceUnknown) {
            // Gone: the bus dropped what it held for it.
            found->seen = found->sent;
        }
        // After any other error, such as a timeout, seen has not moved, so the bytes stay counted
        // and the sweep pings again.
        found->pingMark = -1;
        if (found->sent > found->seen && !m_sweep.isActive())
            m_sweep.start();
        forgetIfIdle(name);
    });
}

void ClientLimits::pingAll()
{
    // ping() neither adds nor removes entries, and its answer is handled later from the event
    // loop, so the iterator stays valid.
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        if (it->pingMark < 0 && it->sent > it->seen)
            ping(it.key(), *it);
}

// May erase the entry, so no reference to it may be used afterwards.
void ClientLimits::forgetIfIdle(const QString &name)
{
    const auto found = m_clients.find(name);
    if (found != m_clients.end() && found->inWork == 0 && found->pingMark < 0
        && found->sent == found->seen)
        m_clients.erase(found);
}

qint64 ClientLimits::unreadBytes(const QString &client) const
{
    const auto found = m_clients.constFind(client);
    return found == m_clients.constEnd() ? 0 : found->sent - found->seen;
}

// Estimates from the wire format: a string is a 4-byte length, its UTF-8 bytes and a closing zero.
// The list {"abc", "de"} gives 4 + (8 + 3) + (8 + 2) = 25, and the map {"a": 1} gives 4 + 16 + 1 +
// 8 = 29.
qint64 ClientLimits::sizeOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return 5 + value.toString().toUtf8().size();
    case QMetaType::QByteArray:
        return 4 + value.toByteArray().size();
    case QMetaType::QStringList: {
        qint64 size = 4;
        for (const QString &item : value.toStringList())
            size += 8 + item.toUtf8().size();
        return size;
    }
    case QMetaType::QVariantList: {
        qint64 size = 4;
        for (const QVariant &item : value.toList())
            size += 8 + sizeOf(item);
        return size;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        qint64 size = 4;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            size += 16 + it.key().toUtf8().size() + sizeOf(it.value());
        return size;
    }
    default:
        if (value.canConvert<QDBusVariant>())
            return 4 + sizeOf(value.value<QDBusVariant>().variant());
        return 8;
    }
}

} // namespace Halvoro
