// SPDX-License-Identifier: LGPL-2.1-or-later
#include "accountservice.h"

#include "halvoronames.h"

const QString AccountService::protocolKey = QStringLiteral("protocol");
const QString AccountService::managerKey = QStringLiteral("manager");

QString AccountService::noSuchAccount(int handle)
{
    return QStringLiteral("No account has handle %1.").arg(handle);
}

QDBusMessage AccountService::noSuchAccountReply(const QDBusMessage &call, int handle)
{
    return call.createErrorReply(Halvoro::errorNoSuchAccount, noSuchAccount(handle));
}

bool AccountService::refuseUnknown(uint handle)
{
    if (hasAccount(handle))
        return false;
    sendErrorReply(Halvoro::errorNoSuchAccount, noSuchAccount(int(handle)));
    return true;
}

Halvoro::ClientLimits::Work AccountService::admitQuery(int handle)
{
    Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return work;
    if (handle <= 0) {
        sendErrorReply(Halvoro::errorNoSuchAccount, noSuchAccount(handle));
        return {};
    }
    if (refuseUnknown(uint(handle)))
        return {};
    return work;
}
