// SPDX-License-Identifier: LGPL-2.1-or-later
#include "log.h"

#include "clientlimits.h"
#include "halvoronames.h"
#include "logadaptor.h"
#include "logfile.h"
#include "logselection.h"
#include "regularfile.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
const char channelLogFile[] = "~/.Halvoro/channel.log";

// How often lines that could not be written are tried again.
const int retryIntervalMs = 1000;

// The log path is opened without following a link and must be a regular file: a link could make
// the logger write or empty whatever file it names, and a FIFO or a device would hang the load.
const int openFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

QString notRegular()
{
    return QStringLiteral("not a regular file");
}

// What opening a link (ELOOP with O_NOFOLLOW), a folder or a FIFO without a reader fails with.
QString reasonText(int error)
{
    if (error == ELOOP || error == EISDIR || error == ENXIO)
        return notRegular();
    return QString::fromLocal8Bit(std::strerror(error));
}

int openFile(const QByteArray &name, int flags)
{
    int fd;
    do
        fd = ::open(name.constData(), flags | openFlags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the log file when it is a regular file: looked at first, so that nothing else there (a
// FIFO, a device) is opened at all, then opened without blocking or following a link, and checked
// to be a regular file still; on failure -1 with errno set.
int openRegular(const QByteArray &name, int flags, struct stat *status)
{
    struct stat seen;
    const bool looked = ::lstat(name.constData(), &seen) == 0;
    if (looked && !S_ISREG(seen.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    const int fd = openFile(name, flags);
    if (fd < 0)
        return -1;
    if (::fstat(fd, status) == 0 && S_ISREG(status->st_mode)
        && (!looked || (status->st_dev == seen.st_dev && status->st_ino == seen.st_ino)))
        return fd;
    ::close(fd);
    errno = ELOOP;
    return -1;
}

bool allZero(const char *data, qsizetype size)
{
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size_t(size - 1)) == 0);
}

// Copies the bytes of `in` from `from` up to `end` to `out`, at the same distance from `done` as
// from `from`; holes of the file and blocks of zeros stay holes, so that a copy of a region of
// NUL bytes takes no room. False with errno set.
bool copyRange(int in, off_t from, off_t end, int out, off_t done)
{
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    off_t at = from;
    while (at < end) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // a hole up to the end
        if (data < 0)
            data = at; // the file system cannot tell: read it all
        if (data >= end)
            break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end)
            hole = end;
        for (off_t p = data; p < hole;) {
            const ssize_t count =
                ::pread(in, buffer.data(), size_t(qMin<off_t>(buffer.size(), hole - p)), p);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return false;
            if (count == 0)
                return true; // the file ended sooner: what is there is copied
            ssize_t written = allZero(buffer.constData(), count) ? count : 0;
            while (written < count) {
                const ssize_t n = ::pwrite(out, buffer.constData() + written,
                                           size_t(count - written), done + (p - from) + written);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    if (n == 0)
                        errno = EIO;
                    return false;
                }
                written += n;
            }
            p += count;
        }
        at = hole;
    }
    return true;
}

int syncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = ::fsync(fd);
    ::close(fd);
    return result;
}

// The file a removal writes the kept entries into, beside the log, before it takes the log's
// place. One left behind (a logger killed meanwhile) holds nothing the log does not, and goes at
// the next start.
QString rewriteFilePath(const QString &logPath)
{
    return logPath + QStringLiteral(".rewrite");
}

bool writeAll(int fd, const char *data, qsizetype size, QString *reason)
{
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size_t(size));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            *reason = reasonText(count < 0 ? errno : EIO);
            return false;
        }
        data += count;
        size -= count;
    }
    return true;
}

bool syncFile(int fd, QString *reason)
{
    if (::fsync(fd) == 0)
        return true;
    *reason = reasonText(errno);
    return false;
}

// A removal's new file: written from the records on the removal's threads, finished
// and put in place on the store's. Taken back (closed and deleted) unless it was put in place.
struct Rewrite
{
    Rewrite() = default;
    Rewrite(const Rewrite &) = delete;
    Rewrite &operator=(const Rewrite &) = delete;
    ~Rewrite()
    {
        if (fd >= 0)
            ::close(fd);
        if (!name.isEmpty() && !placed)
            ::unlink(name.constData());
    }

