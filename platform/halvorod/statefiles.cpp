// SPDX-License-Identifier: LGPL-2.1-or-later
#include "statefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
} // namespace

bool writeUserOnly(const QString &path, const QByteArray &content, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir(folder).exists()) {
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("cannot create ") + folder;
            return false;
        }
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner);
    }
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

} // namespace StateFiles
