// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the daemon keeps its state and reads its settings, and how it writes them.
#pragma once

#include "regularfile.h"

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>
#include <QStringList>

namespace StateFiles {

// The daemon's folder under the user's data directory (accounts, defaults).
QString dataPath(const QString &name);
// The daemon's folder under the user's configuration directory (contacts, handlers).
QString configPath(const QString &name);

// Replaces the file at `path` in one step with `content`, readable and writable by the user only,
// creating its folder (also user-only) when needed. False, with the reason in `error`, when the
// file could not be written; the old file is then left as it was.
bool writeUserOnly(const QString &path, const QByteArray &content, QString *error);

// The daemon's files are read as every program reads its files: see regularfile.h.
using Read = Halvoro::FileRead;
using Halvoro::settingsFileMax;

// Reads the file at `path` when it is a regular file (or a link to one) of at most `maxSize`
// bytes. Anything else there is unreadable, and never blocks the daemon or fills its memory: a
// FIFO, a device such as /dev/zero, a folder, a file larger than that (or growing past it while
// read). A dangling link is absent, as no file is.
inline Read readFile(const QString &path, qint64 maxSize)
{
    return Halvoro::readRegularFile(path, maxSize);
}

// The lines of a small text settings file, each split at white space; empty lines, lines
// starting with '#' and lines longer than Halvoro::settingsLineMax are left out. An absent file
// gives no lines; so does an unreadable one, which is said on the warning channel. `result`, when
// given, tells which of the three it was.
QList<QStringList> readFields(const QString &path, Read::Result *result = nullptr);

// A state file's change, read and written by one daemon at a time: two daemons of one user (a
// desktop session and an ssh session, say) share the files. Holds flock(2) on "<path>.lock"
// beside the file (made, user-only, when needed) from construction to destruction. A holder that
// does not let go within `waitMs` is waited for no longer: the lock is then not taken, and
// error() says why.
class Lock
{
public:
    static constexpr int waitMs = 2000;

    explicit Lock(const QString &path, int waitMs = Lock::waitMs);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // True when the change may go ahead: the lock is held, or no lock file can be made there
    // (a read-only folder), where the change's write fails with its own reason.
    bool isHeld() const { return m_fd >= 0 || m_writeFails; }
    QString error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_writeFails = false;
    QString m_error;
};

// What tells one version of a file from another, all of it changing when the file is replaced:
// its inode and device, size, and modification and change times (to the nanosecond). Equal
// stamps mean the file was not replaced since, as far as the file system can tell.
struct Stamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modified = 0; // ns
    qint64 changed = 0;  // ns
    bool exists = false;

    bool operator==(const Stamp &other) const;
    bool operator!=(const Stamp &other) const { return !(*this == other); }
};
// The file's stamp now; one that does not exist when stat(2) finds nothing there.
Stamp stampOf(const QString &path);

} // namespace StateFiles
