// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole chain as a user runs it: halvorod, the logger and pongbot as programs on a private bus,
// telepathy-idle started by the bus, a private ngircd on 127.0.0.1 and a plain IRC client on it,
// and the tools driving it all. Skipped, with the reason, where ngircd or telepathy-idle are
// missing.
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircclient.h"
#include "ircserver.h"
#include "loggerrun.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>

class TestEndToEnd : public QObject
{
    Q_OBJECT
public:
    explicit TestEndToEnd(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void pingAndPong();

private:
    // Starts a service of ours on the test's bus, under the test's HOME and XDG folders.
    std::unique_ptr<QProcess> startService(const QString &program, const QString &service)
    {
        return ::startService(program, service,
                              withXdgFolders(m_home.environment(), m_home.path()));
    }

    QString m_serviceDir;
    IrcServer m_irc;
    LoggerHome m_home;
    LoggerRun m_logger;
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_pongbot;
};

void TestEndToEnd::initTestCase()
{
    Halvoro::registerTypes();
    HALVORO_START_IRC(m_irc);

    QVERIFY(IrcServer::installIdle(m_home.path() + "/system", m_serviceDir));
    QVERIFY(writeFile(m_home.path() + "/.config/halvoro/contacts", "7 irc carol\n"));

    QVERIFY(m_logger.start(m_home.environment()));
    m_pongbot = startService(QStringLiteral("pongbot"), QStringLiteral("de.norvacet.pongbot"));
    QVERIFY(m_pongbot);
    m_daemon = startService(QStringLiteral("halvorod"), Halvoro::daemonService);
    QVERIFY(m_daemon);
}

void TestEndToEnd::cleanupTestCase()
{
    if (m_daemon) {
        const ToolResult daemon = endProgram(*m_daemon, SIGTERM);
        QVERIFY2(daemon.exitedNormally && daemon.exitStatus == 0, daemon.standardError.constData());
    }
    if (m_pongbot) {
        const ToolResult pongbot = endProgram(*m_pongbot, SIGTERM);
        QVERIFY2(pongbot.exitedNormally && pongbot.exitStatus == 0,
                 pongbot.standardError.constData());
    }
    const ToolResult logger = m_logger.stop(SIGTERM);
    QVERIFY2(logger.exitedNormally && logger.exitStatus == 0, logger.standardError.constData());
}

void TestEndToEnd::pingAndPong()
{
    const uint before = uint(QDateTime::currentSecsSinceEpoch());
    QCOMPARE(runTool(QStringLiteral("protocollist"), {}).standardError, QByteArray("\"irc\" \n"));
    QCOMPARE(runTool(QStringLiteral("preferredbackend"), {QStringLiteral("irc")}).standardError,
             QByteArray("\"idle\" \n"));

    const QString port = QStringLiteral("port=i:%1").arg(m_irc.port());
    const QString server = QStringLiteral("server=s:127.0.0.1");
    const uint alice =
        handleFrom(runTool(QStringLiteral("profileadd"), {QStringLiteral("account=s:alice"), server,
                                                          port, QStringLiteral("protocol=s:irc")}));
    const uint bob = handleFrom(
        runTool(QStringLiteral("profileadd"),
                {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:bob"), server, port}));
    QVERIFY(alice != 0 && bob != 0 && alice != bob);
    for (uint handle : {alice, bob}) {
        const ToolResult online =
            runTool(QStringLiteral("statuschange"), {QString::number(handle), QStringLiteral("2")});
        QCOMPARE(online.exitStatus, 0);
        QCOMPARE(online.standardError, QByteArray());
    }

    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol"));
    std::unique_ptr<QProcess> dial =
        startProgram(QStringLiteral("textdial"), {QString::number(alice), QStringLiteral("7")});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QVERIFY(carol.waitFor("ping from Halvoro!"));
    QCOMPARE(carol.messagesFrom("alice"), QByteArrayList{"ping from Halvoro!"});

    // A chat that carol opens with bob reaches pongbot through the daemon.
    carol.send("PRIVMSG bob :ping?");
    QVERIFY(carol.waitFor("pong!"));
    QCOMPARE(carol.messagesFrom("bob"), QByteArrayList{"pong!"});
    endProgram(*dial, SIGTERM, dialed);

    // Offline closes both channels, and each becomes one log entry: alice's first.
    for (uint handle : {alice, bob}) {
        QCOMPARE(runTool(QStringLiteral("statuschange"), {QString::number(handle), "1"}).exitStatus,
                 0);
    }
    std::unique_ptr<LogProxy> log = logProxy();
    QTRY_COMPARE_WITH_TIMEOUT(log->numberOfEntries().value(), 2u, 15000);
    const uint after = uint(QDateTime::currentSecsSinceEpoch());
    QByteArray logged;
    for (uint i = 0; i < 2; ++i) {
        const QDBusReply<Halvoro::LogEntry> reply = log->getEntry(i);
        QVERIFY2(reply.isValid(), qPrintable(reply.error().message()));
        const Halvoro::LogEntry entry = reply.value();
        QVERIFY(before <= entry.startTime && entry.startTime <= entry.endTime);
        QVERIFY(entry.endTime <= after);
        // A private chat has no members to wait for, so it never counts as connected.
        QCOMPARE(entry.connectTime, 0u);
        QCOMPARE(fields(entry).mid(3),
                 (QVariantList{QStringLiteral("irc"), i == 1, QStringList{"carol"}}));
        logged += fileLine(entry);
    }
    QCOMPARE(m_home.read(), logged);
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestEndToEnd)

#include "tst_endtoend.moc"
