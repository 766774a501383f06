// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to QtTapioca: blocking calls on a Telepathy peer, the decoding of what they answer, and
// signal subscriptions that end with their owner.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace QtTapioca::Internal {

// The longest that any one call waits for a peer's answer. A peer that lets a call run out is
// not waited on again until it answers a call again: its further blocking calls fail at once
// (each is still sent, without waiting, while none of its calls is on its way, so that a peer
// that is back is seen to be), so that one silent peer holds the program up for this long once,
// not once for every channel or event.
constexpr int peerCallTimeoutMs = 3000;

QDBusConnection bus();

// One blocking call, bounded by peerCallTimeoutMs; the reply is an error message when the peer
// is gone, refuses or does not answer in time.
QDBusMessage call(const QString &service, const QString &path, const QString &iface,
                  const QString &member, const QVariantList &arguments = {});

// The same call without waiting: `done` gets the reply, or the error of a peer that is gone,
// refuses or does not answer within peerCallTimeoutMs, on the event loop; not once `context` is
// gone. Its answer, or its running out, tells the blocking calls whether the peer is silent.
void callAsync(const QString &service, const QString &path, const QString &iface,
               const QString &member, const QVariantList &arguments, QObject *context,
               std::function<void(const QDBusMessage &)> done);

bool succeeded(const QDBusMessage &reply);
// A failure that says nothing of the peer itself: no such name or object, or no answer in time.
bool notThere(const QDBusMessage &reply);
bool hasSignature(const QVariant &value, const char *signature);

QVariantMap getAll(const QString &service, const QString &path, const QString &iface,
                   bool *ok = nullptr);
QVariant get(const QString &service, const QString &path, const QString &iface,
             const QString &name);

// au, however it arrived (demarshalled lists stay QDBusArguments unless typed).
QList<uint> uintList(const QVariant &value);
QVariant uintArray(const QList<uint> &values);

// Receives one Telepathy signal and hands it to a function; destroyed with its owner, which ends
// the subscription.
class SignalRelay : public QObject
{
    Q_OBJECT
public:
    SignalRelay(QObject *owner, std::function<void(const QDBusMessage &)> handler)
        : QObject(owner)
        , m_handler(std::move(handler))
    {}
public Q_SLOTS:
    void relay(const QDBusMessage &message) { m_handler(message); }

private:
    std::function<void(const QDBusMessage &)> m_handler;
};

// Matches on the sender's name and the object path (an empty one: every path): several
// connections of one manager share one unique name.
void subscribe(QObject *owner, const QString &service, const QString &path, const QString &iface,
               const QString &name, std::function<void(const QDBusMessage &)> handler);

} // namespace QtTapioca::Internal
