// SPDX-License-Identifier: LGPL-2.1-or-later
#include "statefiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace StateFiles {

namespace {
QString under(QStandardPaths::StandardLocation location, const QString &name)
{
    return QStandardPaths::writableLocation(location) + QStringLiteral("/halvoro/") + name;
}
} // namespace

QString dataPath(const QString &name)
{
    return under(QStandardPaths::GenericDataLocation, name);
}

QString configPath(const QString &name)
{
    return under(QStandardPaths::GenericConfigLocation, name);
}

namespace {
QString systemError(const char *what, const QString &path)
{
    const int code = errno;
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(::strerror(code)));
}

// write(2) until every byte is out: a short count (a full disk, the file-size limit) ends the
// loop with the next call's error.
bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// The file's folder, made (user-only) when it is missing; false, with why in `error`, when it
// cannot be.
bool makeFolderOf(const QString &path, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (QDir(folder).exists())
        return true;
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create ") + folder;
        return false;
    }
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}
} // namespace

bool writeUserOnly(const QString &path, const QByteArray &content, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!makeFolderOf(path, error))
        return false;
    // The new file is written beside the old one and renamed over it only once every byte is on
    // the disk: until then the old file stays as it was. (QSaveFile cannot be trusted with this:
    // it reports success when its buffered data fails to reach the disk at commit.) mkstemp makes
    // the file readable and writable by the user only before anything is written to it.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = systemError("cannot create a file in", folder);
        return false;
    }
    const QString temporaryName = QFile::decodeName(temporary);
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    if (!ok)
        *error = systemError("cannot restrict", temporaryName);
    if (ok && !(ok = writeAll(fd, content.constData(), content.size())))
        *error = systemError("cannot write", temporaryName);
    if (ok && !(ok = ::fsync(fd) == 0))
        *error = systemError("cannot flush", temporaryName);
    if (::close(fd) != 0 && ok) {
        ok = false;
        *error = systemError("cannot close", temporaryName);
    }
    if (ok && !(ok = ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0))
        *error = systemError("cannot replace", path);
    if (!ok) {
        ::unlink(temporary.constData());
        return false;
    }
    // The rename itself is made lasting too; a failure here loses nothing that was there before.
    const int directory =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

QList<QStringList> readFields(const QString &path, Read::Result *result)
{
    const Halvoro::LinesRead read = Halvoro::readTextLines(path);
    if (result)
        *result = read.result;
    QList<QStringList> lines;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (const QByteArray &bytes : read.lines) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        lines.append(line.split(space));
    }
    return lines;
}

Lock::Lock(const QString &path, int waitMs)
{
    const QString lockPath = path + QStringLiteral(".lock");
    if (!makeFolderOf(lockPath, &m_error))
        return;
    // No link followed and no FIFO waited for: only a regular file of the user's is locked.
    const QByteArray name = QFile::encodeName(lockPath);
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | flags, S_IRUSR | S_IWUSR);
    // flock(2) needs no write access: a lock file made read-only is still locked.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(name.constData(), O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT) {
        // A folder where no lock file can be made is one where no file can be replaced: the
        // change goes ahead, and its write says why it fails.
        m_writeFails = true;
        return;
    }
    if (fd < 0) {
        m_error = systemError("cannot open", lockPath);
        return;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        m_error = lockPath + QStringLiteral(" is not a regular file");
        ::close(fd);
        return;
    }
    // The other daemon holds it for a read and a write of a small file: a few milliseconds.
    // Asked again at growing intervals, so that a long wait costs little.
    QDeadlineTimer deadline(waitMs);
    int pauseMs = 1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = systemError("cannot lock", lockPath);
            break;
        }
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("%1 is held by another process (another halvorod of this "
                                     "user?) for more than %2 seconds")
                          .arg(lockPath)
                          .arg(waitMs / 1000.0);
            break;
        }
        const struct timespec pause = {0, long(qMin(qint64(pauseMs), deadline.remainingTime()))
                                              * 1000000L};
        ::nanosleep(&pause, nullptr);
        pauseMs = qMin(pauseMs * 2, 50);
    }
    ::close(fd);
}

Lock::~Lock()
{
    if (m_fd >= 0)
        ::close(m_fd); // lets go of the lock
}

bool Stamp::operator==(const Stamp &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode
           && size == other.size && modified == other.modified && changed == other.changed;
}

Stamp stampOf(const QString &path)
{
    Stamp stamp;
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    stamp.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changed = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return stamp;
}

} // namespace StateFiles
