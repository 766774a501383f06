// SPDX-License-Identifier: LGPL-2.1-or-later
#include "channeltarget.h"
#include "handle.h"

namespace QtTapioca {

// Keeps a target's connection and identifier, and owns the Handle it builds from type and id until
// the destructor frees it.
ChannelTarget::ChannelTarget(Connection *connection, uint handleType, uint handleId,
                             const QString &uri, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_handle(new Handle(handleType, handleId))
    , m_uri(uri)
{}

ChannelTarget::~ChannelTarget()
{
    delete m_handle;
}

} // namespace QtTapioca
