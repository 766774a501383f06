// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool frame from the bus check to the reply: check the session bus, register the types, make
// the proxy for one daemon object, make one call and wait for it, and report a bus error.
#pragma once

#include "halvoronames.h"
#include "halvorotypes.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusReply>

#include <type_traits>

namespace Halvoro {

// The frame from the proxy on, for a tool that has checked the bus and registered the types itself
// (profileadd reads its arguments in between). Runs `request(proxy)` on the daemon object at
// `path` and waits for its reply (also for the bus going away meanwhile). On a bus error writes the
// report with `errorText` and returns ExitBusError; otherwise returns the status of `onReply`,
// which gets the reply value (nothing for a call without one) and, if it takes it, the proxy for
// further calls on the same object.
template <typename Proxy, typename T, typename Request, typename OnReply>
int callDaemonObject(const QString &path, Request request, const char *errorText, OnReply onReply)
{
    Proxy proxy(daemonService, path, QDBusConnection::sessionBus(), QCoreApplication::instance());
    proxy.setTimeout(callTimeoutMs());
    const QDBusReply<T> reply = waitForReply(request(proxy));
    if (!reply.isValid()) {
        reportBusError(errorText, reply.error());
        return ExitBusError;
    }
    if constexpr (std::is_void_v<T>)
        return onReply();
    else if constexpr (std::is_invocable_v<OnReply, const T &, Proxy &>)
        return onReply(reply.value(), proxy);
    else
        return onReply(reply.value());
}

// The whole frame: ExitNoBus, after the no-bus message, when there is no bus; otherwise the types
// are registered and the call is made as by callDaemonObject.
template <typename Proxy, typename T, typename Request, typename OnReply>
int callDaemon(const QString &path, Request request, const char *errorText, OnReply onReply)
{
    if (!sessionBusConnected())
        return ExitNoBus;
    registerTypes();
    return callDaemonObject<Proxy, T>(path, request, errorText, onReply);
}

} // namespace Halvoro
