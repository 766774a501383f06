// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "dbusproxyobject.h"
#include "qttapiocaexport.h"

#include <QList>
#include <QVariantMap>

#include <functional>
#include <utility>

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
    // Makes the channel at `objectPath` from its own properties, read with one call that does not
    // wait, and hands it to `ready` on the event loop (unless `context` is gone by then), with
    // whether the connection answered at all. A channel of this connection (an object below its
    // path) that has closed before it could be read is made from what is known of it, its path,
    // with no type and an empty target, and emits closed() once `ready` has run. Null: no such
    // channel, or its peer did not answer in time. Costs the same however many are open.
    void loadChannel(const QString &objectPath, QObject *context,
                     std::function<void(Channel *channel, bool reachable)> ready);
    // The channel at `objectPath` made from its immutable properties as a dispatcher or
    // NewChannels described it (ChannelType at least), without reading the list of open
    // channels; null without a ChannelType. Whether it is still open is asked without waiting: a
    // channel that has already closed by the time it is followed emits closed() once that has
    // been answered.
    Channel *channel(const QString &objectPath, const QVariantMap &immutableProperties);
    // The channels at these paths, each made from its immutable properties as a dispatcher
    // described it (what they leave out is read from the channel), without a call that waits:
    // handed to `ready` together, in the same order, on the event loop (unless `context` is gone
    // by then), once the connection has answered, or has had its bound, for each channel, its
    // protocol and the user's handle; protocol() and userContact() then ask nothing of a
    // connection that answered them. Null for a channel without a ChannelType. No channel of them
    // emits closed() before `ready` has run; one whose connection did not tell that it is open
    // emits it once `ready` has run.
    void loadChannels(const QList<std::pair<QString, QVariantMap>> &described, QObject *context,
                      std::function<void(const QList<Channel *> &channels)> ready);
    // The connection's protocol, asked once (then kept, a failure too); empty when it cannot
    // tell, or while loadChannel's question is on its way.
    QString protocol();
    // The user's own contact; null when the connection cannot tell. Its handle is kept once told.
    Contact *userContact();
    // The contact object for a contact handle of this connection (made once, then kept).
    Contact *contact(uint handle);

private:
    friend class CallChannel;
    friend class ContactGroup;
    friend class TextChannel;
    class Private;
    Private *d;
};

} // namespace QtTapioca
