// SPDX-License-Identifier: LGPL-2.1-or-later
#include "accountservice.h"

#include "accountconnection.h"
#include "halvoronames.h"
#include "statefiles.h"

// Builds the refusals and replies that the account and contact services share. A query passes the
// client limits first and the handle check second; once either has sent an error, the caller has
// nothing left to do but return. A request for a channel starts from the contacts file, which
// turns a contact id and a protocol into an address, and its result goes back as a ChannelInfo
// filled from the channel's own properties.
const QString AccountService::protocolKey = QStringLiteral("protocol");
const QString AccountService::managerKey = QStringLiteral("manager");

QString AccountService::noSuchAccount(int handle)
{
    return QStringLiteral("No account has handle %1.").arg(handle);
}

// Only builds the error from the call's message and leaves the sending to the caller, so it also
// serves a call that is answered later, outside its D-Bus context.
QDBusMessage AccountService::noSuchAccountReply(const QDBusMessage &call, int handle)
{
    return call.createErrorReply(Halvoro::errorNoSuchAccount, noSuchAccount(handle));
}

bool AccountService::refuseUnknown(uint handle)
{
    if (hasAccount(handle))
        return false;
    // sendErrorReply also marks the reply as delayed, so whatever the calling method returns
    // afterwards is not sent as a second answer.
    sendErrorReply(Halvoro::errorNoSuchAccount, noSuchAccount(int(handle)));
    return true;
}

Halvoro::ClientLimits::Work AccountService::admitQuery(int handle)
{
    Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return work;
    // Checked while the handle is still signed: -1 cast to uint would be looked up as 4294967295.
    if (handle <= 0) {
        sendErrorReply(Halvoro::errorNoSuchAccount, noSuchAccount(handle));
        return {};
    }
    if (refuseUnknown(uint(handle)))
        return {};
    return work;
}

Halvoro::ChannelInfo ContactService::noConnection()
{
    Halvoro::ChannelInfo info;
    info.connectionPath = QDBusObjectPath(QStringLiteral("/"));
    info.channelPath = QDBusObjectPath(QStringLiteral("/"));
    return info;
}

Halvoro::ChannelInfo ContactService::channelReply(const QString &service,
                                                  const QDBusObjectPath &path,
                                                  const ChannelDetails &channel, int channelType)
{
    Halvoro::ChannelInfo info;
    info.connectionService = service;
    info.connectionPath = path;
    info.channelService = service;
    info.channelPath = channel.path;
    info.channelType = channelType;
    // A property that is missing from the channel reads as 0 here and in the next line.
    info.targetHandleType = channel.properties.value(Telepathy::targetHandleTypeKey).toUInt();
    info.targetHandleId = channel.properties.value(Telepathy::targetHandleKey).toUInt();
    return info;
}

QString ContactService::contactsPath()
{
    return StateFiles::configPath(QStringLiteral("contacts"));
}

// Each line of the contacts file: <contact id> <protocol> <address>.
QString ContactService::addressOf(uint contactId, const QString &protocol)
{
    for (const QStringList &fields : StateFiles::readFields(contactsPath())) {
        bool ok = false;
        // toUInt gives 0 for text that is no number, so without `ok` such a line would match
        // contact 0. The first line that matches wins.
        if (fields.size() == 3 && fields.at(0).toUInt(&ok) == contactId && ok
            && fields.at(1) == protocol)
            return fields.at(2);
    }
    return {};
}

void ContactService::refuseUnknownAccount(uint accountHandle)
{
    sendErrorReply(Halvoro::errorNoSuchAccount,
                   QStringLiteral("No account has handle %1.").arg(accountHandle));
}

std::optional<QVariantMap> ContactService::channelRequest(uint contactId, const QString &protocol,
                                                          int channelType, QString *address)
{
    // Comes before the lookup, so a refused type leaves `address` untouched.
    if (channelType != TextChannel && channelType != CallChannel) {
        sendErrorReply(
            Halvoro::errorInvalidValue,
            QStringLiteral("Channel type %1 is neither 0 (text) nor 1 (call).").arg(channelType));
        return std::nullopt;
    }
    *address = addressOf(contactId, protocol);
    if (address->isEmpty()) {
        sendErrorReply(Halvoro::errorInvalidValue,
                       QStringLiteral("Contact %1 has no address on protocol %2.")
                           .arg(contactId)
                           .arg(protocol));
        return std::nullopt;
    }
    // The target is named by its address, not by a numeric handle, so no handle has to be known
    // beforehand.
    QVariantMap request{{Telepathy::targetHandleTypeKey, uint(Telepathy::HandleContact)},
                        {Telepathy::targetIdKey, *address}};
    if (channelType == TextChannel) {
        request.insert(Telepathy::channelTypeKey, Telepathy::textType);
    } else {
        request.insert(Telepathy::channelTypeKey, Telepathy::callType);
        request.insert(Telepathy::initialAudioKey, true);
    }
    return request;
}
