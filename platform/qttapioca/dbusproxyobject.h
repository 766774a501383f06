// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "qttapiocaexport.h"

#include <QObject>
#include <QString>

namespace QtTapioca {

// An object of a Telepathy peer: its bus service name and object path.
class QTTAPIOCA_EXPORT DBusProxyObject : public QObject
{
    Q_OBJECT
public:
    QString serviceName() const { return m_serviceName; }
    QString objectPath() const { return m_objectPath; }

protected:
    DBusProxyObject(const QString &serviceName, const QString &objectPath, QObject *parent);

private:
    QString m_serviceName;
    QString m_objectPath;
};

} // namespace QtTapioca
