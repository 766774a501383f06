// SPDX-License-Identifier: LGPL-2.1-or-later
// profiledrop <handle>: removes one account from the daemon.
#include "accounttool.h"

// The argument count and the handle are checked before callAccountManager runs, so a bad command
// line ends with its own status and sends nothing.
int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return Halvoro::usage("profiledrop <handle>");
    const uint handle = accountHandle(Halvoro::argument(argv[1]));
    // accountHandle gives 0 for "abc", "0" and "-3" alike, with its message already written.
    if (handle == 0)
        return ExitInvalidHandle;

    return callAccountManager<void>(
        [&](AccountManager &manager) { return manager.profileDrop(handle); },
        "DBus Error while removing an account:", [] { return Halvoro::ExitSuccess; });
}
