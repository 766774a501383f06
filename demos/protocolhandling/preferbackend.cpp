// SPDX-License-Identifier: LGPL-2.1-or-later
// preferbackend <protocol> <connection manager>: makes a connection manager the protocol's default.
#include "protocoltool.h"

// Passes its two arguments to the daemon in one callDaemon request and prints the boolean that
// comes back.
int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return Halvoro::usage("preferbackend <protocol> <connection-manager>");
    const QString protocol = Halvoro::argument(argv[1]);
    const QString manager = Halvoro::argument(argv[2]);

    return Halvoro::callDaemon<ProtocolManager, bool>(
        Halvoro::protocolManagerPath,
        [&](ProtocolManager &proxy) {
            return proxy.setDefaultConnectionManagerForProtocol(protocol, manager);
        },
        "DBus Error while setting default Connection Manager:",
        [](bool accepted) {
            // The exit status only says that the daemon answered: false is printed just like true
            // and also ends with ExitSuccess.
            Halvoro::debug() << accepted;
            return Halvoro::ExitSuccess;
        });
}
