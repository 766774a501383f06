// SPDX-License-Identifier: LGPL-2.1-or-later
// statuschange <handle> <level> [<message>]: sets an account's presence, with a status message
// when one is given.
#include "accounttool.h"

// Both numbers are checked before callAccountManager runs, the handle first, so when both are bad
// only the handle is reported. After that, the code the daemon returns decides between success and
// ExitPresenceRefused.
int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4)
        return Halvoro::usage("statuschange <handle> <level> [<message>]");
    // Decoding depends on the locale that the application object set, so these reads must stay
    // after app.
    const QString handleText = Halvoro::argument(argv[1]);
    const QString levelText = Halvoro::argument(argv[2]);
    const QString message = argc == 4 ? Halvoro::argument(argv[3]) : QString();

    const uint handle = accountHandle(handleText);
    if (handle == 0)
        return ExitInvalidHandle;
    // Text that does not convert, such as "busy", gives 0 and so fails the range check below, just
    // as 7 does.
    const int level = levelText.toInt(nullptr, 10);
    if (level < 1 || level > 6) {
        Halvoro::debug() << "Invalid presence level given (must be a number between" << 1
                         << "(Offline) and" << 6 << "(Busy).";
        Halvoro::debug() << "see Presence header file for an enum of valid states.";
        return ExitInvalidLevel;
    }

    return callAccountManager<int>(
        [&](AccountManager &manager) {
            // An empty third argument counts as no message.
            return message.isEmpty() ? manager.statusChange(handle, level)
                                     : manager.statusChangeAndMessage(handle, level, message);
        },
        "DBus Error while setting presence:",
        [](int code) {
            // A call that went through on the bus can still be refused: -1 ends with status 12,
            // while 0 and above count as success.
            if (code >= 0)
                return int(Halvoro::ExitSuccess);
            Halvoro::debug() << "Failed to set presence: Returned code was" << code;
            return int(ExitPresenceRefused);
        });
}
