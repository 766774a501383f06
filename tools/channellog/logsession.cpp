// SPDX-License-Identifier: LGPL-2.1-or-later
#include "logsession.h"

#include "halvoronames.h"
#include "logproxy.h"
#include "terminaltext.h"
#include "toolframe.h"
#include "wirebatch.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The logger answers at most this many entries per call.
constexpr uint batchSize = 10000;
} // namespace

LogSession::LogSession(const Options &options, const QDBusConnection &bus)
    : m_options(options)
    , m_bus(bus)
    , m_log(std::make_unique<DeNorvacetHalvoroLogInterface>(Halvoro::logService, Halvoro::logPath,
                                                            bus))
{
    m_log->setTimeout(Halvoro::callTimeoutMs());
}

LogSession::~LogSession() = default;

std::optional<int> LogSession::start()
{
    m_busy = true;
    const std::optional<int> status = listAndFollow();
    m_busy = false;
    // What came during the listing is taken up once the event loop runs, as it would have been
    // had it waited in the queue.
    if (!m_putOff.empty())
        QMetaObject::invokeMethod(this, &LogSession::runPutOff, Qt::QueuedConnection);
    return status;
}

std::optional<int> LogSession::listAndFollow()
{
    if (m_options.follow) {
        // Listening starts before the log is read, so that no entry stored meanwhile is missed;
        // the announcements wait in the queue until the event loop runs.
        connect(m_log.get(), &DeNorvacetHalvoroLogInterface::newEntry, this,
                &LogSession::onNewEntry);
        connect(m_log.get(), &DeNorvacetHalvoroLogInterface::logCleared, this,
                &LogSession::onLogCleared);
        auto *watcher = new QDBusServiceWatcher(Halvoro::logService, m_bus,
                                                QDBusServiceWatcher::WatchForRegistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this,
                &LogSession::onLoggerStarted);
        m_bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                      QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"),
                      this, SLOT(onBusDisconnected()));
        qDBusRegisterMetaType<Halvoro::PositionRange>();
        qDBusRegisterMetaType<QList<Halvoro::PositionRange>>();
        m_bus.connect(
            Halvoro::logService, Halvoro::logPath, QLatin1String(Halvoro::logEditorInterface),
            QStringLiteral("positionsChanged"), this, SLOT(onPositionsChanged(QDBusMessage)));
    }

    // The first call starts the logger if it is not running.
    uint count = 0;
    if (!readCount(&count))
        return StatusBusError;
    m_writer = makeWriter(m_options, &m_out, count > 0 ? count - 1 : 0);
    m_writer->begin();

    uint first = 0;
    if (m_options.last && !findLast(*m_options.last, count, &first))
        return StatusBusError;
    if (!writeRange(first, count))
        return m_outputEnded ? m_status : StatusBusError;
    m_writer->end();
    if (!flush() || !m_options.follow)
        return m_status;

    // A closed pipe is seen at the next write; watching stdout finds it while nothing is written.
    // Only a pipe: the write end never becomes readable, so the watch wakes only when the reader
    // has gone (a terminal or a socket could have input waiting, and would wake it again and
    // again).
    struct stat info = {};
    if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)) {
        auto *notifier = new QSocketNotifier(STDOUT_FILENO, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &LogSession::onOutputClosed);
    }
    m_following = true;
    return std::nullopt;
}

bool LogSession::later(std::function<void()> work)
{
    // Behind what waits already, too, so that the order holds.
    if (!m_busy && m_putOff.empty())
        return false;
    m_putOff.push_back(std::move(work));
    return true;
}

void LogSession::runPutOff()
{
    // One loop runs them all: the work it runs ends by calling this again, and a recursion
    // per event put off could be thousands deep after a long listing.
    if (m_runningPutOff)
        return;
    m_runningPutOff = true;
    while (!m_putOff.empty() && !m_busy) {
        const std::function<void()> work = std::move(m_putOff.front());
        m_putOff.pop_front();
        work();
    }
    m_runningPutOff = false;
}

bool LogSession::readCount(uint *count)
{
    const QDBusReply<uint> reply = Halvoro::waitForReply(m_log->numberOfEntries());
    if (!reply.isValid()) {
        busFailed(reply.error());
        return false;
    }
    *count = reply.value();
    return true;
}

