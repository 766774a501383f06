// SPDX-License-Identifier: LGPL-2.1-or-later
// The batch reader of the log store: de.norvacet.Halvoro.LogReader beside de.norvacet.Halvoro.Log
// at /Log, so that a client reads thousands of entries in one round trip instead of one each.
#pragma once

#include "halvorotypes.h"

#include <QDBusAbstractAdaptor>
#include <QList>

class Log;

class LogReaderAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "de.norvacet.Halvoro.LogReader")
public:
    // The most entries one getEntries call answers.
    static constexpr uint maxBatch = 10000;

    explicit LogReaderAdaptor(Log *log);

public Q_SLOTS:
    // The entries from position `first` on, in order: at most `count` and at most maxBatch of
    // them, fewer where the log ends.
    QList<Halvoro::LogEntry> getEntries(uint first, uint count);

private:
    Log *m_log;
};
