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
    // true and gets no second entry, and so is one that a channel dispatcher has announced (its
    // entry is then this channel's).
    bool processChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming) override;

    // Begins the entry of a channel from what its objects tell and follows the channel until it
    // closes, when the entry goes to the log; every channel logged comes through here, whoever
    // hands it over. `protocol` is the protocol as the caller knows it (from an account's path),
    // taken when the connection cannot tell its own. False: the channel is followed already, also
    // as another object of the same channel (the daemon's and a channel dispatcher's).
    bool follow(QtTapioca::Connection *connection, QtTapioca::Channel *channel, bool incoming,
                const QString &protocol = QString());
    // follow() for a channel that a channel dispatcher shows the logger: a call's entry also ends
    // when the call ends, even while its channel stays open.
    bool observeChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming, const QString &protocol);
    // A channel dispatcher is about to show the logger this channel (observeChannel follows once
    // it has been read): if it is followed now, or the daemon offers it before the dispatcher's
    // copy comes, what the dispatcher shows is the same channel, and gets no entry of its own
    // even if the channel ends in the meantime.
    void announceObserved(const QString &serviceName, const QString &objectPath);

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