    // Creates the file beside the log, with the log's mode.
    bool create(const QString &logPath)
    {
        const QByteArray logName = QFile::encodeName(logPath);
        struct stat status;
        mode_t mode = 0600;
        if (::lstat(logName.constData(), &status) == 0) {
            if (!S_ISREG(status.st_mode)) {
                error = notRegular();
                return false;
            }
            mode = status.st_mode & 07777;
        } else if (errno == ENOENT) {
            const QByteArray folder = QFile::encodeName(QFileInfo(logPath).path());
            if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
                error = reasonText(errno);
                return false;
            }
        }
        const QByteArray wanted = QFile::encodeName(rewriteFilePath(logPath));
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        fd = ::open(wanted.constData(), flags, 0600);
        if (fd < 0 && errno == EEXIST && ::unlink(wanted.constData()) == 0)
            fd = ::open(wanted.constData(), flags, 0600);
        if (fd < 0) {
            error = reasonText(errno);
            return false;
        }
        name = wanted;
        if (::fchmod(fd, mode) != 0) {
            error = reasonText(errno);
            return false;
        }
        return true;
    }

    QList<Halvoro::PositionRange> removed;
    quint64 matched = 0;
    qsizetype before = 0; // the records it was made from
    int fd = -1;
    QByteArray name;
    bool placed = false;
    QString error;
};

// Writes the records of `from` below `end` that the removal leaves, in order, into the rewrite's
// file, then makes the file durable. Those removed are the rewrite's `removed` or, without any,
// those `matches` selects, which are then found as the lines are made. The lines are made in
// slices on threads of their own and written in order as they are ready. Fails, having written
// part, once `cancel` is set.
bool writeKept(const LogRecords &from, qsizetype end, const LogMatcher *matches, Rewrite *rewrite,
               const std::atomic<bool> &cancel)
{
    constexpr qsizetype sliceSize = 32 * 1024;
    const qsizetype slices = (end + sliceSize - 1) / sliceSize;
    const QList<Halvoro::PositionRange> &removed = rewrite->removed;
    std::vector<QByteArray> lines{size_t(slices)};
    std::vector<char> ready(static_cast<size_t>(slices), 0);
    std::vector<std::vector<uint>> matched{size_t(slices)};
    std::mutex lock;
    std::condition_variable madeOne;
    std::atomic<qsizetype> next{0};
    std::atomic<bool> stop{false};
    const auto make = [&] {
        for (qsizetype slice; (slice = next.fetch_add(1)) < slices && !stop.load();) {
            const qsizetype begin = slice * sliceSize;
            const qsizetype sliceEnd = qMin(end, begin + sliceSize);
            QByteArray text;
            text.reserve((sliceEnd - begin) * 48);
            // The first range removed that ends after `begin`.
            auto range = std::upper_bound(removed.cbegin(), removed.cend(), begin,
                                          [](qsizetype position, const Halvoro::PositionRange &r) {
                                              return position < qsizetype(r.first) + r.count;
                                          });
            qsizetype position = matches ? sliceEnd : begin;
            if (matches) {
                from.scan(begin, sliceEnd, [&](qsizetype at, const LogRecords::Fields &record) {
                    if ((*matches)(record))
                        matched[size_t(slice)].push_back(uint(at));
                    else
                        from.appendLine(record, &text);
                });
            }
            while (position < sliceEnd) {
                if (range != removed.cend() && qsizetype(range->first) <= position) {
                    position = qsizetype(range->first) + range->count;
                    ++range;
                    continue;
                }
                const qsizetype to =
                    range != removed.cend() ? qMin<qsizetype>(range->first, sliceEnd) : sliceEnd;
                from.scan(position, to, [&](qsizetype, const LogRecords::Fields &record) {
                    from.appendLine(record, &text);
                });
                position = to;
            }
            const std::lock_guard<std::mutex> locked(lock);
            lines[size_t(slice)] = std::move(text);
            ready[size_t(slice)] = 1;
            madeOne.notify_all();
        }
    };
    const int makers = qBound(1, int(std::thread::hardware_concurrency()) - 1, 6);
    std::vector<std::thread> making;
    for (int i = 0; i < makers; ++i)
        making.emplace_back(make);
    bool written = true;
    for (qsizetype slice = 0; slice < slices && written; ++slice) {
        QByteArray text;
        {
            std::unique_lock<std::mutex> locked(lock);
            madeOne.wait(locked, [&] { return ready[size_t(slice)] != 0; });
            text = std::move(lines[size_t(slice)]);
        }
        if (cancel.load(std::memory_order_relaxed)) {
            rewrite->error = QStringLiteral("stopped");
            written = false;
        } else {
            written = writeAll(rewrite->fd, text.constData(), text.size(), &rewrite->error);
        }
    }
    stop = true;
    {
        // Makers waiting for nothing: every slice left is taken as made.
        const std::lock_guard<std::mutex> locked(lock);
        madeOne.notify_all();
    }
    for (std::thread &maker : making)
        maker.join();
    if (written && matches) {
        std::vector<uint> all;
        for (const std::vector<uint> &positions : matched)
            all.insert(all.end(), positions.cbegin(), positions.cend());
        rewrite->removed = positionRanges(all);
        rewrite->matched = all.size();
        if (rewrite->matched == 0)
            return true; // nothing to put in place: the file goes unsynced
    }
    return written && syncFile(rewrite->fd, &rewrite->error);
}

