// SPDX-License-Identifier: LGPL-2.1-or-later
// backendsof <protocol>: the connection managers that serve one protocol, one per line.
#include "protocoltool.h"

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return Halvoro::usage("backendsof <protocol>");
    const QString protocol = Halvoro::argument(argv[1]);

    return listNames(
        [&](ProtocolManager &manager) { return manager.connectionManagersForProtocol(protocol); },
        "DBus Error while list Connection Managers:");
}
