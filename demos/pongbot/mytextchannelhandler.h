// pongbot's channel handler: serves one text channel at a time, answering every pending "ping?"
// with "pong!" and acknowledging every pending message.
#pragma once

#include "channelhandler.h"

namespace QtTapioca {
class TextChannel;
}

class MyTextChannelHandler : public Halvoro::ChannelHandler
{
    Q_OBJECT
public:
    explicit MyTextChannelHandler(QObject *parent);

    // Takes a text channel when idle; declines everything else, and everything while busy.
    bool processChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming) override;

public Q_SLOTS:
    // Answers and acknowledges everything pending on the served channel.
    void onMessageReceived();
    // The served channel has ended: idle again.
    void onCloseChannel();

private:
    // Both null while idle; neither is owned.
    QtTapioca::Connection *connection = nullptr;
    QtTapioca::TextChannel *textChannel = nullptr;
};
