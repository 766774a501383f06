// SPDX-License-Identifier: LGPL-2.1-or-later
// What the protocol tools share: the protocol manager's proxy, and for protocollist, backendlist
// and backendsof one call for a list of names, written one per line in the daemon's order.
#pragma once

#include "daemoncall.h"
#include "protocolmanagerproxy.h"

#include <functional>

using ProtocolManager = DeNorvacetHalvoroProtocolManagerInterface;

template <typename Request> int listNames(Request request, const char *errorText)
{
    return Halvoro::callDaemon<ProtocolManager, QStringList>(
        Halvoro::protocolManagerPath, request, errorText, [](const QStringList &names) {
            for (const QString &name : names)
                Halvoro::debug() << name;
            return Halvoro::ExitSuccess;
        });
}
