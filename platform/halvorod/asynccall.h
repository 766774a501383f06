// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a callback when an asynchronous bus call has finished. The watcher belongs to the
// application, not to the object that started the call, so the callback runs even when that object
// is gone by then: every caller waiting on a delayed reply is answered. A call still unfinished at
// the end goes with the application, and with it the call's hold on the bus connection.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

#include <utility>

template <typename Callback> void whenFinished(const QDBusPendingCall &call, Callback callback)
{
    auto *watcher = new QDBusPendingCallWatcher(call, QCoreApplication::instance());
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
