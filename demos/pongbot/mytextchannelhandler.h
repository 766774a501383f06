// SPDX-License-Identifier: LGPL-2.1-or-later
// pongbot's channel handler: serves one text channel at a time, answering every "ping?" with
// "pong!" and acknowledging every message, each reply before its own message's acknowledgement.
#pragma once

#include "channelhandler.h"
#include "textchannel.h"

#include <QSet>

class MyTextChannelHandler : public Halvoro::ChannelHandler
{
    Q_OBJECT
public:
    explicit MyTextChannelHandler(QObject *parent);

    // Takes a text channel when idle; declines everything else, and everything while busy.
    bool processChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming) override;

public Q_SLOTS:
    // Answers and acknowledges a message that has arrived on the served channel.
    void onMessageReceived(const QtTapioca::TextChannel::Message &message);
    // The served channel has ended: idle again.
    void onCloseChannel();

private:
    // Answers and acknowledges everything pending on the served channel.
    void answerPending();
    // "pong!" for a "ping?" (an ordinary message), then the message's acknowledgement.
    void answer(const QtTapioca::TextChannel::Message &message);

    // Ids answered from the pending queue whose arrival signal has not come yet.
    QSet<uint> answeredFromQueue;
    // Both null while idle; neither is owned.
    QtTapioca::Connection *connection = nullptr;
    QtTapioca::TextChannel *textChannel = nullptr;
};