// The ">>>" line of every word loaded, many lines to one message of the debug channel: the same
// bytes as one message each, without a system call for every word.
class WordEcho
{
public:
    ~WordEcho() { flush(); }

    void word(QByteArrayView word)
    {
        // Qt's output ends a message at a NUL and writes invalid UTF-8 as U+FFFD: such a word
        // gets a message of its own, as it always had.
        if (!plain(word)) {
            flush();
            Halvoro::debug() << ">>>" << LogFormat::decode(word);
            return;
        }
        if (!m_shown)
            return; // Qt would drop the message
        const qsizetype size = word.size() + 8;
        if (m_used + size > m_lines.size())
            m_lines.resize(qMax(2 * m_lines.size(), m_used + size));
        char *line = m_lines.data() + m_used;
        std::memcpy(line, ">>> \"", 5);
        std::memcpy(line + 5, word.data(), size_t(word.size()));
        std::memcpy(line + 5 + word.size(), "\" \n", 3);
        m_used += size;
        if (m_used >= flushSize)
            flush();
    }

    void flush()
    {
        if (m_used == 0)
            return;
        // What qDebug().noquote().nospace() << text sends, without the stream's copy of the
        // text; Qt ends the message with the line feed.
        const QMessageLogContext context(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC,
                                         "default");
        qt_message_output(QtDebugMsg, context, QString::fromUtf8(m_lines.constData(), m_used - 1));
        m_used = 0;
    }

private:
    static constexpr qsizetype flushSize = 64 * 1024;

    static bool plain(QByteArrayView word)
    {
        // Eight bytes at a time: is every byte within 1 to 0x7f?
        constexpr quint64 ones = 0x0101010101010101u;
        constexpr quint64 highs = 0x8080808080808080u;
        const char *p = word.data();
        const char *const end = p + word.size();
        for (; end - p >= 8; p += 8) {
            quint64 bytes;
            std::memcpy(&bytes, p, 8);
            if (((bytes - ones) | bytes) & highs)
                return other(word);
        }
        for (; p != end; ++p) {
            if (*p == '\0' || static_cast<unsigned char>(*p) >= 0x80)
                return other(word);
        }
        return true;
    }

    // A word with a NUL or a byte beyond ASCII.
    static bool other(QByteArrayView word)
    {
        return !word.contains('\0') && LogFormat::decode(word).toUtf8() == word;
    }

    QByteArray m_lines{flushSize + 1024, Qt::Uninitialized};
    qsizetype m_used = 0;
    const bool m_shown = QLoggingCategory::defaultCategory()->isDebugEnabled();
};
} // namespace

QString logFilePath()
{
    const QString name = QString::fromLatin1(channelLogFile);
    if (name.startsWith(QLatin1Char('~')))
        return qEnvironmentVariable("HOME") + name.mid(1);
    return name;
}

class LogPrivate
{
public:
    explicit LogPrivate(Log *q);
    ~LogPrivate();

    // The file's entries in file order, up to the first line with a bad value.
    void load();
    // Writes the line behind every line still held, and says why when it cannot: the line is then
    // held too, and written as soon as writing works again, so that the file keeps the entries
    // in the order and at the positions they were served.
    void append(const QByteArray &line);
    bool truncate(const QString &path, QString *reason);
    // Moves what the load could not read out of the file, unless done already: copied whole to a
    // file of its own beside it, which is made durable before the log gives it up. True once
    // nothing unread is left in the log.
    bool setAside(const QString &path, QString *reason);
    // Cuts the log, open at `log` and locked, where the unread lines began, once they are in
    // the file `copyName`; false with errno set.
    bool cutLog(int log, const QByteArray &copyName);

