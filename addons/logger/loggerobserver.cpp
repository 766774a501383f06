// SPDX-License-Identifier: LGPL-2.1-or-later
#include "loggerobserver.h"

#include "halvorochannelhandler.h"
#include "telepathy.h"

// Tells the dispatcher which channels to show the logger and passes each one on to the channel
// handler. An announcement brings only the connection service and the object paths, an observation
// the channel objects themselves. The handler pointer is the one piece of state here.
const QString LoggerObserver::clientName = QStringLiteral("HalvoroLogger");

LoggerObserver::LoggerObserver(HalvoroChannelHandler *handler)
    : m_handler(handler)
{
    Q_ASSERT(handler);
}

QList<QVariantMap> LoggerObserver::observerFilter() const
{
    // Three channel types times two target handle types make six maps; a channel is shown when it
    // fits one map as a whole.
    QList<QVariantMap> filter;
    // StreamedMedia is the calls of managers older than Call1 (telepathy-haze's, for XMPP).
    for (const QString &type :
         {Telepathy::textType, Telepathy::callType, Telepathy::streamedMediaType}) {
        for (uint handleType : {1u, 2u})
            filter.append(
                {{Telepathy::channelTypeKey, type}, {Telepathy::targetHandleTypeKey, handleType}});
    }
    return filter;
}

void LoggerObserver::channelsAnnounced(const QtTapioca::DispatchDetails &details)
{
    for (const QtTapioca::ChannelDetails &channel : details.channels)
        m_handler->announceObserved(details.connectionService, channel.objectPath);
}

void LoggerObserver::observeChannels(const QtTapioca::DispatchDetails &details,
                                     QtTapioca::Connection *connection,
                                     const QList<QtTapioca::Channel *> &channels)
{
    const QString protocol = details.accountProtocol();
    // One index reads both lists, so details.channels must hold the same channels in the same
    // order.
    for (qsizetype i = 0; i < channels.size(); ++i)
        m_handler->observeChannel(connection, channels.at(i), !details.channels.at(i).requested(),
                                  protocol);
}