bool LogSession::readBatch(uint first, uint count, QList<Halvoro::LogEntry> *entries)
{
    const BatchReader::Reply reply = m_batches.wait(m_batches.ask(first, count));
    if (!reply.isValid()) {
        busFailed(reply.error());
        return false;
    }
    entries->clear();
    WireBatch batch(reply.message());
    Halvoro::LogEntry entry;
    while (batch.next(&entry)) {
        if (uint(entries->size()) == count)
            return tooManyEntries(count);
        entries->append(entry);
    }
    return batchRead(batch);
}

bool LogSession::tooManyEntries(uint asked)
{
    // The logger answers at most what was asked for: a reply with more is not its reply, and
    // nothing of it is written.
    busFailed(QDBusError(
        QDBusError::InvalidArgs,
        QStringLiteral("the logger's reply holds more entries than the %1 asked for").arg(asked)));
    return false;
}

bool LogSession::batchRead(const WireBatch &batch)
{
    if (batch.isValid())
        return true;
    busFailed(QDBusError(QDBusError::InvalidArgs,
                         QStringLiteral("the logger's reply does not hold a list of entries")));
    return false;
}

bool LogSession::findLast(quint64 count, uint end, uint *start)
{
    *start = end;
    quint64 found = 0;
    QList<Halvoro::LogEntry> entries;
    while (*start > 0 && found < count) {
        const uint first = *start > batchSize ? *start - batchSize : 0;
        if (!readBatch(first, *start - first, &entries))
            return false;
        // Read from its end, the batch gives the matches nearest the end first.
        for (qsizetype i = entries.size() - 1; i >= 0; --i) {
            if (m_options.matches(entries.at(i)) && ++found == count) {
                *start = first + uint(i);
                return true;
            }
        }
        *start = first;
    }
    return true;
}

bool LogSession::writeRange(uint first, uint end)
{
    // Two batches are asked for ahead of the one being written, so that the logger reads out the
    // next ones and the bus carries them while this one is written; what has come meanwhile is
    // read every thousand entries, so that the bus daemon, which stops sending when the socket
    // is full, goes on.
    //
    // While following, the log may be renumbered by a removal. Its announcement comes on the
    // bus connection of the log's signals, the batches on another: so after each batch one
    // call on the first connection tells whether an announcement came before the batch could
    // have been answered, in which case the batch is read again as the log now numbers it.
    struct Request
    {
        uint asked;
        BatchReader::Pending call;
        quint64 changes; // removals seen when it was asked for
    };
    std::deque<Request> pending;
    uint requested = first; // where the next request begins
    const auto askAhead = [&] {
        while (pending.size() < 2 && requested < end) {
            const uint asked = qMin(batchSize, end - requested);
            pending.push_back({asked, m_batches.ask(requested, asked), m_changes});
            requested += asked;
        }
    };
    m_reading = true;
    struct Done
    {
        LogSession *session;
        ~Done()
        {
            session->m_reading = false;
            session->m_changesWhileReading.clear();
        }
    } done{this};
    quint64 numbered = m_changes; // the removals that first, end and position are numbered after
    askAhead();
    uint position = first;
    while (!pending.empty()) {
        Request request = std::move(pending.front());
        pending.pop_front();
        const BatchReader::Reply reply = m_batches.wait(std::move(request.call));
        if (!reply.isValid()) {
            busFailed(reply.error());
            return false;
        }
        if (m_options.follow) {
            uint count;
            if (!readCount(&count))
                return false;
        }
        if (request.changes != m_changes) {
            position = uint(renumbered(position, numbered));
            end = uint(renumbered(end, numbered));
            numbered = m_changes;
            pending.clear();
            requested = position;
            askAhead();
            continue;
        }
        askAhead();
        // Each entry is written as it is read, without a list of the batch in between.
        WireBatch batch(reply.message());
        Halvoro::LogEntry entry;
        uint received = 0;
        const qsizetype unwritten = m_out.size();
        while (batch.next(&entry)) {
            if (received == request.asked) {
                m_out.truncate(unwritten);
                return tooManyEntries(request.asked);
            }
            if (received % 1000 == 999)
                m_batches.readWaiting();
            if (m_options.matches(entry))
                m_writer->entry(position, entry);
            ++position;
            ++received;
        }
        if (!batchRead(batch))
            return false;
        if (!flush())
            return false;
        // A shorter batch than asked for: the log was cleared meanwhile. The batches asked for
        // ahead began where this one should have ended: they are asked for again from here.
        if (received != request.asked) {
            pending.clear();
            requested = position;
            if (received == 0)
                break;
            askAhead();
        }
    }
    m_next = qMax(m_next, position);
    return true;
}

