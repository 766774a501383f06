// SPDX-License-Identifier: LGPL-2.1-or-later
// profileadd <key>=<type>:<value> ...: registers an account with the settings given, each an
// integer (type i) or a string (type s), and prints the handle that the daemon gives it.
#include "accounttool.h"

namespace {
const char synopsis[] = "profileadd <key>=<type>:<value> ...";

// Names the argument by its position, not its text: the text may hold a password.
int badArgument(int position, const char *problem)
{
    const QByteArray text =
        QByteArray(synopsis) + " (argument " + QByteArray::number(position) + ": " + problem + ")";
    return Halvoro::usage(text.constData());
}

// Puts the setting of the key=t:value argument at `position` into `account`, replacing an earlier
// one of the same key. Returns ExitSuccess, or the status to end on after the argument's message.
int readSetting(int position, const QString &argument, QVariantMap &account)
{
    const QStringList keyValue = argument.split(QLatin1Char('='));
    if (keyValue.size() != 2)
        return badArgument(position, "not exactly one \"=\"");
    const QString &key = keyValue.at(0);
    const QString &typedValue = keyValue.at(1);
    if (key.isEmpty())
        return badArgument(position, "empty key");
    if (typedValue.size() < 2 || typedValue.at(1) != QLatin1Char(':'))
        return badArgument(position, "the value does not begin with <type>:");

    const QChar type = typedValue.at(0).toLower();
    const QString value = typedValue.mid(2);
    if (type == QLatin1Char('i')) {
        account.insert(key, value.toInt(nullptr, 10)); // text that does not convert gives 0
    } else if (type == QLatin1Char('s')) {
        account.insert(key, value);
    } else {
        Halvoro::debug() << "Unsupported Type" << type << "found.";
        return ExitUnsupportedType;
    }
    return Halvoro::ExitSuccess;
}
} // namespace

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return Halvoro::usage(synopsis);
    if (!Halvoro::sessionBusConnected())
        return Halvoro::ExitNoBus;
    Halvoro::registerTypes();

    // The whole command line is read before the proxy exists: a rejected argument sends nothing.
    QVariantMap account;
    for (int i = 1; i < argc; ++i) {
        if (const int status = readSetting(i, Halvoro::argument(argv[i]), account))
            return status;
    }

    return Halvoro::callDaemonObject<AccountManager, uint>(
        Halvoro::accountManagerPath,
        [&](AccountManager &manager) { return manager.addAccount(account); }, "DBus Error:",
        [](uint handle) {
            if (handle != 0)
                Halvoro::debug() << "Success: Account Handle is:" << handle;
            else
                Halvoro::debug() << "Error: Error code was:" << 0;
            return Halvoro::ExitSuccess;
        });
}
