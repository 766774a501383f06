// SPDX-License-Identifier: LGPL-2.1-or-later
// Hands every new channel to the logger and offers it to the handlers configured for its kind.
#pragma once

#include "accountconnection.h"

#include <QList>
#include <QSet>
#include <QString>

class ChannelDispatcher
{
public:
    struct Handler
    {
        QString service;
        QString path;
    };

    // How long a handler may take to answer before the next one is asked.
    static constexpr int handlerTimeoutMs = 10000;

    // The handlers for "text" or "call" channels, in the order they are asked, from the handlers
    // file; without the file, pongbot for text and none for calls.
    static QList<Handler> handlersFor(const QString &kind);
    static QString handlersPath();

    // Gives a conversation (a text channel, a call, or a channel of a kind the handlers file names)
    // to the logger and, unless suppressHandler, to the first handler for its kind that takes it;
    // any other channel to nobody. Services in `servedElsewhere` get their channels by another
    // way and are left out. Returns at once; the answers are awaited in the event loop.
    static void dispatch(const QString &connectionService, const QDBusObjectPath &connectionPath,
                         const ChannelDetails &channel, bool suppressHandler,
                         const QSet<QString> &servedElsewhere = {});
};
