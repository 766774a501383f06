// SPDX-License-Identifier: LGPL-2.1-or-later
// How the programs read the files that the user, the disk or another program put in their way:
// looked at before they are opened, opened without waiting, regular files only, never larger than
// their job needs and read in lines of a bounded length. Anything else at the path (a FIFO, a
// device, a folder, a file of gigabytes) is unreadable at once: nothing blocks, and nothing the
// program holds grows with the file.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/stat.h>

namespace Halvoro {

// The largest settings file (a list of contacts, handlers, accounts, a .manager file) read, and
// the longest line of one.
constexpr qint64 settingsFileMax = 1 << 20;
constexpr qsizetype settingsLineMax = 4096;

// No size cap, for a file read in pieces.
constexpr qint64 anySize = -1;

// Whether a symbolic link at the path itself is followed.
enum class Links { Follow, Refuse };

// Opens the file at `path` for reading. It is looked at first (stat, or lstat when links are
// refused), so that no device or FIFO is ever opened; opened with O_NONBLOCK, so that a FIFO put
// there meanwhile does not wait for a writer; and looked at again through the descriptor. Only a
// regular file of at most `maxSize` bytes (any size with anySize) is kept open.
// Returns the descriptor, which the caller closes, with its status in `*info`; or -1, with
// `*error` empty when there is no file (a dangling link is none) and saying why not otherwise.
int openRegularFile(const QString &path, qint64 maxSize, Links links, struct stat *info,
                    QString *error);

// What reading a whole file found.
struct FileRead
{
    enum Result { Absent, Done, Unreadable };
    Result result = Absent;
    QByteArray content; // Done: the whole file
    QString error;      // Unreadable: why
    // Unreadable for the reason this process was last given for the same path, so already said:
    // a file read at every use is said once, not at every use.
    bool saidBefore = false;
};

// Reads the file at `path`, following links, when it is a regular file of at most `maxSize` bytes;
// one that grows past that while it is read is unreadable too.
FileRead readRegularFile(const QString &path, qint64 maxSize);

// What reading a text file line by line found.
struct LinesRead
{
    FileRead::Result result = FileRead::Absent;
    QList<QByteArray> lines; // without their line feeds; those too long are left out
};

// The lines of the text file at `path`, read as readRegularFile reads it. An unreadable file gives
// no lines, and lines longer than `maxLine` bytes are left out; both are said on the warning
// channel, naming the file, once for as long as the file stays that way.
LinesRead readTextLines(const QString &path, qint64 maxSize = settingsFileMax,
                        qsizetype maxLine = settingsLineMax);

} // namespace Halvoro
