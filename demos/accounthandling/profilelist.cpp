// SPDX-License-Identifier: LGPL-2.1-or-later
// profilelist: every account of the daemon with all its settings, accounts in the daemon's order,
// settings in key order.
#include "accounttool.h"

#include <functional>

namespace {
// Telepathy treats every parameter whose name contains "password" as secret, so such a value is
// never written: the line keeps the value's type and shows a mask in place of its text.
void writeSetting(const QString &key, const QVariant &value)
{
    if (!key.contains(QLatin1String("password"), Qt::CaseInsensitive)) {
        Halvoro::debug() << "    " << key << value;
        return;
    }
    const QByteArray masked = QByteArray("QVariant(") + value.typeName() + ", \"********\")";
    Halvoro::debug() << "    " << key << masked.constData();
}
} // namespace

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    return callAccountManager<QList<uint>>(
        std::mem_fn(&AccountManager::listAccounts), "DBus Error while getting account list:",
        [](const QList<uint> &handles, AccountManager &manager) {
            // The daemon lists unsigned handles; queryAccount takes them as int32.
            QDBusPendingReply<QVariantMap> pending;
            if (!handles.isEmpty())
                pending = manager.queryAccount(int(handles.first()));
            for (qsizetype i = 0; i < handles.size(); ++i) {
                const QDBusReply<QVariantMap> details = Halvoro::waitForReply(pending);
                if (!details.isValid()) {
                    Halvoro::reportBusError("DBus Error while querying account details:",
                                            details.error());
                    return int(ExitQueryFailed);
                }
                // The next account is asked for before this one is written, so that the daemon
                // answers while the tool writes; only now, so that no account after a failed
                // query is asked for.
                if (i + 1 < handles.size())
                    pending = manager.queryAccount(int(handles.at(i + 1)));
                Halvoro::debug() << "Accounthandle" << int(handles.at(i)) << ":";
                const QVariantMap settings = details.value();
                for (auto setting = settings.cbegin(); setting != settings.cend(); ++setting)
                    writeSetting(setting.key(), setting.value());
            }
            return int(Halvoro::ExitSuccess);
        });
}
