// SPDX-License-Identifier: LGPL-2.1-or-later
// channellog --follow against the fixture logger: new entries shown as the logger stores them,
// positions after the log is cleared and after another client's removal, a logger started anew,
// a reader that goes away, and the bus going away.
#include "channellogtest.h"
#include "halvoronames.h"
#include "halvorotypes.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QJsonArray>
#include <QTest>

#include <csignal>

namespace {
using Halvoro::LogEntry;

// How many connections the process `pid` has to the test's bus, all answering
// org.freedesktop.DBus.Peer.Ping within a second; -1 when one does not.
int connectionsAnswering(qint64 pid)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    int answering = 0;
    for (const QString &name : bus.interface()->registeredServiceNames().value()) {
        if (!name.startsWith(QLatin1Char(':')) || bus.interface()->servicePid(name).value() != pid)
            continue;
        const QDBusMessage ping = QDBusMessage::createMethodCall(
            name, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
            QStringLiteral("Ping"));
        if (bus.call(ping, QDBus::Block, 1000).type() != QDBusMessage::ReplyMessage)
            return -1;
        ++answering;
    }
    return answering;
}
} // namespace

class TestChannellogFollow : public ChannellogTest
{
    Q_OBJECT
public:
    using ChannellogTest::ChannellogTest;

private Q_SLOTS:
    // Every test here follows the fixture logger, started once.
    void initTestCase();
    void follow_data();
    void follow();
    void followIntoClosedPipe();
    void followAcrossLoggerRestart();
    void followAcrossForget();
    void followWhenTheBusGoesAway();
};

void TestChannellogFollow::initTestCase()
{
    ChannellogTest::initTestCase();
    QVERIFY(m_logger.start(m_home.environment()));
}

void TestChannellogFollow::follow_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestChannellogFollow::follow()
{
    QFETCH(int, signal);
    auto log = logProxy();
    const uint before = log->numberOfEntries().value();
    QVERIFY(before >= uint(fixture.size()));

    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(programPath(QStringLiteral("channellog")),
                  {QStringLiteral("--follow"), QStringLiteral("--format=json"),
                   QStringLiteral("--contact=bob"), QStringLiteral("--contact=erin"),
                   QStringLiteral("--contact=frank")});
    QByteArray out;
    QByteArray err;
    const auto lines = [&] {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return jsonLines(out);
    };
    QTRY_COMPARE_WITH_TIMEOUT(positions(lines()), QList<int>({1, 4}), 15000);
    // Both of its connections (the batches are read on one of their own) answer while it waits.
    QCOMPARE(connectionsAnswering(process.processId()), 2);

    // New entries that match appear as the logger stores them; others do not.
    QVERIFY(addEntry(QStringLiteral("zed")));
    QVERIFY(addEntry(QStringLiteral("erin")));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 3, 15000);
    QCOMPARE(lines().last().value(QLatin1String("position")).toInt(), int(before + 1));
    QCOMPARE(lines().last().value(QLatin1String("contacts")).toArray(),
             QJsonArray({QStringLiteral("erin")}));
    QCOMPARE(lines().last().value(QLatin1String("direction")).toString(),
             QStringLiteral("incoming"));

    // After a clear, positions start again at 0.
    QVERIFY(QDBusReply<void>(log->clearLog()).isValid());
    QTRY_VERIFY_WITH_TIMEOUT((lines(), err.contains("the log was cleared")), 15000);
    QVERIFY(addEntry(QStringLiteral("frank")));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 4, 15000);
    QCOMPARE(lines().last().value(QLatin1String("position")).toInt(), 0);
    QCOMPARE(lines().last().value(QLatin1String("contacts")).toArray(),
             QJsonArray({QStringLiteral("frank")}));
    QCOMPARE(process.state(), QProcess::Running);

    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    // The fixture again, for the next run.
    QVERIFY(QDBusReply<void>(log->clearLog()).isValid());
    m_logger.stop(SIGTERM);
    QByteArray content;
    for (const LogEntry &entry : fixture)
        content += fileLine(entry);
    QVERIFY(m_home.write(content));
    QVERIFY(m_logger.start(m_home.environment()));
}

void TestChannellogFollow::followIntoClosedPipe()
{
    // `head` goes after one line while channellog waits for new entries: it ends at once, with
    // status 0 (pipefail makes the pipeline's status channellog's).
    QProcess shell;
    shell.setProcessEnvironment(environment());
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("set -o pipefail; \"$0\" --follow | head -n 1"),
                 programPath(QStringLiteral("channellog"))});
    QVERIFY(shell.waitForFinished(15000));
    QCOMPARE(shell.readAllStandardOutput().left(3), QByteArray("POS"));
    QCOMPARE(shell.exitCode(), 0);
    QCOMPARE(shell.readAllStandardError(), QByteArray());
}

