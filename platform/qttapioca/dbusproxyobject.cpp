// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbusproxyobject.h"

namespace QtTapioca {

// Stores the address, which has no setter, and makes no bus call.
DBusProxyObject::DBusProxyObject(const QString &serviceName, const QString &objectPath,
                                 QObject *parent)
    : QObject(parent)
    , m_serviceName(serviceName)
    , m_objectPath(objectPath)
{}

} // namespace QtTapioca
