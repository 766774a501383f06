// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus names, object paths and error names shared by every program.
#pragma once

#include <QString>

namespace Halvoro {

// Service names and object paths; composed names are built from their parts at start-up.
extern const QString busDomain;
extern const QString productName;
extern const QString daemonSuffix;
extern const QString logSuffix;
extern const QString busPrefix;
extern const QString daemonService;
extern const QString accountManagerPath;
extern const QString componentManagerPath;
extern const QString contactManagerPath;
extern const QString protocolManagerPath;
extern const QString logService;
extern const QString logPath;
extern const QString channelHandlerPath;

// Bus error names of the daemon, all below errorPrefix.
extern const QString errorPrefix;
extern const QString errorDataIncomplete;
extern const QString errorInvalidValue;
extern const QString errorNoSuchAccount;
extern const QString errorNotSupported;
extern const QString errorCmFailed;
extern const QString errorConnectionError;
extern const QString errorNoSuchConnection;
extern const QString errorInternalError;

} // namespace Halvoro
