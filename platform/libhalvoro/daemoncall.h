// The tool frame from the bus check to the reply: check the session bus, register the types, make
// the proxy for one daemon object, make one blocking call, and report a bus error.
#pragma once

#include "halvoronames.h"
#include "halvorotypes.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusReply>

namespace Halvoro {

// Runs `request(proxy)` on the daemon object at `path` and waits for its reply. On a bus error
// writes the report with `errorText` and returns ExitBusError; otherwise hands the reply value to
// `onReply` and returns its status. ExitNoBus, after the no-bus message, when there is no bus.
template <typename Proxy, typename T, typename Request, typename OnReply>
int callDaemon(const QString &path, Request request, const char *errorText, OnReply onReply)
{
    if (!sessionBusConnected())
        return ExitNoBus;
    registerTypes();
    Proxy proxy(daemonService, path, QDBusConnection::sessionBus(), QCoreApplication::instance());
    const QDBusReply<T> reply = request(proxy);
    if (!reply.isValid()) {
        reportBusError(errorText, reply.error());
        return ExitBusError;
    }
    return onReply(reply.value());
}

} // namespace Halvoro
