// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the daemon keeps its state and reads its settings, and how it writes them.
#pragma once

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

// The lines of a small text settings file, each split at white space; empty lines and lines
// starting with '#' are left out. An absent file gives no lines and sets `exists` false.
QList<QStringList> readFields(const QString &path, bool *exists = nullptr);

} // namespace StateFiles
