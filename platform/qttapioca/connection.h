// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "dbusproxyobject.h"
#include "qttapiocaexport.h"

#include <QList>
#include <QVariantMap>

namespace QtTapioca {

class Channel;
class Contact;

// A Telepathy connection (org.freedesktop.Telepathy.Connection) at a bus address.
class QTTAPIOCA_EXPORT Connection : public DBusProxyObject
{
    Q_OBJECT
public:
    Connection(const QString &serviceName, const QString &objectPath, QObject *parent = nullptr);
    ~Connection() override;

    // The open channels, in the connection's order; a TextChannel for each text channel, a
    // CallChannel for each Call1 channel.
    QList<Channel *> openChannels();
    // The channel at `objectPath` if the connection has it open, else null.
    Channel *channel(const QString &objectPath);
    // The channel at `objectPath` made from its immutable properties as a dispatcher or
    // NewChannels described it (ChannelType at least), without reading the list of open
    // channels; null without a ChannelType. A channel that has already closed by the time it is
    // followed emits closed() once the event loop turns.
    Channel *channel(const QString &objectPath, const QVariantMap &immutableProperties);
    QString protocol();
    // The user's own contact; null when the connection cannot tell.
    Contact *userContact();
    // The contact object for a contact handle of this connection (made once, then kept).
    Contact *contact(uint handle);

private:
    friend class CallChannel;
    friend class ContactGroup;
    class Private;
    Private *d;
};

} // namespace QtTapioca
