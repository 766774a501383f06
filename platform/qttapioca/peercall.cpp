// SPDX-License-Identifier: LGPL-2.1-or-later
#include "peercall_p.h"
#include "telepathy.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QHash>

namespace QtTapioca::Internal {

namespace {
// Services that let a call run out of time and have answered none since, each with whether a
// blocking call's message is on its way to it, which can tell that it is back.
QHash<QString, bool> &silentServices()
{
    // Built on first use and shared by every call in the process. No lock guards it, so calls have
    // to come from one thread.
    static QHash<QString, bool> services;
    return services;
}

// A reply that is not an error gives a QDBusError of type NoError, so it counts as an answer here.
bool timedOut(const QDBusMessage &reply)
{
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::NoReply || type == QDBusError::Timeout;
}

// What an answer, or its running out, tells of the peer; `probe`: the answer to a blocking
// call's message sent on from a silent peer.
void heard(const QString &service, const QDBusMessage &reply, bool probe = false)
{
    QHash<QString, bool> &silent = silentServices();
    // An error reply other than a timeout is an answer too and ends the silence. An ordinary call
    // that runs out leaves an existing entry alone: were its flag reset from true to false, a
    // second probe could go out beside the first. Only the probe's own timeout clears the flag,
    // which lets the next blocking call send another.
    if (!timedOut(reply))
        silent.remove(service);
    else if (probe || !silent.contains(service))
        silent.insert(service, false);
}

QDBusPendingCallWatcher *send(const QDBusMessage &message, QObject *context, bool probe = false)
{
    // The watcher is a child of the context and goes with it. The outcome is then not recorded,
    // which is why a probe hangs on the application object.
    auto *watcher =
        new QDBusPendingCallWatcher(bus().asyncCall(message, peerCallTimeoutMs), context);
    // Connected before anything a caller adds, so the peer's state is up to date when the caller's
    // function runs. deleteLater() keeps the watcher alive for that function to read the reply.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, service = message.service(), probe] {
                         heard(service, watcher->reply(), probe);
                         watcher->deleteLater();
                     });
    return watcher;
}
} // namespace

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

QDBusMessage call(const QString &service, const QString &path, const QString &iface,
                  const QString &member, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, iface, member);
    message.setArguments(arguments);
    const auto silent = silentServices().find(service);
    if (silent != silentServices().end()) {
        // Sent all the same, without waiting, so that a peer that is back is seen to be; one
        // at a time. The application holds the few of them on their way.
        if (!*silent) {
            *silent = true;
            // Say a first call runs out after 3000 ms: the second sends its message and fails at
            // once, and a third fails without sending. Once the second's answer has come in
            // through the event loop, the next call blocks again.
            send(message, QCoreApplication::instance(), true);
        }
        // Made locally with the same error type as a real timeout, so notThere() treats both
        // alike.
        return message.createErrorReply(QDBusError::NoReply,
                                        service + QStringLiteral(" did not answer in time"));
    }
    // Block runs no event loop: signals that arrive meanwhile are delivered only after this
    // returns, which TextChannel::pendingMessages() counts on.
    const QDBusMessage reply = bus().call(message, QDBus::Block, peerCallTimeoutMs);
    heard(service, reply);
    return reply;
}

void callAsync(const QString &service, const QString &path, const QString &iface,
               const QString &member, const QVariantList &arguments, QObject *context,
               std::function<void(const QDBusMessage &)> done)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, iface, member);
    message.setArguments(arguments);
    // Sent even to a peer marked silent, since nothing waits here.
    QDBusPendingCallWatcher *watcher = send(message, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)] { done(watcher->reply()); });
}

bool notThere(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    switch (QDBusError(reply).type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
    case QDBusError::UnknownObject:
    case QDBusError::Disconnected:
    case QDBusError::InvalidService:
    case QDBusError::InvalidObjectPath:
        return true;
    default:
        // QDBusError has no type of its own for this error, so it is told by name.
        return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

bool succeeded(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool hasSignature(const QVariant &value, const char *signature)
{
    // Basic types arrive already decoded, hold no QDBusArgument and so never match; this is for
    // containers.
    return value.canConvert<QDBusArgument>()
           && value.value<QDBusArgument>().currentSignature() == QLatin1String(signature);
}

QVariantMap getAll(const QString &service, const QString &path, const QString &iface, bool *ok)
{
    const QDBusMessage reply =
        call(service, path, Telepathy::propertiesInterface, QStringLiteral("GetAll"), {iface});
    // The order matters: first() must not be reached on an empty list.
    const bool good = succeeded(reply) && !reply.arguments().isEmpty()
                      && hasSignature(reply.arguments().first(), "a{sv}");
    if (ok)
        *ok = good;
    return good ? qdbus_cast<QVariantMap>(reply.arguments().first()) : QVariantMap();
}

QVariant get(const QString &service, const QString &path, const QString &iface, const QString &name)
{
    const QDBusMessage reply =
        call(service, path, Telepathy::propertiesInterface, QStringLiteral("Get"), {iface, name});
    if (!succeeded(reply) || reply.arguments().isEmpty())
        return {};
    // An answer that is not a variant gives an invalid QVariant, just as a failure does.
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QList<uint> uintList(const QVariant &value)
{
    QList<uint> list;
    if (hasSignature(value, "au")) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            uint item = 0;
            argument >> item;
            list.append(item);
        }
        argument.endArray();
    } else if (value.canConvert<QList<uint>>()) {
        list = value.value<QList<uint>>();
    }
    // Empty for a value of another type as well as for an empty array.
    return list;
}

QVariant uintArray(const QList<uint> &values)
{
    QDBusArgument argument;
    // Naming the element type up front gives even an empty list the signature "au".
    argument.beginArray(QMetaType::fromType<uint>());
    for (uint value : values)
        argument << value;
    argument.endArray();
    return QVariant::fromValue(argument);
}

void subscribe(QObject *owner, const QString &service, const QString &path, const QString &iface,
               const QString &name, std::function<void(const QDBusMessage &)> handler)
{
    // The bus connects to a slot by name, so the function needs an object to carry it. Each call
    // adds a relay: subscribing twice runs the handler twice per signal.
    auto *relay = new SignalRelay(owner, std::move(handler));
    bus().connect(service, path, iface, name, relay, SLOT(relay(QDBusMessage)));
}

} // namespace QtTapioca::Internal
