// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "qttapiocaexport.h"

#include <QObject>
#include <QString>

namespace QtTapioca {

class Connection;
class Handle;

// What a channel is with: a contact or a room, on one connection.
class QTTAPIOCA_EXPORT ChannelTarget : public QObject
{
    Q_OBJECT
public:
    ChannelTarget(Connection *connection, uint handleType, uint handleId, const QString &uri,
                  QObject *parent);
    ~ChannelTarget() override;
    Handle *handle() const { return m_handle; }
    // The identifier as the connection names it ("alice", "#room"), nothing added.
    QString uri() const { return m_uri; }
    Connection *targetConnection() const { return m_connection; }

private:
    Connection *m_connection;
    Handle *m_handle;
    QString m_uri;
};

} // namespace QtTapioca
