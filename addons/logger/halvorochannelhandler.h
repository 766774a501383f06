// The logger's channel handler: turns every channel the daemon hands over into a log entry and
// gives the entry to the log store when the channel closes. It only watches; every channel is
// left to other handlers.
#pragma once

#include "channelhandler.h"

class HalvoroChannelHandlerPrivate;
class Log;

class HalvoroChannelHandler : public Halvoro::ChannelHandler
{
    Q_OBJECT
public:
    // `log` receives the finished entries; it must outlive the handler.
    HalvoroChannelHandler(Log *log, QObject *parent);
    ~HalvoroChannelHandler() override;

    // Starts the channel's entry; always false.
    bool processChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming) override;

protected Q_SLOTS:
    void doChannelClosed();
    void doNewMember();

private:
    friend class HalvoroChannelHandlerPrivate;
    HalvoroChannelHandlerPrivate *d;
};
