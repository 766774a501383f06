// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to QtTapioca: what a Connection keeps, shared with the classes that look up contacts.
#pragma once

#include "connection.h"

#include <QDBusMessage>
#include <QHash>
#include <QPointer>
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
        int unanswered = 0; // the channel's properties and the protocol
        QDBusMessage reply; // of the channel's GetAll
        bool ended = false; // Closed or ChannelClosed came first
    };
    enum class Asked { No, Pending, Done };

    Channel *channelFor(const QString &path, const QVariantMap &properties);
    // Calls `then` once GetProtocol has been answered (or has failed), asking it if need be.
    void whenProtocolAsked(std::function<void()> then);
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
    // The parent of the calls on their way: few children, so that letting one go is cheap,
    // unlike among the connection's many channels.
    QObject *calls;
    QString protocol;
    Asked protocolAsked = Asked::No;
    QList<std::function<void()>> protocolWaiters;
    // The connection has answered a call (or refused it itself): it is there.
    bool reachable = false;
    QHash<QString, std::shared_ptr<Load>> loading; // by object path
    // Reads of channels wait here while as many as the bus allows a client are on their way.
    QList<QString> queued;
    int reading = 0;
    QHash<QString, Channel *> open; // by object path
    QHash<uint, Contact *> known;
};

} // namespace QtTapioca
