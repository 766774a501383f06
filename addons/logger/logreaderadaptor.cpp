// SPDX-License-Identifier: LGPL-2.1-or-later
#include "logreaderadaptor.h"

#include "clientlimits.h"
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
    // A batch is up to a megabyte on the bus: a client that does not read them is refused more.
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*m_log);
    if (!work)
        return {};
    // Positions past the end answer nothing rather than an error: a reader asks for the next
    // batch until one comes back short.
    const quint64 size = m_log->size();
    const quint64 end = qMin(size, quint64(first) + qMin(count, maxBatch));
    QList<Halvoro::LogEntry> entries;
    qint64 bytes = Log::replyBytes;
    if (first < end) {
        entries.reserve(qsizetype(end - first));
        for (quint64 pos = first; pos < end; ++pos) {
            entries.append(m_log->entryAt(uint(pos)));
            bytes += Log::busBytes(entries.constLast());
        }
    }
    Halvoro::ClientLimits::replied(*m_log, bytes);
    return entries;
}