    // Counts and removals, one at a time, in order.
    void queue(const LogFilter &filter, bool remove, std::function<void(const LogChange &)> done);
    bool neverLogged(const Halvoro::LogEntry &entry) const;

    // The entries served. While a count or a removal is in hand, its thread reads m_entries,
    // which then does not change: entries stored meanwhile go into m_meanwhile, and a clearing
    // only hides m_entries.
    qsizetype size() const { return visible() + m_meanwhile.size(); }
    Halvoro::LogEntry entry(qsizetype position) const
    {
        return position < visible() ? m_entries.entry(position)
                                    : m_meanwhile.entry(position - visible());
    }
    void add(const Halvoro::LogEntry &entry)
    {
        (m_working ? m_meanwhile : m_entries).append(entry);
    }
    void clear();

    LogRecords m_entries;
    QPointer<LogAdaptor> m_adaptor;
    std::function<void(const QList<Halvoro::PositionRange> &)> m_positionsChanged;
    QSet<QString> m_neverContacts;
    QSet<QString> m_neverProtocols;

private:
    struct Job
    {
        std::shared_ptr<LogFilter> filter;
        bool remove;
        std::function<void(const LogChange &)> done;
    };
    void startJob();
    void jobDone(const std::shared_ptr<Rewrite> &rewrite);
    // Writes the entries stored meanwhile behind the kept ones and puts the new file in the
    // log's place.
    bool placeRewrite(Rewrite *rewrite, const QString &path);
    qsizetype visible() const { return m_hidden ? 0 : m_entries.size(); }

    Log *q;
    // Writes the held lines, oldest first, as far as writing works.
    bool writeHeld(const QString &path, QString *reason);
    bool writeLine(const QString &path, const QByteArray &line, QString *reason);
    bool openForAppend(const QString &path, struct stat *status, QString *reason);
    void closeFile();

    // The log file, open for appending from the first entry on, and its name then.
    int m_fd = -1;
    QString m_fdPath;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    // The file does not end with a line feed (a line cut short), so the next line starts on a
    // new one.
    bool m_torn = false;
    // What the load could not read begins at this offset of the file it loaded; -1 when nothing
    // of it is left in the log.
    qint64 m_unreadFrom = -1;
    dev_t m_loadedDevice = 0;
    ino_t m_loadedInode = 0;
    // The copy of those lines, made whole while the log could not be cut yet, and where the log
    // ended then.
    QByteArray m_movedTo;
    qint64 m_movedEnd = 0;
    // Lines of entries served but not yet written, oldest first, and the timer that tries them
    // again while there are any.
    QList<QByteArray> m_held;
    QTimer m_retry;
    // Why the load stopped before the end of the file: the file is not written anew while the
    // lines from there on are in it.
    QString m_loadStopped;

    std::deque<Job> m_jobs;
    bool m_working = false;
    LogRecords m_meanwhile;
    bool m_hidden = false; // cleared while the job was in hand
    std::thread m_worker;
    std::atomic<bool> m_cancel{false};
};

LogPrivate::LogPrivate(Log *q)
    : q(q)
{
    m_retry.setInterval(retryIntervalMs);
    QObject::connect(&m_retry, &QTimer::timeout, &m_retry, [this] {
        QString reason;
        if (writeHeld(logFilePath(), &reason))
            m_retry.stop();
    });
}

LogPrivate::~LogPrivate()
{
    // A removal in hand changes nothing: its file is taken back.
    m_cancel = true;
    if (m_worker.joinable())
        m_worker.join();
    const QString path = logFilePath();
    QString reason;
    if (!writeHeld(path, &reason))
        Halvoro::warning() << "Cannot write LogEntry to:" << path << reason;
    closeFile();
}

