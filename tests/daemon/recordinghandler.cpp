// SPDX-License-Identifier: LGPL-2.1-or-later
#include "recordinghandler.h"

// Keeps each offer in m_offers whatever the answer, so that a test can look afterwards for a
// channel by its path.
bool RecordingHandler::offeredChannel(const QString &channelPath) const
{
    for (const Offered &offer : m_offers)
        if (offer.channelPath == channelPath)
            return true;
    return false;
}

bool RecordingHandler::handleChannel(const QString &connectionService,
                                     const QDBusObjectPath &connectionPath,
                                     const QString &channelService,
                                     const QDBusObjectPath &channelPath, bool incoming)
{
    m_offers.append(
        {connectionService, connectionPath.path(), channelService, channelPath.path(), incoming});
    // With a delayed reply QtDBus drops the value returned below and sends nothing, which leaves
    // the caller waiting.
    if (m_answer == Silent)
        setDelayedReply(true); // and never answered
    return m_answer == Take;
}
