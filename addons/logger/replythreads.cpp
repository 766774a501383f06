// SPDX-License-Identifier: LGPL-2.1-or-later
#include "replythreads.h"

#include <QMutexLocker>

// Keeps a count under a mutex so that replies in hand never outnumber the pool's threads; the
// destructor waits for it to reach zero.
ReplyThreads::ReplyThreads(int threads)
    : m_threads(threads)
{
    m_pool.setMaxThreadCount(threads);
}

ReplyThreads::~ReplyThreads()
{
    waitForSent();
}

bool ReplyThreads::send(const QDBusConnection &bus, const QDBusMessage &reply)
{
    {
        const QMutexLocker locker(&m_mutex);
        if (m_inHand == m_threads)
            return false;
        ++m_inHand;
    }
    m_pool.start([this, bus, reply] {
        bus.send(reply);
        // Counted down after the send, so waitForSent() cannot return with one unfinished.
        const QMutexLocker locker(&m_mutex);
        if (--m_inHand == 0)
            m_sent.wakeAll();
    });
    return true;
}

void ReplyThreads::waitForSent()
{
    QMutexLocker locker(&m_mutex);
    while (m_inHand > 0)
        m_sent.wait(&m_mutex);
}