void LogPrivate::load()
{
    const QString path = logFilePath();
    ::unlink(QFile::encodeName(rewriteFilePath(path)).constData());
    struct stat status;
    // Of any size: it is read in pieces.
    QString error;
    const int fd =
        Halvoro::openRegularFile(path, Halvoro::anySize, Halvoro::Links::Refuse, &status, &error);
    Halvoro::debug() << "Reading Logentry from file" << path;
    // No file is a fresh log; anything else that keeps it from being read is said.
    if (fd < 0) {
        if (!error.isEmpty())
            Halvoro::warning() << "Cannot read logfile" << path << error;
        Halvoro::debug() << "Read" << 0 << "entries from logfile.";
        return;
    }

    WordEcho echo;
    LogLoader loader(&m_entries, [&echo](QByteArrayView word) { echo.word(word); });
    loader.load([fd](char *buffer, qsizetype size) {
        ssize_t count;
        do
            count = ::read(fd, buffer, size_t(size));
        while (count < 0 && errno == EINTR);
        return qsizetype(count);
    });
    ::close(fd);
    echo.flush();
    if (loader.stopReason()) {
        Halvoro::warning() << loader.stopReason();
        m_loadStopped = QString::fromLatin1(loader.stopReason());
        m_unreadFrom = loader.stopOffset();
        m_loadedDevice = status.st_dev;
        m_loadedInode = status.st_ino;
        QString reason;
        if (!setAside(path, &reason))
            Halvoro::warning() << "Cannot move the lines not loaded out of" << path << reason;
    }
    Halvoro::debug() << "Read" << m_entries.size() << "entries from logfile.";
}

bool LogPrivate::setAside(const QString &path, QString *reason)
{
    if (m_unreadFrom < 0)
        return true;
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    const int log = openRegular(name, O_RDWR, &status);
    if (log < 0) {
        // No file: nothing is left that lines could go behind.
        if (errno == ENOENT)
            m_unreadFrom = -1;
        *reason = reasonText(errno);
        return m_unreadFrom < 0;
    }
    const auto done = [&](bool moved) {
        if (!moved)
            *reason = reasonText(errno);
        ::close(log);
        return moved;
    };
    if (status.st_dev != m_loadedDevice || status.st_ino != m_loadedInode) {
        m_unreadFrom = -1;
        return done(true);
    }
    // Another logger of this user that moves the lines at the same time waits its turn; a lock
    // held for long is tried again later, as a failed write is.
    int locked;
    do
        locked = ::flock(log, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0 || ::fstat(log, &status) != 0)
        return done(false);
    if (status.st_size <= m_unreadFrom) {
        m_unreadFrom = -1;
        return done(true);
    }
    // A copy made whole before, when only cutting the log failed, is not made again.
    if (!m_movedTo.isEmpty() && status.st_size == m_movedEnd)
        return done(cutLog(log, m_movedTo));

    // The copy is made as a file without a name and given one only once it is whole and on the
    // disk, so that a copy cut short by a crash is never found; the log keeps everything until
    // then, and the next start makes the copy anew.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    int copy = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    QByteArray copyName; // of a copy made with a name, where files without one cannot be made
    int number = 1;
    const auto nameFor = [&] { return name + ".broken." + QByteArray::number(number); };
    if (copy < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (; copy < 0 && number < 10000; ++number) {
            copyName = nameFor();
            copy = ::open(copyName.constData(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                          0600);
            if (copy < 0 && errno != EEXIST)
                break;
        }
        --number;
    }
    if (copy < 0)
        return done(false);
    const auto failed = [&] {
        const int error = errno;
        ::close(copy);
        if (!copyName.isEmpty())
            ::unlink(copyName.constData());
        errno = error;
        return done(false);
    };
    // Lines appended while the copy is made are copied too.
    off_t copied = m_unreadFrom;
    for (;;) {
        const off_t end = status.st_size;
        if (!copyRange(log, copied, end, copy, copied - m_unreadFrom))
            return failed();
        copied = end;
        if (::fstat(log, &status) != 0)
            return failed();
        if (status.st_size <= end)
            break;
    }
    if (::ftruncate(copy, copied - m_unreadFrom) != 0 || ::fsync(copy) != 0)
        return failed();
    if (copyName.isEmpty()) {
        const QByteArray proc = "/proc/self/fd/" + QByteArray::number(copy);
        for (;; ++number) {
            copyName = nameFor();
            if (::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, copyName.constData(),
                         AT_SYMLINK_FOLLOW)
                == 0)
                break;
            if (errno != EEXIST || number >= 10000) {
                copyName.clear();
                return failed();
            }
        }
    }
    ::close(copy);
    m_movedTo = copyName;
    m_movedEnd = copied;
    if (syncFolder(folder) != 0)
        return done(false);
    return done(cutLog(log, copyName));
}

bool LogPrivate::cutLog(int log, const QByteArray &copyName)
{
    // Should this fail, the lines are in both files and none is lost.
    if (::ftruncate(log, m_unreadFrom) != 0 || ::fsync(log) != 0)
        return false;
    Halvoro::warning() << "Lines not loaded were moved to" << QFile::decodeName(copyName);
    m_unreadFrom = -1;
    m_movedTo.clear();
    return true;
}

