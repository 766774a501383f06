// SPDX-License-Identifier: LGPL-2.1-or-later
// telepathy-haze (libpurple) as a test peer: activatable on the test's private bus, run with a
// HOME, TMPDIR and XDG folders of its own, because libpurple and the libraries it loads write
// there. uninstall() (or the destructor) ends it and removes its folders.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class HazePeer
{
public:
    HazePeer() = default;
    ~HazePeer();
    HazePeer(const HazePeer &) = delete;
    HazePeer &operator=(const HazePeer &) = delete;

    static QString program(); // /usr/lib/telepathy/telepathy-haze
    static QString busName(); // org.freedesktop.Telepathy.ConnectionManager.haze
    // Why haze cannot be used here; empty when it can.
    static QString missing();

    // Writes haze's activation file into the bus's service directory.
    bool install(const QString &serviceDir, QString *why);
    // Ends haze if it runs (waiting until its name is gone), then removes the activation file
    // and haze's folders.
    void uninstall();
    // haze's own HOME; empty before install().
    QString home() const;

private:
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_serviceFile;
};
