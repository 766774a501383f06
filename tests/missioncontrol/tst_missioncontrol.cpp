// SPDX-License-Identifier: LGPL-2.1-or-later
// The Mission Control harness against the real Mission Control, telepathy-idle and a private
// ngircd: accounts made with mc-tool come online, live in the test's own home and outlive a crash
// of Mission Control.
#include "ircserver.h"
#include "missioncontrol.h"
#include "testbus.h"

#include <QDBusArgument>
#include <QDir>
#include <QFile>
#include <QTest>

// Runs account scenarios on one Mission Control and one IRC server, which initTestCase starts once
// and the tests share. Accounts are handled through static MissionControl helpers that take object
// paths, while m_mc is the process itself, which the crash test kills and starts again. The tests
// that create accounts remove them at the end, and the last one compares against a list taken at
// its own start. The members are destroyed in reverse order, so m_mc goes before m_irc.
class TestMissionControl : public QObject
{
    Q_OBJECT
public:
    explicit TestMissionControl(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void accountComesOnline();
    void accountsOutliveACrash();
    void refusedAccountLeavesNothing();

private:
    QString m_serviceDir;
    IrcServer m_irc;
    MissionControl m_mc;
};

void TestMissionControl::initTestCase()
{
    // Everything the bus and Mission Control write stays below the test's home.
    QVERIFY(MissionControl::accountsFile().startsWith(QDir::homePath() + QLatin1Char('/')));
    QVERIFY(qEnvironmentVariable("TMPDIR").startsWith(QDir::homePath()));
    // The IRC server comes first because accountComesOnline needs its port. A failure in this
    // function keeps the tests below from running.
    HALVORO_START_IRC(m_irc);
    QVERIFY(IrcServer::installIdle(qEnvironmentVariable("XDG_DATA_DIRS"), m_serviceDir));
    HALVORO_START_MISSION_CONTROL(m_mc);
}

void TestMissionControl::accountComesOnline()
{
    QString why;
    const QString account = MissionControl::addAccount(
        QStringLiteral("idle/irc"), QStringLiteral("Alice"),
        {QStringLiteral("string:account=alice"), QStringLiteral("string:server=127.0.0.1"),
         QStringLiteral("uint:port=%1").arg(m_irc.port())},
        &why);
    QVERIFY2(account.startsWith(QLatin1String("/org/freedesktop/Telepathy/Account/idle/irc/")),
             qPrintable(why));
    // The 35 characters skipped are "/org/freedesktop/Telepathy/Account/", so the name is what
    // follows, starting with "idle/irc/".
    QCOMPARE(MissionControl::accountName(account), account.mid(35));
    QVERIFY(MissionControl::validAccounts().contains(account));
    QCOMPARE(MissionControl::accountProperty(account, QStringLiteral("Enabled")).toBool(), false);
    QCOMPARE(MissionControl::accountProperty(account, QStringLiteral("DisplayName")).toString(),
             QStringLiteral("Alice"));

    // A new account starts disabled, as checked above, so it is enabled before a presence is
    // requested.
    QVERIFY(MissionControl::enable(account));
    QVERIFY(MissionControl::requestPresence(account, QStringLiteral("available")));
    // In Telepathy's connection status 0 is connected and 2, awaited below, is disconnected.
    QVERIFY(MissionControl::waitForConnectionStatus(account, 0));
    QVERIFY(MissionControl::requestPresence(account, QStringLiteral("offline")));
    QVERIFY(MissionControl::waitForConnectionStatus(account, 2));

    QVERIFY(MissionControl::remove(account));
    QVERIFY(
        QTest::qWaitFor([&] { return !MissionControl::validAccounts().contains(account); }, 20000));
}

void TestMissionControl::accountsOutliveACrash()
{
    // No port is given: this account is never enabled here, so it needs no server.
    const QString account = MissionControl::addAccount(
        QStringLiteral("idle/irc"), QStringLiteral("Bob"),
        {QStringLiteral("string:account=bob"), QStringLiteral("string:server=127.0.0.1")});
    QVERIFY(!account.isEmpty());
    QFile file(MissionControl::accountsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The account must be in the file before the kill, since the restarted process has only what
    // was stored to find it by.
    QVERIFY(file.readAll().contains("[" + MissionControl::accountName(account).toUtf8() + "]"));

    QVERIFY(m_mc.kill());
    QVERIFY(!m_mc.isRunning());
    QVERIFY(MissionControl::validAccounts().isEmpty()); // nobody answers now
    QVERIFY(!MissionControl::tool({QStringLiteral("list")}).ok);

    QString why;
    QVERIFY2(m_mc.start(&why), qPrintable(why));
    QVERIFY(MissionControl::validAccounts().contains(account));
    QVERIFY(MissionControl::remove(account));
}

void TestMissionControl::refusedAccountLeavesNothing()
{
    // Comparing with this list, not with an empty one, keeps the test independent of accounts that
    // an earlier failed test left behind.
    const QStringList before = MissionControl::validAccounts();
    QString why;
    QVERIFY(MissionControl::addAccount(QStringLiteral("idle/irc"), QStringLiteral("Carol"),
                                       {QStringLiteral("string:account=carol"),
                                        QStringLiteral("string:no-such-parameter=1")},
                                       &why)
                .isEmpty());
    // The reason has to name the bad parameter, which shows that the refusal was not for something
    // else.
    QVERIFY2(why.contains("no-such-parameter"), qPrintable(why));
    QVERIFY(MissionControl::addAccount(QStringLiteral("nosuchmanager/irc"), QStringLiteral("Dave"),
                                       {QStringLiteral("string:account=dave")})
                .isEmpty());
    QCOMPARE(MissionControl::validAccounts(), before);
}

HALVORO_DESKTOP_TEST_MAIN(TestMissionControl)
#include "tst_missioncontrol.moc"
