// SPDX-License-Identifier: LGPL-2.1-or-later
#include "missioncontrol.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {
// Runs Mission Control as a child process and drives its accounts in two ways: changes go through
// mc-tool runs, judged by exit status, while reads go over D-Bus as property calls. Callers hold
// account object paths; the prefix below is cut off to get the name mc-tool takes and put back on
// the name it prints. A DesktopHome has to be made before start(), because child processes inherit
// the environment as it is when they are started. Waits spin the event loop, so objects in the
// test program can answer meanwhile.
const QString accountPathPrefix = QStringLiteral("/org/freedesktop/Telepathy/Account/");

QString mcTool()
{
    return QStandardPaths::findExecutable(QStringLiteral("mc-tool"));
}

bool owned(const QString &name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

QVariant property(const QString &path, const QString &interface, const QString &name)
{
    const QDBusMessage reply = busCall(QString::fromLatin1(MissionControl::accountManagerService),
                                       path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"), {interface, name});
    // An error reply becomes an invalid QVariant, which callers can tell apart from a property
    // whose value is 0 or empty.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Get answers with one argument of type variant, so the value sits inside a QDBusVariant and
    // has to be unwrapped.
    return reply.arguments().first().value<QDBusVariant>().variant();
}
} // namespace

DesktopHome::DesktopHome()
{
    if (!m_dir.isValid())
        return;
    const QString root = m_dir.path();
    const QList<QPair<const char *, QString>> folders = {
        {"HOME", root},
        {"XDG_DATA_HOME", root + QStringLiteral("/.local/share")},
        {"XDG_CONFIG_HOME", root + QStringLiteral("/.config")},
        {"XDG_CACHE_HOME", root + QStringLiteral("/.cache")},
        {"XDG_DATA_DIRS", root + QStringLiteral("/system")},
        {"TMPDIR", root + QStringLiteral("/tmp")},
    };
    for (const auto &[name, folder] : folders) {
        // The folder is made before its variable names it. A failure leaves m_valid false, and
        // HALVORO_DESKTOP_TEST_MAIN then ends before any bus is started.
        if (!QDir().mkpath(folder))
            return;
        qputenv(name, QFile::encodeName(folder));
    }
    // GLib programs read their settings schemas from XDG_DATA_DIRS, which no longer names the
    // system's; the settings themselves stay in memory, away from the user's.
    qputenv("GSETTINGS_BACKEND", "memory");
    qputenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas");
    m_valid = true;
}

MissionControl::~MissionControl()
{
    stop();
}

QString MissionControl::program()
{
    return QStringLiteral("/usr/lib/telepathy/mission-control-5");
}

QString MissionControl::missingPeers()
{
    if (!QFileInfo(program()).isExecutable() || mcTool().isEmpty())
        return QStringLiteral(
            "telepathy-mission-control-5 is not installed (scripts/setup installs it)");
    return {};
}

bool MissionControl::start(QString *why)
{
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Runs in the child before the program is loaded: the kernel then kills Mission Control when
    // the thread that started it ends, also when the test crashes.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process.start(program(), {});
    // The wait also ends when the process does, so an early exit is reported at once and not after
    // the full 15 s.
    const bool up = QTest::qWaitFor(
        [&] {
            return m_process.state() == QProcess::NotRunning
                   || (owned(QString::fromLatin1(accountManagerService))
                       && owned(QString::fromLatin1(dispatcherService)));
        },
        15000);
    // `up` is true for an early exit too, so the state is looked at again before this counts as
    // success.
    if (up && m_process.state() != QProcess::NotRunning)
        return true;
    *why = QStringLiteral("Mission Control did not come up: ") + m_process.errorString();
    m_process.kill();
    m_process.waitForFinished();
    return false;
}

void MissionControl::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // SIGTERM gets 10 s to work while the event loop runs; after that the process is killed.
    if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 10000))
        m_process.kill();
    m_process.waitForFinished();
}

bool MissionControl::kill()
{
    // Waiting for the end brings the state back to NotRunning, which QProcess needs before start()
    // can be used again.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Its names are gone only once the bus has seen the connection close.
    return QTest::qWaitFor([] { return !owned(QString::fromLatin1(accountManagerService)); },
                           10000);
}

QString MissionControl::accountsFile()
{
    // Follows XDG_DATA_HOME as it is at the time of the call, so with a DesktopHome the file lies
    // below its .local/share.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/telepathy/mission-control/accounts.cfg");
}

MissionControl::ToolRun MissionControl::tool(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(mcTool(), arguments);
    // The event loop runs meanwhile, so that objects of the test answer Mission Control's calls.
    const bool ended =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    ToolRun run;
    run.output = process.readAll();
    // A run killed at the time-out or ended by a signal is not ok, whatever it printed before.
    run.ok = ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

QString MissionControl::accountName(const QString &accountPath)
{
    // "/org/freedesktop/Telepathy/Account/idle/irc/alice0" gives "idle/irc/alice0"; text without
    // the prefix is returned unchanged, so a bare name works as well.
    return accountPath.startsWith(accountPathPrefix) ? accountPath.mid(accountPathPrefix.size())
                                                     : accountPath;
}

QString MissionControl::addAccount(const QString &managerAndProtocol, const QString &display,
                                   const QStringList &parameters, QString *why)
{
    const ToolRun run =
        tool(QStringList{QStringLiteral("add"), managerAndProtocol, display} + parameters);
    const QString name = QString::fromUtf8(run.output).trimmed();
    // The new account's name is expected as a single line. Standard error is merged into the
    // output, so several lines mean that a message came with it and the text cannot serve as a
    // path.
    if (!run.ok || name.isEmpty() || name.contains(QLatin1Char('\n'))) {
        if (why)
            *why = QString::fromUtf8(run.output);
        return {};
    }
    return accountPathPrefix + name;
}

bool MissionControl::enable(const QString &accountPath)
{
    return tool({QStringLiteral("enable"), accountName(accountPath)}).ok;
}

bool MissionControl::remove(const QString &accountPath)
{
    return tool({QStringLiteral("remove"), accountName(accountPath)}).ok;
}

bool MissionControl::requestPresence(const QString &accountPath, const QString &status)
{
    return tool({QStringLiteral("request"), accountName(accountPath), status}).ok;
}

QStringList MissionControl::validAccounts()
{
    QStringList paths;
    const QVariant value = property(QString::fromLatin1(accountManagerPath),
                                    QStringLiteral("org.freedesktop.Telepathy.AccountManager"),
                                    QStringLiteral("ValidAccounts"));
    // An invalid value, from a failed read, casts to an empty list.
    for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(value))
        paths << path.path();
    return paths;
}

QVariant MissionControl::accountProperty(const QString &accountPath, const QString &name)
{
    return property(accountPath, QString::fromLatin1(accountInterface), name);
}

bool MissionControl::waitForConnectionStatus(const QString &accountPath, uint status, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            const QVariant value = accountProperty(accountPath, QStringLiteral("ConnectionStatus"));
            // The validity check matters: an invalid QVariant converts to 0, which is the status
            // for connected, so a failed read would otherwise end a wait for 0.
            return value.isValid() && value.toUInt() == status;
        },
        timeoutMs);
}
