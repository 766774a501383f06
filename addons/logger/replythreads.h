// SPDX-License-Identifier: LGPL-2.1-or-later
// Replies sent from threads of their own. QDBusConnection::send() marshals a message in the
// thread that calls it, and a batch of 10,000 entries takes about as long to marshal as the
// client takes to read it: sent from here, the next batch is read out of the store meanwhile,
// and two batches are marshalled at once.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMutex>
#include <QThreadPool>
#include <QWaitCondition>

class ReplyThreads
{
public:
    explicit ReplyThreads(int threads);
    // Waits for the replies in hand.
    ~ReplyThreads();

    // Sends `reply` from a thread of the pool: false, and nothing sent, when every thread has a
    // reply in hand already.
    bool send(const QDBusConnection &bus, const QDBusMessage &reply);
    // Returns once every reply handed over has been sent.
    void waitForSent();

private:
    QThreadPool m_pool;
    QMutex m_mutex;
    QWaitCondition m_sent;
    int m_inHand = 0;
    const int m_threads;
};