void LogPrivate::append(const QByteArray &line)
{
    const QString path = logFilePath();
    Halvoro::debug() << "Writing LogEntry to:" << path;
    m_held.append(line);
    QString reason;
    if (writeHeld(path, &reason))
        return;
    Halvoro::warning() << "Cannot write LogEntry to:" << path << reason;
    m_retry.start();
}

bool LogPrivate::writeHeld(const QString &path, QString *reason)
{
    while (!m_held.isEmpty()) {
        if (!writeLine(path, m_held.first(), reason))
            return false;
        m_held.removeFirst();
    }
    return true;
}

bool LogPrivate::writeLine(const QString &path, const QByteArray &line, QString *reason)
{
    // No line goes behind lines that no start would load.
    if (m_unreadFrom >= 0) {
        closeFile();
        if (!setAside(path, reason))
            return false;
    }
    struct stat status;
    // The file kept open must still be the one the path names: one removed (its folder too),
    // moved away or replaced since is let go, so that no line goes into a file that is gone.
    // A watch on the file and its folder cannot stand in for this check: the close that leads
    // here is an event posted from Qt's bus thread, and the loop hands posted events out before
    // it reads the descriptors that are ready in the same turn, so a change made just before
    // the close would be learnt only after the line had gone into the old file. Reading the
    // watch first, or waiting a turn of the loop for it, costs a system call as this one does;
    // and a watch would not see a folder above the file (HOME itself) moved aside.
    if (m_fd >= 0
        && (m_fdPath != path || ::lstat(QFile::encodeName(path).constData(), &status) != 0
            || status.st_dev != m_device || status.st_ino != m_inode))
        closeFile();
    if (m_fd < 0 && !openForAppend(path, &status, reason))
        return false;

    QByteArray bytes;
    bytes.reserve(line.size() + 2);
    if (m_torn)
        bytes += '\n';
    bytes += line;
    bytes += '\n';
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count =
            ::write(m_fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            *reason = reasonText(count < 0 ? errno : EIO);
            // A line cut short (full disk, file size limit) is taken back; where that fails too,
            // the next line starts on a new one.
            if (written > 0 && ::ftruncate(m_fd, status.st_size) != 0)
                m_torn = true;
            return false;
        }
        written += count;
    }
    m_torn = false;
    return true;
}

bool LogPrivate::openForAppend(const QString &path, struct stat *status, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_APPEND | O_CREAT;
    // Read access too, to see whether the file ends with a whole line.
    int fd = openRegular(name, O_RDWR | flags, status);
    if (fd < 0 && errno == ENOENT) {
        // A fresh account: the folder is made, for the user alone.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
            *reason = reasonText(errno);
            return false;
        }
        fd = openRegular(name, O_RDWR | flags, status);
    }
    if (fd < 0 && errno == EACCES)
        fd = openRegular(name, O_WRONLY | flags, status);
    if (fd < 0) {
        *reason = reasonText(errno);
        return false;
    }
    char last = '\n';
    m_torn = status->st_size > 0 && ::pread(fd, &last, 1, status->st_size - 1) == 1 && last != '\n';
    m_fd = fd;
    m_fdPath = path;
    m_device = status->st_dev;
    m_inode = status->st_ino;
    return true;
}

void LogPrivate::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool LogPrivate::truncate(const QString &path, QString *reason)
{
    // The next entry opens the file again and looks at its end afresh.
    closeFile();
    // The lines not loaded are no entries of the log: they stay, beside it.
    if (!setAside(path, reason))
        return false;
    struct stat status;
    const int fd = openRegular(QFile::encodeName(path), O_WRONLY, &status);
    bool emptied;
    if (fd < 0) {
        // An absent file is empty already, and is not created.
        emptied = errno == ENOENT;
        if (!emptied)
            *reason = reasonText(errno);
    } else {
        emptied = ::ftruncate(fd, 0) == 0;
        if (!emptied)
            *reason = reasonText(errno);
        ::close(fd);
    }
    // Lines still held belong to the entries cleared with the file.
    if (emptied) {
        m_held.clear();
        m_retry.stop();
    }
    return emptied;
}

void LogPrivate::clear()
{
    m_meanwhile.clear();
    if (m_working)
        m_hidden = true; // the job's thread reads them until it is done
    else
        m_entries.clear();
}

