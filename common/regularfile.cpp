// SPDX-License-Identifier: LGPL-2.1-or-later
#include "regularfile.h"

#include "toolframe.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>

namespace Halvoro {

namespace {
QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

std::optional<QString> notReadable(const struct stat &info, qint64 maxSize)
{
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("not a regular file");
    if (maxSize >= 0 && info.st_size > maxSize)
        return QStringLiteral("larger than %1 bytes").arg(maxSize);
    return std::nullopt;
}

// What was last said of each file that failed, so that a file read at every use is said once.
// The paths are the programs' own few files.
class SaidFaults
{
public:
    // True when `fault` is what was last said of `key`; it is remembered either way.
    bool repeat(const QString &key, const QString &fault)
    {
        const QMutexLocker locker(&m_mutex);
        QString &last = m_faults[key];
        return std::exchange(last, fault) == fault;
    }
    void clear(const QString &key)
    {
        const QMutexLocker locker(&m_mutex);
        m_faults.remove(key);
    }

private:
    QMutex m_mutex;
    QHash<QString, QString> m_faults;
};

SaidFaults &saidFaults()
{
    static SaidFaults faults;
    return faults;
}
} // namespace

int openRegularFile(const QString &path, qint64 maxSize, Links links, struct stat *info,
                    QString *error)
{
    error->clear();
    const QByteArray name = QFile::encodeName(path);
    const bool follow = links == Links::Follow;
    auto failed = [error](int code) {
        // ELOOP: a link where none is followed; ENXIO: a socket; EISDIR: a folder.
        if (code == ELOOP || code == ENXIO || code == EISDIR)
            *error = QStringLiteral("not a regular file");
        else if (code != ENOENT)
            *error = systemError(code);
        return -1;
    };
    if ((follow ? ::stat(name.constData(), info) : ::lstat(name.constData(), info)) != 0)
        return failed(errno);
    if (const auto why = notReadable(*info, maxSize)) {
        *error = *why;
        return -1;
    }
    int fd;
    do
        fd = ::open(name.constData(),
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failed(errno);
    // What is open may not be what was looked at: something else may have been put there.
    std::optional<QString> why;
    if (::fstat(fd, info) != 0)
        why = systemError(errno);
    else
        why = notReadable(*info, maxSize);
    if (why) {
        ::close(fd);
        *error = *why;
        return -1;
    }
    return fd;
}

FileRead readRegularFile(const QString &path, qint64 maxSize)
{
    FileRead read;
    auto unreadable = [&](const QString &why) {
        read.result = FileRead::Unreadable;
        read.error = why;
        read.saidBefore = saidFaults().repeat(path, why);
        return read;
    };
    struct stat info = {};
    QString error;
    const int fd = openRegularFile(path, maxSize, Links::Follow, &info, &error);
    if (fd < 0) {
        if (!error.isEmpty())
            return unreadable(error);
        saidFaults().clear(path);
        return read;
    }
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    const QString tooLarge = QStringLiteral("larger than %1 bytes").arg(maxSize);
    // One byte more than allowed is asked for, to see a file that grew past the limit.
    QByteArray content(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    qsizetype size = 0;
    for (;;) {
        if (size == content.size()) {
            if (size > maxSize)
                return unreadable(tooLarge);
            content.resize(qMin(qint64(size) * 2, maxSize + 1));
        }
        const ssize_t got = ::read(fd, content.data() + size, size_t(content.size() - size));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return unreadable(systemError(errno));
        }
        if (got == 0)
            break;
        size += got;
    }
    content.truncate(size);
    saidFaults().clear(path);
    read.result = FileRead::Done;
    read.content = content;
    return read;
}

LinesRead readTextLines(const QString &path, qint64 maxSize, qsizetype maxLine)
{
    LinesRead lines;
    const FileRead read = readRegularFile(path, maxSize);
    lines.result = read.result;
    if (read.result == FileRead::Unreadable && !read.saidBefore)
        warning() << "Cannot read" << path << ":" << read.error;
    if (read.result != FileRead::Done)
        return lines;
    qsizetype longLines = 0;
    qsizetype firstLong = 0;
    qsizetype number = 0;
    for (const QByteArray &line : read.content.split('\n')) {
        ++number;
        if (line.size() <= maxLine) {
            lines.lines.append(line);
        } else if (longLines++ == 0) {
            firstLong = number;
        }
    }
    // Said apart from the file's own faults, which a readable file clears.
    const QString key = path + QStringLiteral("\nlines");
    if (longLines == 0) {
        saidFaults().clear(key);
    } else {
        const QString fault = QStringLiteral("%1 line(s) longer than %2 bytes, the first line %3")
                                  .arg(longLines)
                                  .arg(maxLine)
                                  .arg(firstLong);
        if (!saidFaults().repeat(key, fault))
            warning() << "Ignoring what is too long in" << path << ":" << fault;
    }
    return lines;
}

} // namespace Halvoro
