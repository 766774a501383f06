// SPDX-License-Identifier: LGPL-2.1-or-later
// The base class of channel handlers. It puts the handler interface
// (de.norvacet.Halvoro.ChannelHandler) on every handler object, so that registering the object
// with QDBusConnection::ExportAdaptors alone makes it reachable; for each channel offered it builds
// the QtTapioca connection and channel, keeps owning them, and asks processChannel.
#pragma once

#include "halvoroexport.h"

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>

namespace QtTapioca {
class Channel;
class Connection;
} // namespace QtTapioca

namespace Halvoro {

class HALVORO_EXPORT ChannelHandler : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    explicit ChannelHandler(QObject *parent);
    ~ChannelHandler() override;

    // Called for every channel offered; both pointers are non-null, `incoming` is true when the
    // remote side opened the channel. True: the handler has taken the channel.
    virtual bool processChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                                bool incoming) = 0;

    // The bus method behind the adaptor, answered once the channel has been read (the return
    // value is not sent): processChannel's answer, or a bus error for a connection or channel
    // that does not exist. Offers are served side by side; a peer that does not answer holds up
    // only its own.
    bool handleChannel(const QString &connectionService, const QDBusObjectPath &connectionPath,
                       const QString &channelService, const QDBusObjectPath &channelPath,
                       bool incoming);

private:
    class Private;
    Private *d;
};

} // namespace Halvoro