bool LogPrivate::neverLogged(const Halvoro::LogEntry &entry) const
{
    if (m_neverProtocols.contains(entry.protocol))
        return true;
    for (const QString &contact : entry.contacts) {
        if (m_neverContacts.contains(contact))
            return true;
    }
    return false;
}

void LogPrivate::queue(const LogFilter &filter, bool remove,
                       std::function<void(const LogChange &)> done)
{
    m_jobs.push_back({std::make_shared<LogFilter>(filter), remove, std::move(done)});
    startJob();
}

void LogPrivate::startJob()
{
    if (m_working || m_jobs.empty())
        return;
    m_working = true;
    const Job &job = m_jobs.front();
    auto rewrite = std::make_shared<Rewrite>();
    // Written anew from the entries, the log would lose the lines not loaded: they go first.
    QString unread;
    if (job.remove && !setAside(logFilePath(), &unread)) {
        rewrite->error = QStringLiteral("it holds lines the logger cannot read (%1), which "
                                        "cannot be moved aside: %2")
                             .arg(m_loadStopped, unread);
        QMetaObject::invokeMethod(
            q, [this, rewrite] { jobDone(rewrite); }, Qt::QueuedConnection);
        return;
    }
    rewrite->before = m_entries.size();
    const std::shared_ptr<LogFilter> filter = job.filter;
    const bool remove = job.remove;
    const QString path = logFilePath();
    m_worker = std::thread([this, rewrite, filter, remove, path] {
        const auto select = [&] {
            rewrite->removed = selectPositions(m_entries, rewrite->before, *filter);
            rewrite->matched = positionCount(rewrite->removed);
        };
        // The entries removed are found as the kept ones are written, but for a last n, which
        // only the whole log tells, for a part of the log, and for the removal of old entries,
        // which finds none most times it runs and then writes nothing.
        const bool first = !remove || filter->last || filter->endedBefore || filter->below;
        if (first)
            select();
        if (remove && (!first || rewrite->matched > 0)) {
            const LogMatcher matches(m_entries, *filter);
            if (rewrite->create(path)) {
                writeKept(m_entries, rewrite->before, first ? nullptr : &matches, rewrite.get(),
                          m_cancel);
            } else if (!first) {
                // No error when there was nothing to remove.
                select();
                if (rewrite->matched == 0)
                    rewrite->error.clear();
            }
        }
        QMetaObject::invokeMethod(
            q, [this, rewrite] { jobDone(rewrite); }, Qt::QueuedConnection);
    });
}

void LogPrivate::jobDone(const std::shared_ptr<Rewrite> &rewrite)
{
    if (m_worker.joinable())
        m_worker.join();
    const Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    LogChange change;
    change.matched = rewrite->matched;
    const QString path = logFilePath();
    bool placed = false;
    if (!rewrite->error.isEmpty()) {
        change.ok = false;
    } else if (job.remove && rewrite->matched > 0 && !m_hidden) {
        placed = placeRewrite(rewrite.get(), path);
        change.ok = placed;
    }
    if (placed) {
        Halvoro::debug() << "Removed" << rewrite->matched << "entries from logfile" << path;
        if (m_positionsChanged)
            m_positionsChanged(rewrite->removed);
    }
    if (!change.ok) {
        change.error = QCoreApplication::translate("Log", "The log file %1 cannot be written "
                                                          "anew: %2")
                           .arg(path, rewrite->error);
        Halvoro::warning() << "Cannot remove entries from logfile" << path << rewrite->error;
    }
    // The answer goes first: nothing else is answered before the store below is done.
    job.done(change);
    // The entries stored meanwhile join the others, after those kept; after a clearing they
    // are all there is.
    if (m_hidden)
        std::swap(m_entries, m_meanwhile);
    else {
        if (placed)
            m_entries.remove(rewrite->removed);
        for (qsizetype position = 0; position < m_meanwhile.size(); ++position)
            m_entries.append(m_meanwhile, position);
    }
    m_meanwhile.clear();
    m_hidden = false;
    m_working = false;
    startJob();
}

