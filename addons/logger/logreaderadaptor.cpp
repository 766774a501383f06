// SPDX-License-Identifier: LGPL-2.1-or-later
#include "logreaderadaptor.h"

#include "log.h"

LogReaderAdaptor::LogReaderAdaptor(Log *log)
    : QDBusAbstractAdaptor(log)
    , m_log(log)
{
    Q_ASSERT(log);
    Halvoro::registerLogEntryList();
}

QList<Halvoro::LogEntry> LogReaderAdaptor::getEntries(uint first, uint count)
{
    // Positions past the end answer nothing rather than an error: a reader asks for the next
    // batch until one comes back short.
    const quint64 size = m_log->numberOfEntries();
    const quint64 end = qMin(size, quint64(first) + qMin(count, maxBatch));
    QList<Halvoro::LogEntry> entries;
    if (first >= end)
        return entries;
    entries.reserve(qsizetype(end - first));
    for (quint64 pos = first; pos < end; ++pos)
        entries.append(m_log->getEntry(uint(pos)));
    return entries;
}
