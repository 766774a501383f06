// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ircserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {
// Runs ngircd as a child process on the loopback address, with a configuration filled in from this
// template and kept in a temporary folder. start() picks a port, writes the file, launches the
// server and reads its output until it reports listening. stop() kills it but keeps the port
// number, so that a later start() can be given the same one. installIdle() separately makes
// telepathy-idle known through files in folders of the caller's.
const char configTemplate[] = "[Global]\n"
                              "\tName = irc.test.local\n"
                              "\tInfo = test server\n"
                              "\tAdminInfo1 = test\n"
                              "\tAdminEMail = test@localhost\n"
                              "\tListen = 127.0.0.1\n"
                              "\tPorts = %1\n"
                              "\tMotdPhrase = test\n"
                              "\tPidFile = %2/ngircd.pid\n"
                              "[Limits]\n"
                              "\tMaxConnectionsIP = 0\n"
                              "\tMaxNickLength = 30\n"
                              "\tPingTimeout = 120\n"
                              "[Options]\n"
                              "\tDNS = no\n"
                              "\tIdent = no\n"
                              "\tPAM = no\n";

QString ngircd()
{
    // The listed folders replace PATH in the search, since sbin is often missing from a user's
    // PATH; an empty result means not found.
    return QStandardPaths::findExecutable(QStringLiteral("ngircd"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                           QStringLiteral("/usr/local/sbin")});
}

} // namespace

quint16 IrcServer::freePort()
{
    // Port 0 lets the kernel choose. The probe closes on return, so the number is free again but
    // not reserved.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

IrcServer::~IrcServer()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }
}

void IrcServer::stop()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.kill();
    m_server.waitForFinished();
}

QString IrcServer::idleProgram()
{
    return QStringLiteral("/usr/lib/telepathy/telepathy-idle");
}

bool IrcServer::installIdle(const QString &dataDir, const QString &serviceDir)
{
    QFile manager(QStringLiteral("/usr/share/telepathy/managers/idle.manager"));
    if (!manager.open(QIODevice::ReadOnly))
        return false;
    const QString managers = dataDir + QStringLiteral("/telepathy/managers");
    QFile copy(managers + QStringLiteral("/idle.manager"));
    QFile service(serviceDir + QStringLiteral("/idle.service"));
    const QByteArray activation =
        "[D-BUS Service]\nName=org.freedesktop.Telepathy.ConnectionManager.idle\nExec="
        + idleProgram().toUtf8() + "\n";
    // The order matters: open() makes no folders, so mkpath() comes first. A short write counts as
    // a failure.
    return QDir().mkpath(managers) && copy.open(QIODevice::WriteOnly)
           && copy.write(manager.readAll()) == manager.size() && service.open(QIODevice::WriteOnly)
           && service.write(activation) == activation.size();
}

QString IrcServer::missingPeers()
{
    if (ngircd().isEmpty())
        return QStringLiteral("ngircd is not installed (scripts/setup installs it)");
    if (!QFileInfo(idleProgram()).isExecutable())
        return QStringLiteral("telepathy-idle is not installed (scripts/setup installs it)");
    return {};
}

bool IrcServer::start(QString *why, quint16 port)
{
    // Started as root, ngircd goes on as "nobody", which must still reach the configuration's
    // folder and write its PID file there.
    const QString runDir = m_dir.filePath(QStringLiteral("run"));
    // QTemporaryDir gives its folder to the owner alone. Others get passage through it, but full
    // access just to the run folder.
    if (!m_dir.isValid() || !QDir().mkpath(runDir)
        || !QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther)
        || !QFile::setPermissions(runDir, QFile::permissions(runDir) | QFile::ReadOther
                                              | QFile::WriteOther | QFile::ExeOther)) {
        *why = QStringLiteral("cannot prepare the IRC server's folder");
        return false;
    }
    // The port is free when probed; should another program take it first, the next one is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A given port is tried again on each attempt; otherwise a new free one is probed.
        m_port = port != 0 ? port : freePort();
        const QString configPath = m_dir.filePath(QStringLiteral("ngircd.conf"));
        QFile config(configPath);
        if (m_port == 0 || !config.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("cannot prepare the IRC server's configuration");
            return false;
        }
        // The first arg() fills %1 with the port, the second %2 with the run folder: port 40123
        // gives "Ports = 40123".
        config.write(QString::fromLatin1(configTemplate).arg(m_port).arg(runDir).toUtf8());
        config.close();
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before ngircd is executed: the kernel is asked to send it SIGTERM when
        // its parent dies, as after a crash of the test.
        m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // -n keeps ngircd in the foreground, so that m_server stays the process to watch and kill.
        m_server.start(ngircd(), {QStringLiteral("-n"), QStringLiteral("-f"), configPath});
        QByteArray output;
        const bool listening = QTest::qWaitFor(
            [&] {
                output += m_server.readAll();
                return output.contains("Now listening on")
                       || m_server.state() == QProcess::NotRunning;
            },
            15000);
        // The wait also succeeds when ngircd has exited, so the output decides.
        if (listening && output.contains("Now listening on"))
            return true;
        m_server.kill();
        m_server.waitForFinished();
        *why = QStringLiteral("ngircd did not start: ") + QString::fromLocal8Bit(output);
    }
    return false;
}
