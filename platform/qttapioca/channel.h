// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "dbusproxyobject.h"
#include "qttapiocaexport.h"

#include <QStringList>

namespace QtTapioca {

class ChannelTarget;
class Connection;
class ContactGroup;

// A Telepathy channel. closed() is emitted once, when the channel has ended.
class QTTAPIOCA_EXPORT Channel : public DBusProxyObject
{
    Q_OBJECT
public:
    ~Channel() override;

    Connection *connection() const;
    ChannelTarget *target() const;
    bool hasGroupSupport() const;
    // The members of a group channel; null without group support or when they cannot be read.
    ContactGroup *contactGroup();
    QString channelType() const;

Q_SIGNALS:
    void closed();

protected:
    friend class Connection;
    Channel(Connection *connection, const QString &objectPath, const QString &channelType,
            const QStringList &interfaces, ChannelTarget *target);

private:
    class Private;
    Private *d;
};

} // namespace QtTapioca
