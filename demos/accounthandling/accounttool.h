// SPDX-License-Identifier: LGPL-2.1-or-later
// What the account tools share: the account manager's proxy, their own exit statuses, and the
// account-handle argument of statuschange and profiledrop.
#pragma once

#include "accountmanagerproxy.h"
#include "daemoncall.h"

using AccountManager = DeNorvacetHalvoroAccountManagerInterface;

// Statuses beyond the shared ones; each belongs to the tools named.
enum AccountExitStatus {
    ExitUnsupportedType = 2,  // profileadd: a type character other than i or s
    ExitQueryFailed = 4,      // profilelist: queryAccount ended with a bus error
    ExitInvalidHandle = 10,   // statuschange, profiledrop
    ExitInvalidLevel = 11,    // statuschange
    ExitPresenceRefused = 12, // statuschange: the daemon answered with a negative code
};

template <typename T, typename Request, typename OnReply>
int callAccountManager(Request request, const char *errorText, OnReply onReply)
{
    return Halvoro::callDaemon<AccountManager, T>(Halvoro::accountManagerPath, request, errorText,
                                                  onReply);
}

// An account handle is a positive base-10 number; anything else (text that does not convert
// included) gives 0, after the message that the caller ends on with ExitInvalidHandle.
inline uint accountHandle(const QString &text)
{
    const int handle = text.toInt(nullptr, 10);
    if (handle > 0)
        return uint(handle);
    Halvoro::printfLine("Invalid account handle given (not a number?).");
    return 0;
}
