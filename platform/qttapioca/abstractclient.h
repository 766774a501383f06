// SPDX-License-Identifier: LGPL-2.1-or-later
// Telepathy clients of a channel dispatcher (Mission Control): an observer is told of channels,
// a handler is given them. A program derives its client from AbstractObserver, AbstractHandler
// or both, says which channels it takes, and registers it with a ClientRegistrar, which owns the
// bus name and the Client object and turns each call of the dispatcher into the calls below.
#pragma once

#include "qttapiocaexport.h"

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace QtTapioca {

class Channel;
class Connection;

// One channel as the dispatcher described it: its object path and its immutable properties,
// fully qualified ("org.freedesktop.Telepathy.Channel.TargetID").
struct QTTAPIOCA_EXPORT ChannelDetails
{
    QString objectPath;
    QVariantMap properties;

    QString channelType() const;
    uint targetHandleType() const;
    QString targetId() const;
    // True when the user's side asked for the channel.
    bool requested() const;
};

// (oa{sv}) on the bus; the registrar registers the type with QtDBus, also as a list a(oa{sv}).
QTTAPIOCA_EXPORT QDBusArgument &operator<<(QDBusArgument &argument, const ChannelDetails &details);
QTTAPIOCA_EXPORT const QDBusArgument &operator>>(const QDBusArgument &argument,
                                                 ChannelDetails &details);

// One call of the dispatcher, checked: the account, the connection (its bus name worked out from
// its path), the channels on it, and the dispatcher's info map (observer_info or handler_info).
struct QTTAPIOCA_EXPORT DispatchDetails
{
    QString account;
    QString connectionService;
    QString connectionPath;
    QList<ChannelDetails> channels;
    QVariantMap info;

    // True when the dispatcher hands over channels that existed before the client appeared.
    bool recovering() const;
    // The protocol of the account, read from its path, which names manager, protocol and account
    // and writes a protocol's "-" as "_" ("local_xmpp": "local-xmpp"; protocol names have no "_");
    // empty for a path that is not an account's.
    QString accountProtocol() const;
};

// The part every client shares. A channel filter is one channel class: a map of fully qualified
// channel properties that a channel must all have ({ChannelType: Text, TargetHandleType: 1}).
class QTTAPIOCA_EXPORT AbstractClient
{
public:
    virtual ~AbstractClient();

protected:
    AbstractClient() = default;
};

class QTTAPIOCA_EXPORT AbstractObserver : public virtual AbstractClient
{
public:
    // The channel classes observed; fixed once the client is registered.
    virtual QList<QVariantMap> observerFilter() const = 0;
    // True: when the client appears, the dispatcher hands it the channels that already exist.
    virtual bool recover() const { return false; }

    // One dispatch, called after the dispatcher's call has been answered (the dispatcher holds
    // every handler back until each observer has answered). `channels` holds one object for each
    // of `details.channels`, in the same order; both it and `connection` are owned by the
    // registrar and stay valid until the channel's closed(), which comes also when the channel
    // has closed before it could be followed.
    virtual void observeChannels(const DispatchDetails &details, Connection *connection,
                                 const QList<Channel *> &channels) = 0;
    // A dispatch checked, told before the dispatcher's call is answered and before its channels
    // are read (observeChannels follows once they have been): what the client follows of these
    // channels as other objects is these channels, also if it ends in the meantime. Must answer
    // promptly: call no peer here.
    virtual void channelsAnnounced(const DispatchDetails &details) { Q_UNUSED(details) }
};

class QTTAPIOCA_EXPORT AbstractHandler : public virtual AbstractClient
{
public:
    virtual QList<QVariantMap> handlerFilter() const = 0;
    // True: the dispatcher hands matching channels over without asking an approver.
    virtual bool bypassApproval() const { return false; }
    // Handler capability tokens ("org.freedesktop.Telepathy.Channel.Type.Call1/audio").
    virtual QStringList capabilities() const { return {}; }

    // Decides, before the dispatcher's call is answered, whether the client takes the channels.
    // False refuses them with org.freedesktop.Telepathy.Error.NotAvailable, so that the dispatcher
    // hands them to another handler. Must answer promptly: call no peer here.
    virtual bool acceptChannels(const DispatchDetails &details) = 0;
    // The channels taken, called after the answer; ownership as for observeChannels. They are
    // listed in the handler's HandledChannels until they close.
    virtual void handleChannels(const DispatchDetails &details, Connection *connection,
                                const QList<Channel *> &channels) = 0;
};

} // namespace QtTapioca

Q_DECLARE_METATYPE(QtTapioca::ChannelDetails)
