// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to QtTapioca: what a Connection keeps, shared with the classes that look up contacts.
#pragma once

#include "connection.h"

#include <QDBusMessage>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace QtTapioca {

class Q_DECL_HIDDEN Connection::Private
{
public:
    explicit Private(Connection *q)
        : q(q)
        , calls(new QObject(q))
    {}

    // A channel being read for loadChannel, and who waits for it.
    struct Load
    {
        struct Waiter
        {
            QPointer<QObject> context;
            std::function<void(Channel *, bool)> ready;
        };
        QList<Waiter> waiting;
        int unanswered = 0; // the channel's properties and the connection's own
        QDBusMessage reply; // of the channel's GetAll
        bool ended = false; // Closed or ChannelClosed came first
        // What a dispatcher told of the channel (its immutable properties), if it did: the
        // channel is made from them whatever the read gives.
        QVariantMap described;
    };
    enum class Asked { No, Pending, Done };

    // `readMissing`: properties that are not given (interfaces, target identifier) are asked of
    // the peer, waiting for it; else they are taken as empty.
    // `readCall`: a call's own properties are read at once, waiting; else the caller reads them.
    Channel *channelFor(const QString &path, const QVariantMap &properties, bool readMissing = true,
                        bool readCall = true);
    // Hands a load's channel to those who wait for it; a channel that has gone ends after that.
    void handOver(const std::shared_ptr<Load> &load, const QString &path, Channel *channel,
                  bool gone);
    // Lets the end of a held channel through once nothing holds it any more.
    void release(const QString &path);
    // Calls `then` once the connection's protocol and its own properties (the user's handle)
    // have been answered (or have failed), asking them once if need be.
    void whenConnectionRead(std::function<void()> then);
    void connectionAnswered();
    void load(const QString &path, const QVariantMap &described, QObject *context,
              std::function<void(Channel *, bool)> ready);
    void startLoad(const QString &path);
    void loadAnswered(const QString &path);
    // A channel that went before it could be read: its path, no known type, no target.
    Channel *goneChannel(const QString &path);
    QList<Contact *> contacts(const QList<uint> &handles);
    // Makes the contact of a handle whose identifier is already known, if it is new.
    void learn(uint handle, const QString &id);
    QString inspect(uint handleType, uint handle);
    void channelEnded(const QString &path);
    void allChannelsEnded();

    Connection *q;
    // Whom the connection's and its channels' signals are taken from: the unique name that owns
    // its bus name. Signals subscribed by a well-known name make Qt follow the name's owner, and a
    // stale owner change it applies after the name passed to a new owner drops every later signal.
    QString signalSender;
    // The parent of the calls on their way: few children, so that letting one go is cheap,
    // unlike among the connection's many channels.
    QObject *calls;
    QString protocol;
    Asked protocolAsked = Asked::No;   // GetProtocol, asked once: a failure stands too
    Asked connectionAsked = Asked::No; // GetProtocol and the connection's properties
    int connectionUnanswered = 0;
    QList<std::function<void()>> connectionWaiters;
    // The user's handle once the connection has told it (0: not known), kept up to date by its
    // signals.
    uint selfHandle = 0;
    // The connection has answered a call (or refused it itself): it is there.
    bool reachable = false;
    QHash<QString, std::shared_ptr<Load>> loading; // by object path
    // Reads of channels wait here while as many as the bus allows a client are on their way.
    QList<QString> queued;
    int reading = 0;
    QHash<QString, Channel *> open; // by object path
    // Channels whose end is held back while loadChannels gathers them, how many times each, and
    // those of them that have ended meanwhile.
    QHash<QString, int> holding;
    QSet<QString> endedWhileHeld;
    QHash<uint, Contact *> known;
};

} // namespace QtTapioca
