// SPDX-License-Identifier: LGPL-2.1-or-later
// preferredbackend <protocol>: the default connection manager of one protocol.
#include "protocoltool.h"

// Asks the daemon for one protocol's default through callDaemon and prints the name in the reply
// handler.
int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    // argc counts the program name, so 2 means exactly one protocol.
    if (argc != 2)
        return Halvoro::usage("preferredbackend <protocol>");
    const QString protocol = Halvoro::argument(argv[1]);

    return Halvoro::callDaemon<ProtocolManager, QString>(
        Halvoro::protocolManagerPath,
        [&](ProtocolManager &manager) {
            return manager.defaultConnectionManagerForProtocol(protocol);
        },
        "DBus Error while getting default Connection Manager:",
        [](const QString &manager) {
            // An empty name is printed like any other and also ends with ExitSuccess.
            Halvoro::debug() << manager;
            return Halvoro::ExitSuccess;
        });
}
