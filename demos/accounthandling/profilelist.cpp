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
    QCoreApplication app(argc, argv);
    return callAccountManager<QList<uint>>(
        std::mem_fn(&AccountManager::listAccounts), "DBus Error while getting account list:",
        [](const QList<uint> &handles, AccountManager &manager) {
            for (const uint listed : handles) {
                // The daemon lists unsigned handles; queryAccount takes them as int32.
                const int handle = int(listed);
                const QDBusReply<QVariantMap> details = manager.queryAccount(handle);
                if (!details.isValid()) {
                    Halvoro::reportBusError("DBus Error while querying account details:",
                                            details.error());
                    return int(ExitQueryFailed);
                }
                Halvoro::debug() << "Accounthandle" << handle << ":";
                const QVariantMap settings = details.value();
                for (auto setting = settings.cbegin(); setting != settings.cend(); ++setting)
                    writeSetting(setting.key(), setting.value());
            }
            return int(Halvoro::ExitSuccess);
        });
}
