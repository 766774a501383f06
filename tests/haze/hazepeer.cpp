// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hazepeer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>

// Lets the session bus start telepathy-haze on demand, with its home, temporary and XDG folders
// all inside one temporary folder. install() makes those folders and then the activation file that
// names them. uninstall(), which the destructor also runs, goes the other way: it ends the
// process, then deletes the file, then the folders.
HazePeer::~HazePeer()
{
    uninstall();
}

QString HazePeer::program()
{
    return QStringLiteral("/usr/lib/telepathy/telepathy-haze");
}

QString HazePeer::busName()
{
    return QStringLiteral("org.freedesktop.Telepathy.ConnectionManager.haze");
}

QString HazePeer::missing()
{
    if (!QFileInfo(program()).isExecutable())
        return QStringLiteral("telepathy-haze is not installed (scripts/setup installs it)");
    return {};
}

bool HazePeer::install(const QString &serviceDir, QString *why)
{
    m_root = std::make_unique<QTemporaryDir>();
    const QStringList folders = {"home", "tmp", "cache", "config", "data", "runtime"};
    for (const QString &folder : folders) {
        if (!m_root->isValid() || !QDir(m_root->path()).mkpath(folder)) {
            *why = QStringLiteral("cannot make haze's folders");
            return false;
        }
    }
    // An XDG runtime folder has to belong to its user alone, mode 0700, which mkpath() does not
    // ensure.
    QFile::setPermissions(m_root->filePath("runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The bus starts haze with its own environment: the folders are set on the command line.
    const QString exec = QStringLiteral("/usr/bin/env HOME=%1/home TMPDIR=%1/tmp "
                                        "XDG_CACHE_HOME=%1/cache XDG_CONFIG_HOME=%1/config "
                                        "XDG_DATA_HOME=%1/data XDG_RUNTIME_DIR=%1/runtime %2")
                             .arg(m_root->path(), program());
    // Kept before the file is opened, so that uninstall() also removes one that was only partly
    // written.
    m_serviceFile = serviceDir + QStringLiteral("/haze.service");
    QFile service(m_serviceFile);
    if (!service.open(QIODevice::WriteOnly)
        || service.write("[D-BUS Service]\nName=" + busName().toUtf8() + "\nExec=" + exec.toUtf8()
                         + "\n")
               < 0) {
        *why = QStringLiteral("cannot write %1").arg(m_serviceFile);
        return false;
    }
    return true;
}

void HazePeer::uninstall()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (bus && bus->isServiceRegistered(busName()).value()) {
        const uint pid = bus->servicePid(busName()).value();
        // A failed query gives 0, and kill() with 0 would signal the test's own process group.
        if (pid > 0) {
            ::kill(pid_t(pid), SIGTERM);
            if (!QTest::qWaitFor([&] { return !bus->isServiceRegistered(busName()).value(); },
                                 5000))
                ::kill(pid_t(pid), SIGKILL);
        }
    }
    // Emptying the path makes a second call, such as the destructor's after an explicit one, leave
    // the file system alone.
    if (!m_serviceFile.isEmpty())
        QFile::remove(std::exchange(m_serviceFile, QString()));
    m_root.reset();
}

QString HazePeer::home() const
{
    return m_root ? m_root->filePath("home") : QString();
}
