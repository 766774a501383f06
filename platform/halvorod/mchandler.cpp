// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mchandler.h"

#include "telepathy.h"
#include "toolframe.h"

// Claims text and call channels to single contacts that the user's side requested, and only holds
// them. The filter tells the dispatcher what to offer, acceptChannels checks the actual batch, and
// handleChannels merely logs it.
QList<QVariantMap> McHandler::handlerFilter() const
{
    QList<QVariantMap> filter;
    for (const QString &type : {Telepathy::textType, Telepathy::callType})
        filter.append({{Telepathy::channelTypeKey, type},
                       {Telepathy::targetHandleTypeKey, uint(Telepathy::HandleContact)},
                       {Telepathy::requestedKey, true}});
    return filter;
}

QStringList McHandler::capabilities() const
{
    return {Telepathy::callType + QStringLiteral("/audio")};
}

bool McHandler::acceptChannels(const QtTapioca::DispatchDetails &details)
{
    // The answer covers the whole batch, so a single unrequested channel refuses the others with
    // it.
    for (const QtTapioca::ChannelDetails &channel : details.channels)
        if (!channel.requested())
            return false;
    // An empty batch passes the loop untouched and is refused here.
    return !details.channels.isEmpty();
}

void McHandler::handleChannels(const QtTapioca::DispatchDetails &details, QtTapioca::Connection *,
                               const QList<QtTapioca::Channel *> &)
{
    // The registrar keeps the channels until they close; the tool that asked uses them.
    for (const QtTapioca::ChannelDetails &channel : details.channels)
        Halvoro::debug() << "Holding channel" << channel.objectPath << "for" << details.account;
}
