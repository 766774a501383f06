// SPDX-License-Identifier: LGPL-2.1-or-later
// protocollist: the protocols that the daemon supports, one per line.
#include "protocoltool.h"

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    return listNames(std::mem_fn(&ProtocolManager::supportedProtocols),
                     "DBus Error while getting list of supported protocols:");
}
