// SPDX-License-Identifier: LGPL-2.1-or-later
// One run of channellog against the logger on the bus: the matching entries of the log as it is,
// then, with --follow, each new one as the logger announces it.
#pragma once

#include "batchreader.h"
#include "logeditnames.h"
#include "options.h"
#include "writers.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class DeNorvacetHalvoroLogInterface;
class WireBatch;

// Exit statuses of channellog.
enum Status {
    StatusSuccess = 0,
    StatusNoBus = 1,
    StatusBusError = 3,
    StatusUsage = 64,
    StatusOutputError = 74, // standard output could not be written (not a closed pipe)
};

class LogSession : public QObject
{
    Q_OBJECT
public:
    LogSession(const Options &options, const QDBusConnection &bus);
    ~LogSession() override;

    // Writes the matching entries. Returns the exit status, or nothing when the session goes on
    // following the log; it then ends the application's event loop with the status.
    std::optional<int> start();

private Q_SLOTS:
    void onNewEntry(uint position);
    void onLogCleared();
    void onLoggerStarted();
    void onOutputClosed();
    void onBusDisconnected();
    // Taken up at once, also while other work is in hand: positions held from before must be
    // read as the log now numbers them.
    void onPositionsChanged(const QDBusMessage &signal);

private:
    class InHand;

    // Reads positions [first, end) in batches and writes the matching entries, flushing after
    // each batch. Stops early where the log ends.
    bool writeRange(uint first, uint end);
    // The position where the last `count` matching entries below `end` begin.
    bool findLast(quint64 count, uint end, uint *start);
    bool readBatch(uint first, uint count, QList<Halvoro::LogEntry> *entries);
    bool readCount(uint *count);
    // Where `position`, numbered as after change `from`, is now.
    quint64 renumbered(quint64 position, quint64 from) const;
    // Reports a batch whose bytes did not make a list of entries; true for one read whole.
    bool batchRead(const WireBatch &batch);
    // Reports a batch that holds more entries than the `asked` of its request; false.
    bool tooManyEntries(uint asked);
    std::optional<int> listAndFollow();
    // Replies are waited for in the event loop (Halvoro::waitForReply), so that a bus that goes
    // away ends the wait; the announcements and the output's close that come meanwhile must not
    // cut into a batch being written. True when `work` is put off until the work in hand is
    // done, which then runs it, in the order things came.
    bool later(std::function<void()> work);
    void runPutOff();
    bool flush();
    // Reports the failure of a bus call and ends a following session.
    void busFailed(const QDBusError &error);
    void finish(int status);

    Options m_options;
    QDBusConnection m_bus;
    std::unique_ptr<DeNorvacetHalvoroLogInterface> m_log;
    BatchReader m_batches;
    QByteArray m_out;
    std::unique_ptr<EntryWriter> m_writer;
    uint m_next = 0;              // the first position not yet written (followed)
    int m_status = StatusSuccess; // set when the output ends or fails
    bool m_outputEnded = false;
    bool m_following = false;
    bool m_busy = false; // a listing, or the handling of an event, is in hand
    bool m_runningPutOff = false;
    std::deque<std::function<void()>> m_putOff;
    // Removals from the log seen while following: how many, and those a read in hand may still
    // have to number its positions by.
    quint64 m_changes = 0;
    bool m_reading = false;
    std::deque<std::pair<quint64, QList<Halvoro::PositionRange>>> m_changesWhileReading;
};
