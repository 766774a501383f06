// SPDX-License-Identifier: LGPL-2.1-or-later
// Which entries of the log a removal takes: the filter of the editing interface, read from its
// bus form, and the positions it selects, found on the records as the file holds them.
#pragma once

#include "logeditnames.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "logfile.h"

struct LogFilter
{
    // As channellog's options of the same names select what it lists.
    QStringList contacts;
    QStringList protocols;
    std::optional<qint64> since; // start, inclusive
    std::optional<qint64> until; // start, inclusive
    bool incoming = false;
    bool outgoing = false;
    bool missed = false;
    QStringList callProtocols{QStringLiteral("sip")}; // the entries that can be missed
    std::optional<quint64> last;
    std::optional<uint> below; // only positions below this, as the log numbers them
    // Not on the bus: entries that ended before this time (keeping only recent days).
    std::optional<qint64> endedBefore;

    // Reads the bus form; on a key it does not know, or a value of the wrong type, the message
    // that names it.
    static std::optional<LogFilter> fromMap(const QVariantMap &map, QString *error);
};

// Whether a record is one the filter selects, the filter's last n aside (which only the whole log
// can tell). Read from several threads at once.
class LogMatcher
{
public:
    LogMatcher(const LogRecords &records, const LogFilter &filter);
    ~LogMatcher();
    bool operator()(const LogRecords::Fields &record) const;

private:
    class Contacts;
    const LogFilter &m_filter;
    std::vector<bool> m_protocolPasses;
    std::vector<bool> m_call;
    std::unique_ptr<Contacts> m_contacts;
    bool m_direction;
};

// Runs `work(begin, end)` for pieces of [0, size) on threads of their own, a few hundred thousand
// records or more each, and waits for them all.
void inPieces(qsizetype size, const std::function<void(qsizetype, qsizetype)> &work);

// The positions below `end` that the filter selects, ascending, as ranges.
QList<Halvoro::PositionRange> selectPositions(const LogRecords &records, qsizetype end,
                                              const LogFilter &filter);
// The positions as ranges.
QList<Halvoro::PositionRange> positionRanges(const std::vector<uint> &positions);
// How many positions the ranges hold.
quint64 positionCount(const QList<Halvoro::PositionRange> &ranges);
