// SPDX-License-Identifier: LGPL-2.1-or-later
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QtDebug>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
// Runs a dbus-daemon from a configuration written into a temporary folder, and ends it together
// with the services it started. launch() fills in this template (%1 is the folder for the socket,
// %2 the activation folder), starts the daemon and reads its address; start() also exports that
// address, which has to happen before QtDBus first opens the session bus. The daemon's process
// group, kept in m_group, is how teardown finds services that outlive the daemon. The free
// functions at the end use the session bus and run connection managers on it.
const char configTemplate[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%2</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
// Whether a process of `group` still runs; zombies, which wait for whoever reaps orphans, do not.
bool groupAlive(pid_t group)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        // A process can end between the listing and this open; it is then simply passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid pgrp ...: the command may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        // "42 (a (b) c) S 1 40 40" is cut after the last ")" and the space to "S 1 40 40", so
        // field 0 is the state, 1 the parent and 2 the process group.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == group && fields[0] != "Z")
            return true;
    }
    return false;
}
} // namespace

TestBus::TestBus() = default;

TestBus::~TestBus()
{
    // The daemon goes first, so that it cannot start another service while the group is being
    // ended.
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
    }
    endStartedServices();
}

void TestBus::endStartedServices()
{
    // The services the bus started are in its process group and outlive it: one started just
    // before the bus ended has no bus to notice leaving, and would keep the test's output open.
    if (m_group <= 0)
        return;
    // A negative number addresses the whole process group.
    if (::kill(-m_group, SIGTERM) != 0)
        return; // none left
    // Looks every 50 ms, at most 100 times, so 5 s in all; services that end sooner cut the wait
    // short.
    for (int waited = 0; waited < 5000 && groupAlive(m_group); waited += 50)
        ::usleep(50 * 1000);
    ::kill(-m_group, SIGKILL);
    m_group = 0;
}

QString TestBus::serviceDir() const
{
    return m_dir.filePath(QStringLiteral("services"));
}

bool TestBus::start()
{
    if (!launch())
        return false;
    // QtDBus reads this variable when the session bus is first used and keeps that connection, so
    // setting it later would not move the process to this bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLatin1());
    return true;
}

void TestBus::kill()
{
    m_daemon.kill();
    // m_group keeps its value, so the destructor still ends the services left behind by a killed
    // bus.
    m_daemon.waitForFinished();
}

bool TestBus::launch()
{
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkpath(QStringLiteral("services")))
        return false;
    const QString configPath = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly))
        return false;
    // Both values are filled in by one arg() call, so a "%2" inside the first path would not be
    // replaced.
    config.write(QString::fromLatin1(configTemplate).arg(m_dir.path(), serviceDir()).toUtf8());
    // Closing writes out the buffered text before the daemon reads the file.
    config.close();

    // The bus goes with the test program, also when the test crashes; it leads a process group
    // of its own, which the services it starts join.
    m_daemon.setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
    });
    // Only standard error is passed through; standard output stays readable here because
    // --print-address=1 writes the address to it.
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                    QStringLiteral("--config-file=") + configPath});
    if (!m_daemon.waitForStarted(10000)) {
        qWarning() << "cannot start dbus-daemon:" << m_daemon.errorString();
        return false;
    }
    // The child made itself a group leader with setpgid(0, 0), so its process id is also the
    // group's id.
    m_group = pid_t(m_daemon.processId());
    // The address may arrive in pieces, so this reads until a whole line is there. The 10 s apply
    // to each piece, and a daemon that exits ends the wait too.
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(10000)) {
            qWarning() << "dbus-daemon printed no address";
            return false;
        }
    }
    m_address = QString::fromLatin1(m_daemon.readLine().trimmed());
    return true;
}

QDBusMessage busCall(const QString &service, const QString &path, const QString &iface,
                     const QString &member, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, iface, member);
    message.setArguments(arguments);
    // Blocks this thread until the reply, an error or QtDBus's time-out, without running its event
    // loop.
    return QDBusConnection::sessionBus().call(message);
}

uint connectionStatus(const QString &service, const QString &path)
{
    const QDBusMessage reply = busCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        {QStringLiteral("org.freedesktop.Telepathy.Connection"), QStringLiteral("Status")});
    return reply.type() == QDBusMessage::ReplyMessage
               ? reply.arguments().value(0).value<QDBusVariant>().variant().toUInt()
               : 2u;
}

bool startManager(QProcess &process, const QString &program, const QString &persistVariable,
                  const QString &busName)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(persistVariable, QStringLiteral("1"));
    // The variable is set only for the child; this process's own environment is left as it is.
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(program, {});
    return QTest::qWaitFor(
        [&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(busName); },
        15000);
}

void stopManager(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
}
