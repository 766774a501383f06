// SPDX-License-Identifier: LGPL-2.1-or-later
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

    // Starts the channel's entry and answers false; a channel already followed is answered
    // true and gets no second entry.
    bool processChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming) override;

    // Starts the entry of a channel that a channel dispatcher shows the logger (it is nobody's
    // to take here), with the protocol its account names; a call's entry ends when the call
    // ends, even while its channel stays open. A channel already followed, whoever handed it
    // over, gets no second entry: false then.
    bool observeChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming, const QString &protocol);

    // Hands the entries of channels still open to the log, ended now: at an orderly end a channel
    // in progress still belongs in the log. The destructor does it too.
    void finishOpenChannels();

protected Q_SLOTS:
    void doChannelClosed();
    void doNewMember();
    void doCallStateChanged(uint state);

private:
    friend class HalvoroChannelHandlerPrivate;
    HalvoroChannelHandlerPrivate *d;
};