bool LogSession::flush()
{
    const char *data = m_out.constData();
    qsizetype left = m_out.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size_t(left));
        if (written >= 0) {
            data += written;
            left -= written;
            continue;
        }
        if (errno == EINTR)
            continue;
        // A reader that went away (| head) has had all it wanted: no error.
        m_outputEnded = true;
        if (errno != EPIPE) {
            printError(QStringLiteral("cannot write the output: %1")
                           .arg(QString::fromLocal8Bit(std::strerror(errno))));
            m_status = StatusOutputError;
        }
        m_out.clear();
        return false;
    }
    m_out.clear();
    return true;
}

void LogSession::busFailed(const QDBusError &error)
{
    printError(QStringLiteral("cannot read the log from %1: %2: %3")
                   .arg(Halvoro::logService, error.name(), error.message()));
    if (m_following)
        finish(StatusBusError);
}

void LogSession::finish(int status)
{
    m_following = false;
    QCoreApplication::exit(status);
}

// Each event handler below runs as work of its own: put off while other work is in hand, and
// running what was put off meanwhile when it is done.
class LogSession::InHand
{
public:
    explicit InHand(LogSession *session)
        : m_session(session)
    {
        m_session->m_busy = true;
    }
    ~InHand()
    {
        m_session->m_busy = false;
        m_session->runPutOff();
    }

private:
    LogSession *m_session;
};

void LogSession::onNewEntry(uint position)
{
    if (later([this, position] { onNewEntry(position); }))
        return;
    const InHand inHand(this);
    // Entries up to m_next were written with the log as it was, or after an earlier
    // announcement; a gap (an announcement lost while the logger restarted) is filled in.
    if (!m_following || position < m_next)
        return;
    if (!writeRange(m_next, position + 1))
        finish(m_outputEnded ? m_status : StatusBusError);
}

void LogSession::onLogCleared()
{
    if (later([this] { onLogCleared(); }))
        return;
    if (!m_following)
        return;
    m_next = 0;
    printError(QStringLiteral("the log was cleared; following it from its start"));
}

void LogSession::onLoggerStarted()
{
    if (later([this] { onLoggerStarted(); }))
        return;
    const InHand inHand(this);
    // A logger started anew loaded its file: entries that it could not write there are gone,
    // and positions from its count on are new.
    if (!m_following)
        return;
    uint count = 0;
    if (!readCount(&count))
        return;
    m_next = qMin(m_next, count);
    if (count > m_next)
        onNewEntry(count - 1);
}

quint64 LogSession::renumbered(quint64 position, quint64 from) const
{
    for (const auto &[serial, removed] : m_changesWhileReading) {
        if (serial > from)
            position = Halvoro::positionAfter(position, removed);
    }
    return position;
}

void LogSession::onPositionsChanged(const QDBusMessage &signal)
{
    const QList<QVariant> arguments = signal.arguments();
    if (arguments.size() != 1 || signal.signature() != QLatin1String("a(uu)"))
        return;
    const auto removed =
        qdbus_cast<QList<Halvoro::PositionRange>>(arguments.constFirst().value<QDBusArgument>());
    ++m_changes;
    if (m_reading)
        m_changesWhileReading.emplace_back(m_changes, removed);
    m_next = uint(Halvoro::positionAfter(m_next, removed));
}

void LogSession::onOutputClosed()
{
    if (later([this] { onOutputClosed(); }))
        return;
    pollfd out = {STDOUT_FILENO, 0, 0};
    if (::poll(&out, 1, 0) > 0 && (out.revents & (POLLERR | POLLHUP)))
        finish(StatusSuccess);
}

void LogSession::onBusDisconnected()
{
    if (later([this] { onBusDisconnected(); }))
        return;
    if (!m_following)
        return;
    printError(QStringLiteral("the session bus went away"));
    finish(StatusBusError);
}
