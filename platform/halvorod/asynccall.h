// Runs a callback when an asynchronous bus call has finished. The watcher has no parent, so the
// callback runs even when the object that started the call is gone by then: every caller waiting
// on a delayed reply is answered.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

#include <utility>

template <typename Callback> void whenFinished(const QDBusPendingCall &call, Callback callback)
{
    auto *watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [watcher, callback = std::move(callback)] {
                         watcher->deleteLater();
                         callback(*watcher);
                     });
}

// An asynchronous method call on the session bus.
inline QDBusPendingCall callAsync(const QString &service, const QString &path,
                                  const QString &interface, const QString &method,
                                  const QVariantList &arguments, int timeoutMs = -1)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().asyncCall(message, timeoutMs);
}
