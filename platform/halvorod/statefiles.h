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

} // namespace StateFiles
