// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger as a Telepathy observer of a channel dispatcher (Mission Control on a Telepathy
// desktop): every text and call channel, to one contact or to a room, goes to the logger's
// channel handler as one entry, beside the channels the daemon hands over.
#pragma once

#include "abstractclient.h"

class HalvoroChannelHandler;

class LoggerObserver : public QtTapioca::AbstractObserver
{
public:
    // The client name, below org.freedesktop.Telepathy.Client.
    static const QString clientName;

    // `handler` records the entries; it must outlive the observer.
    explicit LoggerObserver(HalvoroChannelHandler *handler);

    QList<QVariantMap> observerFilter() const override;
    // Channels that exist when the logger starts are logged from then on.
    bool recover() const override { return true; }
    void channelsAnnounced(const QtTapioca::DispatchDetails &details) override;
    void observeChannels(const QtTapioca::DispatchDetails &details,
                         QtTapioca::Connection *connection,
                         const QList<QtTapioca::Channel *> &channels) override;

private:
    HalvoroChannelHandler *m_handler;
};
