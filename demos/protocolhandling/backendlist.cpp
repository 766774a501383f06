// SPDX-License-Identifier: LGPL-2.1-or-later
// backendlist: every connection manager that the daemon knows, one per line.
#include "protocoltool.h"

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    return listNames(std::mem_fn(&ProtocolManager::allConnectionManagers),
                     "DBus Error while listing Connection Managers:");
}
