// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus names, object paths and error names shared by every program.
#pragma once

#include "halvoroexport.h"

#include <QString>

namespace Halvoro {

// Service names and object paths; composed names are built from their parts at start-up.
extern HALVORO_EXPORT const QString busDomain;
extern HALVORO_EXPORT const QString productName;
extern HALVORO_EXPORT const QString daemonSuffix;
extern HALVORO_EXPORT const QString logSuffix;
extern HALVORO_EXPORT const QString busPrefix;
extern HALVORO_EXPORT const QString daemonService;
extern HALVORO_EXPORT const QString accountManagerPath;
extern HALVORO_EXPORT const QString componentManagerPath;
extern HALVORO_EXPORT const QString contactManagerPath;
extern HALVORO_EXPORT const QString protocolManagerPath;
extern HALVORO_EXPORT const QString logService;
extern HALVORO_EXPORT const QString logPath;
extern HALVORO_EXPORT const QString channelHandlerPath;

// Bus error names of the daemon, all below errorPrefix.
extern HALVORO_EXPORT const QString errorPrefix;
extern HALVORO_EXPORT const QString errorDataIncomplete;
extern HALVORO_EXPORT const QString errorInvalidValue;
extern HALVORO_EXPORT const QString errorNoSuchAccount;
extern HALVORO_EXPORT const QString errorNotSupported;
extern HALVORO_EXPORT const QString errorCmFailed;
extern HALVORO_EXPORT const QString errorConnectionError;
extern HALVORO_EXPORT const QString errorNoSuchConnection;
extern HALVORO_EXPORT const QString errorInternalError;

} // namespace Halvoro