void TestChannellogFollow::followAcrossLoggerRestart()
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(
        programPath(QStringLiteral("channellog")),
        {QStringLiteral("--follow"), QStringLiteral("--format=json"), QStringLiteral("--last=1")});
    QByteArray out;
    const auto lines = [&] {
        out += process.readAllStandardOutput();
        return jsonLines(out);
    };
    QTRY_COMPARE_WITH_TIMEOUT(positions(lines()), QList<int>({8}), 15000);

    // A logger started anew, with an entry more in its file than the last one announced: the
    // entry is written when the new logger appears, without an announcement of its own.
    QCOMPARE(m_logger.stop(SIGTERM).exitStatus, 0);
    const LogEntry added =
        logEntry(1700400000, 0, 1700400009, QStringLiteral("sip"), true, {QStringLiteral("gina")});
    QByteArray content;
    for (const LogEntry &entry : fixture)
        content += fileLine(entry);
    QVERIFY(m_home.write(content + fileLine(added)));
    QVERIFY(m_logger.start(m_home.environment()));
    QTRY_COMPARE_WITH_TIMEOUT(positions(lines()), QList<int>({8, 9}), 15000);
    QCOMPARE(lines().last(), expectedJson(9, added));
    // The new logger's announcements reach it as the old one's did.
    QVERIFY(addEntry(QStringLiteral("hank")));
    QTRY_COMPARE_WITH_TIMEOUT(positions(lines()), QList<int>({8, 9, 10}), 15000);
    QCOMPARE(lines().last().value(QLatin1String("contacts")).toArray(),
             QJsonArray({QStringLiteral("hank")}));

    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitCode(), 0);

    m_logger.stop(SIGTERM);
    QVERIFY(m_home.write(content));
    QVERIFY(m_logger.start(m_home.environment()));
}

void TestChannellogFollow::followAcrossForget()
{
    // Another client's removal renumbers the log while channellog follows it: the entries
    // stored afterwards are shown once each, at their new positions.
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(programPath(QStringLiteral("channellog")),
                  {QStringLiteral("--follow"), QStringLiteral("--format=json")});
    QByteArray out;
    const auto lines = [&] {
        out += process.readAllStandardOutput();
        return jsonLines(out);
    };
    QTRY_COMPARE_WITH_TIMEOUT(positions(lines()), QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}), 15000);

    QVERIFY(addEntry(QStringLiteral("erin")));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 10, 15000);
    const Run forgot = channellog(
        {QStringLiteral("--contact=alice"), QStringLiteral("--forget"), QStringLiteral("--yes")});
    QCOMPARE(forgot.status, 0);
    QCOMPARE(forgot.out, QByteArray("Removed 2 entries.\n"));
    // Entries stored right after the removal, and one after a second removal below them.
    QVERIFY(addEntry(QStringLiteral("frank")));
    QVERIFY(addEntry(QStringLiteral("gina")));
    const Run again = channellog(
        {QStringLiteral("--contact=bob"), QStringLiteral("--forget"), QStringLiteral("--yes")});
    QCOMPARE(again.out, QByteArray("Removed 2 entries.\n"));
    QVERIFY(addEntry(QStringLiteral("hal")));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 13, 15000);
    QCOMPARE(positions(lines()).mid(9), QList<int>({9, 8, 9, 8}));
    QStringList shown;
    for (const QJsonObject &line : lines().mid(9))
        shown.append(line.value(QLatin1String("contacts")).toArray().first().toString());
    QCOMPARE(shown, QStringList({QStringLiteral("erin"), QStringLiteral("frank"),
                                 QStringLiteral("gina"), QStringLiteral("hal")}));
    // What it showed last is where the log has it.
    auto log = logProxy();
    QCOMPARE(log->getEntry(8).value().contacts, QStringList{QStringLiteral("hal")});

    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(restoreFixture());
}

void TestChannellogFollow::followWhenTheBusGoesAway()
{
    // A bus of this test's own, with a logger on it, that goes away under a following channellog.
    QProcess bus;
    bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--print-address=1")});
    QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 15000);
    const QString address = QString::fromUtf8(bus.readLine().trimmed());
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    QProcessEnvironment loggerEnv = m_home.environment();
    loggerEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    auto logger = startProgram(QStringLiteral("logger"), {}, loggerEnv);
    QTRY_COMPARE_WITH_TIMEOUT(channellog({QStringLiteral("--last=0")}, env).status, 0, 15000);

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(programPath(QStringLiteral("channellog")), {QStringLiteral("--follow")});
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += process.readAllStandardOutput()).count('\n') == 10, 15000);

    bus.terminate();
    QVERIFY(bus.waitForFinished(15000));
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitCode(), 3);
    QCOMPARE(process.readAllStandardError(), QByteArray("channellog: the session bus went away\n"));
    logger->kill();
    logger->waitForFinished();
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestChannellogFollow)

#include "tst_channellogfollow.moc"
