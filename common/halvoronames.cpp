// SPDX-License-Identifier: LGPL-2.1-or-later
#include "halvoronames.h"

// One translation unit, so the definitions below are built in the order written: every composed
// name after the parts it is made of.
namespace Halvoro {

namespace {
// Builds the bus names, object paths and error names as constants during static initialisation, so
// that changing one part changes every name composed from it. Domain and product name make the
// prefix, the prefix and a suffix make a service name, and the daemon's service name heads the
// error names. The order between translation units is not fixed, so a static object elsewhere that
// reads these while it is being built may find them still empty.
QString joined(const QString &first, const QString &second)
{
    return first + QLatin1Char('.') + second;
}
} // namespace

const QString busDomain = QStringLiteral("de.norvacet");
const QString productName = QStringLiteral("Halvoro");
const QString daemonSuffix = QStringLiteral("Daemon");
const QString logSuffix = QStringLiteral("Log");
const QString busPrefix = joined(busDomain, productName);
const QString daemonService = joined(busPrefix, daemonSuffix);
const QString accountManagerPath = QStringLiteral("/AccountManager");
const QString componentManagerPath = QStringLiteral("/ComponentManager");
const QString contactManagerPath = QStringLiteral("/ContactManager");
const QString protocolManagerPath = QStringLiteral("/ProtocolManager");
const QString logService = joined(busPrefix, logSuffix);
const QString logPath = QStringLiteral("/Log");
const QString channelHandlerPath = QStringLiteral("/ChannelHandler");

// Ends in a dot, so each error adds only its last element, as in
// de.norvacet.Halvoro.Daemon.Error.no_such_account.
const QString errorPrefix = daemonService + QLatin1String(".Error.");
const QString errorDataIncomplete = errorPrefix + QLatin1String("data_incomplete");
const QString errorInvalidValue = errorPrefix + QLatin1String("invalid_value");
const QString errorNoSuchAccount = errorPrefix + QLatin1String("no_such_account");
const QString errorNotSupported = errorPrefix + QLatin1String("not_supported");
const QString errorCmFailed = errorPrefix + QLatin1String("CM_failed");
const QString errorConnectionError = errorPrefix + QLatin1String("connection_error");
const QString errorNoSuchConnection = errorPrefix + QLatin1String("no_such_connection");
const QString errorInternalError = errorPrefix + QLatin1String("internal_error");

} // namespace Halvoro