bool LogPrivate::placeRewrite(Rewrite *rewrite, const QString &path)
{
    // Entries stored while the thread wrote go behind the kept ones, as they were stored.
    QByteArray lines;
    m_meanwhile.scan(0, m_meanwhile.size(), [&](qsizetype, const LogRecords::Fields &record) {
        m_meanwhile.appendLine(record, &lines);
    });
    if (!lines.isEmpty()
        && (!writeAll(rewrite->fd, lines.constData(), lines.size(), &rewrite->error)
            || !syncFile(rewrite->fd, &rewrite->error)))
        return false;
    const QByteArray name = QFile::encodeName(path);
    if (::rename(rewrite->name.constData(), name.constData()) != 0) {
        rewrite->error = reasonText(errno);
        return false;
    }
    rewrite->placed = true;
    // The rename itself is made durable with the folder; past this point the new file is the log.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0 || ::fsync(folderFd) != 0)
        Halvoro::warning() << "Cannot sync the folder of logfile" << path << reasonText(errno);
    if (folderFd >= 0)
        ::close(folderFd);
    // The old file is let go; every line held is in the new one.
    closeFile();
    m_held.clear();
    m_retry.stop();
    return true;
}

Log::Log(QObject *parent)
    : QObject(parent)
    , d(new LogPrivate(this))
{
    // Past a file size limit (ulimit -f) a write then fails with EFBIG, which is reported,
    // instead of ending the process.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);

    d->load();
    d->m_adaptor = new LogAdaptor(this);
}

Log::~Log()
{
    delete d;
}

void Log::addEntry(Halvoro::LogEntry *entry)
{
    Q_ASSERT(entry);
    const std::unique_ptr<Halvoro::LogEntry> owned(entry);
    // Kept as the file will give it back, so that a restart serves the same entry.
    const Halvoro::LogEntry stored = LogFormat::storable(*entry);
    if (d->neverLogged(stored)) {
        Halvoro::debug() << "Not logging a channel the settings exclude";
        return;
    }
    d->append(LogFormat::line(stored));
    d->add(stored);
    Q_EMIT newEntry(uint(d->size() - 1));
}

void Log::clearLog()
{
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return;
    Halvoro::ClientLimits::replied(*this, replyBytes);
    const QString path = logFilePath();
    QString reason;
    // Entries are let go only once the file is empty, or they would come back at the next start.
    if (!d->truncate(path, &reason)) {
        Halvoro::warning() << "Cannot clear logfile" << path << reason;
        if (calledFromDBus())
            sendErrorReply(
                Halvoro::errorInternalError,
                QCoreApplication::translate("Log", "The log file %1 cannot be emptied: %2")
                    .arg(path, reason));
        return;
    }
    d->clear();
    Halvoro::debug() << "Logfile" << path << "cleared.";
    Q_EMIT logCleared();
}

uint Log::numberOfEntries()
{
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return 0;
    Halvoro::ClientLimits::replied(*this, replyBytes);
    return size();
}

Halvoro::LogEntry Log::getEntry(uint pos)
{
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return {};
    if (pos < size()) {
        Halvoro::LogEntry entry = entryAt(pos);
        Halvoro::ClientLimits::replied(*this, replyBytes + busBytes(entry));
        return entry;
    }
    // The error reply takes the place of the ordinary one; the value returned is not sent.
    if (calledFromDBus())
        sendErrorReply(Halvoro::errorInvalidValue,
                       QCoreApplication::translate("Log", "Position is invalid."));
    Halvoro::ClientLimits::replied(*this, replyBytes);
    return Halvoro::LogEntry();
}

void Log::count(const LogFilter &filter, std::function<void(const LogChange &)> done)
{
    d->queue(filter, false, std::move(done));
}

void Log::remove(const LogFilter &filter, std::function<void(const LogChange &)> done)
{
    d->queue(filter, true, std::move(done));
}

void Log::setPositionsChanged(std::function<void(const QList<Halvoro::PositionRange> &)> handler)
{
    d->m_positionsChanged = std::move(handler);
}

void Log::setNeverLog(const QStringList &contacts, const QStringList &protocols)
{
    d->m_neverContacts = QSet<QString>(contacts.cbegin(), contacts.cend());
    d->m_neverProtocols = QSet<QString>(protocols.cbegin(), protocols.cend());
}

uint Log::size() const
{
    return uint(d->size());
}

Halvoro::LogEntry Log::entryAt(uint pos) const
{
    Q_ASSERT(pos < size());
    return d->entry(pos);
}

qint64 Log::busBytes(const Halvoro::LogEntry &entry)
{
    qint64 bytes = 32 + entry.protocol.size() + 8 * entry.contacts.size();
    for (const QString &contact : entry.contacts)
        bytes += contact.size();
    return bytes;
}
