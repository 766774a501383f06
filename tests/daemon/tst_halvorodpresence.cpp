// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod's presence changes driving a connection through telepathy-idle and a private ngircd:
// online, away and offline as the server sees them, connections that cannot be made, and
// connections that end under the daemon, seen and made again.
#include "accountmanagerproxy.h"
#include "contactmanagerproxy.h"
#include "halvorodtest.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircclient.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QTest>

#include <csignal>

class TestHalvorodPresence : public HalvorodTest
{
    Q_OBJECT
public:
    using HalvorodTest::HalvorodTest;

private Q_SLOTS:
    void presenceDrivesConnection();
    void connectionFailures_data();
    void connectionFailures();
    void endedConnectionsSeen_data();
    void endedConnectionsSeen();
};

void TestHalvorodPresence::presenceDrivesConnection()
{
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    QVERIFY(startDaemon());
    const uint handle = addIrcAccount("presence1", m_irc.port());
    QVERIFY(handle != 0);
    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol"));
    auto online = [&carol](const QByteArray &query) {
        carol.clear();
        carol.send("ISON presence1 " + query);
        return carol.waitFor(" 303 carol :") && carol.lines().join().contains(":presence1");
    };
    QVERIFY(!online("a"));

    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    QVERIFY(online("b"));
    // idle has no SimplePresence: online stays online, and the daemon says it set no presence.
    QCOMPARE(accounts.statusChange(handle, 6).value(), 1);
    QCOMPARE(accounts.statusChangeAndMessage(handle, 2, "back soon").value(), 1);
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    QVERIFY(online("c"));

    QCOMPARE(accounts.statusChange(handle, 1).value(), 0);
    QTRY_VERIFY(!online("d"));
    QCOMPARE(accounts.statusChange(handle, 1).value(), 0); // offline already

    // Online again, then dropped: dropping disconnects.
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    QVERIFY(online("e"));
    QVERIFY(QDBusReply<void>(accounts.profileDrop(handle)).isValid());
    QTRY_VERIFY_WITH_TIMEOUT(!online("f"), 15000);
}

void TestHalvorodPresence::connectionFailures_data()
{
    QTest::addColumn<QString>("nick");
    QTest::addColumn<bool>("closedPort");
    QTest::newRow("server not listening") << "failure1" << true;
    QTest::newRow("nick the server refuses") << "1bad" << false;
}

void TestHalvorodPresence::connectionFailures()
{
    QFETCH(QString, nick);
    QFETCH(bool, closedPort);
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    writeFile(home(".config/halvoro/contacts"), "7 irc carol\n");
    QVERIFY(startDaemon());
    quint16 port = m_irc.port();
    if (closedPort)
        port = IrcServer::freePort();
    const uint handle = addIrcAccount(nick, port);
    QVERIFY(handle != 0);
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.statusChange(handle, 2).value(), -3);

    // No connection can be made: the answer says so with an empty connectionService.
    DeNorvacetHalvoroContactManagerInterface contacts(
        Halvoro::daemonService, Halvoro::contactManagerPath, QDBusConnection::sessionBus());
    const QDBusReply<Halvoro::ChannelInfo> info =
        contacts.contactContactUsingAccount(7, handle, 0, true);
    QVERIFY2(info.isValid(), qPrintable(info.error().message()));
    QVERIFY(info.value().connectionService.isEmpty());
    QVERIFY(m_logger.offers().isEmpty());
}

void TestHalvorodPresence::endedConnectionsSeen_data()
{
    QTest::addColumn<bool>("managerKilled"); // else the IRC server goes away under the connection
    QTest::addColumn<bool>("byContact");     // else the account is brought back by statusChange
    QTest::newRow("server gone, statusChange") << false << false;
    QTest::newRow("manager killed, contacting") << true << true;
}

void TestHalvorodPresence::endedConnectionsSeen()
{
    QFETCH(bool, managerKilled);
    QFETCH(bool, byContact);
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    // A server of this test's own, so that stopping it ends no other test's connections.
    IrcServer server;
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    writeFile(home(".config/halvoro/contacts"), "7 irc carol4\n");
    QVERIFY(startDaemon());
    const uint handle = addIrcAccount("ended1", server.port());
    QVERIFY(handle != 0);
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);

    if (managerKilled) {
        const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
            QStringLiteral("org.freedesktop.Telepathy.ConnectionManager.idle"));
        QVERIFY2(pid.isValid(), qPrintable(pid.error().message()));
        QCOMPARE(::kill(pid_t(pid.value()), SIGKILL), 0);
    } else {
        server.stop();
        QVERIFY2(server.start(&why, server.port()), qPrintable(why));
    }
    QVERIFY(waitForError(*m_daemon, m_seen, "Account 1 : \"The connection"));

    IrcClient carol;
    QVERIFY(carol.logIn(server.port(), "carol4"));
    auto online = [&carol](const QByteArray &query) {
        carol.clear();
        carol.send("ISON ended1 " + query);
        return carol.waitFor(" 303 carol4 :") && carol.lines().join().contains(":ended1");
    };
    // The server lets the nick go once it has seen the old link drop.
    QTRY_VERIFY(!online("a"));
    if (byContact) {
        DeNorvacetHalvoroContactManagerInterface contacts(
            Halvoro::daemonService, Halvoro::contactManagerPath, QDBusConnection::sessionBus());
        const QDBusReply<Halvoro::ChannelInfo> info =
            contacts.contactContactUsingAccount(7, handle, 0, true);
        QVERIFY2(info.isValid(), qPrintable(info.error().message()));
        QVERIFY(!info.value().connectionService.isEmpty());
    } else {
        QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    }
    QVERIFY(online("b"));
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestHalvorodPresence)

#include "tst_halvorodpresence.moc"
