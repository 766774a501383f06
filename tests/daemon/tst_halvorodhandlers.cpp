// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod handing channels to the logger and the handlers of its handlers file: contacting over
// telepathy-idle and a private ngircd, the kinds of channel each is offered (from the fake
// connection manager), and a handler that never answers.
#include "accountmanagerproxy.h"
#include "contactmanagerproxy.h"
#include "faketelepathy.h"
#include "halvorodtest.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircclient.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

class TestHalvorodHandlers : public HalvorodTest
{
    Q_OBJECT
public:
    using HalvorodTest::HalvorodTest;

private Q_SLOTS:
    void channelsToHandlers();
    void channelsOfferedByKind_data();
    void channelsOfferedByKind();
    void silentHandlerDoesNotBlock();
};

void TestHalvorodHandlers::channelsToHandlers()
{
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    writeFile(home(".config/halvoro/contacts"), "7 irc carol2\n8 irc dave2\n");
    QVERIFY(startDaemon());
    const uint handle = addIrcAccount("dispatch1", m_irc.port());
    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol2"));
    DeNorvacetHalvoroContactManagerInterface contacts(
        Halvoro::daemonService, Halvoro::contactManagerPath, QDBusConnection::sessionBus());

    // Offline accounts are connected first.
    const QDBusReply<Halvoro::ChannelInfo> suppressed =
        contacts.contactContactUsingAccount(7, handle, 0, true);
    QVERIFY2(suppressed.isValid(), qPrintable(suppressed.error().message()));
    const Halvoro::ChannelInfo first = suppressed.value();
    QVERIFY(first.connectionService.startsWith("org.freedesktop.Telepathy.Connection.idle.irc."));
    QCOMPARE(first.channelService, first.connectionService);
    QVERIFY(first.channelPath.path().startsWith(first.connectionPath.path() + '/'));
    QCOMPARE(first.targetHandleType, 1u);
    QVERIFY(first.targetHandleId != 0);
    QTRY_VERIFY(m_logger.offeredChannel(first.channelPath.path()));
    const Offered logged = m_logger.offers().constFirst();
    QCOMPARE(logged.connectionService, first.connectionService);
    QCOMPARE(logged.connectionPath, first.connectionPath.path());
    QCOMPARE(logged.channelService, first.connectionService);
    QCOMPARE(logged.incoming, false);

    // Not suppressed: pongbot is offered it too. Offers go out in order, so once pongbot has the
    // second channel it would have had the first.
    const Halvoro::ChannelInfo second =
        contacts.contactContactUsingAccount(8, handle, 0, false).value();
    QVERIFY(!second.channelPath.path().isEmpty());
    QVERIFY(second.channelPath != first.channelPath);
    QTRY_VERIFY(m_pongbot.offeredChannel(second.channelPath.path()));
    QVERIFY(m_logger.offeredChannel(second.channelPath.path()));
    QVERIFY(!m_pongbot.offeredChannel(first.channelPath.path()));

    // The same contact again: the open channel is handed back, not announced again.
    const Halvoro::ChannelInfo again =
        contacts.contactContactUsingAccount(8, handle, 0, false).value();
    QCOMPARE(again.channelPath, second.channelPath);

    // An incoming chat goes to both.
    IrcClient erin;
    QVERIFY(erin.logIn(m_irc.port(), "erin2"));
    erin.send("PRIVMSG dispatch1 :hello");
    QTRY_VERIFY(m_pongbot.offers().size() == 2);
    QVERIFY(m_pongbot.offers().last().incoming);
    QTRY_COMPARE(m_logger.offers().size(), 3);
    QCOMPARE(m_logger.offers().last().channelPath, m_pongbot.offers().last().channelPath);
    QVERIFY(m_logger.offers().last().incoming);

    // A call is refused by idle, as not supported.
    const QDBusReply<Halvoro::ChannelInfo> call =
        contacts.contactContactUsingAccount(7, handle, 1, true);
    QCOMPARE(call.error().name(), QStringLiteral("de.norvacet.Halvoro.Daemon.Error.not_supported"));
}

void TestHalvorodHandlers::channelsOfferedByKind_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("handlers"); // the handlers file: "" none, "FIFO", "/dev/zero"
    QTest::addColumn<bool>("logged");
    QTest::addColumn<bool>("handled");
    const QString contactList =
        QStringLiteral("org.freedesktop.Telepathy.Channel.Type.ContactList");
    const QString roomList = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.RoomList");
    const QString both = "text de.norvacet.pongbot /TextChannelHandler\n"
                         "call de.norvacet.pongbot /TextChannelHandler\n";
    QTest::newRow("text") << FakeTp::textType << QString() << true << true;
    QTest::newRow("Call1") << FakeTp::callType << both << true << true;
    QTest::newRow("StreamedMedia") << FakeTp::mediaType << both << true << true;
    QTest::newRow("contact list") << contactList << QString() << false << false;
    QTest::newRow("contact list, handlers for conversations")
        << contactList << both << false << false;
    QTest::newRow("contact list, named in the handlers file")
        << contactList << contactList + " de.norvacet.pongbot /TextChannelHandler\n"
        << true << true;
    QTest::newRow("room list, another kind named")
        << roomList << contactList + " de.norvacet.pongbot /TextChannelHandler\n"
        << false << false;
    // An unreadable handlers file names no handler; the logger still has every conversation.
    QTest::newRow("text, handlers file a FIFO") << FakeTp::textType << "FIFO" << true << false;
    QTest::newRow("text, handlers file a link to /dev/zero")
        << FakeTp::textType << "/dev/zero" << true << false;
}

// A channel reaches the logger and the handlers only when it is a conversation, or of a kind a
// line of the handlers file names. Channels come from the fake connection manager.
void TestHalvorodHandlers::channelsOfferedByKind()
{
    QFETCH(QString, type);
    QFETCH(QString, handlers);
    QFETCH(bool, logged);
    QFETCH(bool, handled);
    const QString handlersPath = home(".config/halvoro/handlers");
    QVERIFY(QDir().mkpath(QFileInfo(handlersPath).absolutePath()));
    if (handlers == "FIFO")
        QCOMPARE(::mkfifo(QFile::encodeName(handlersPath).constData(), 0600), 0);
    else if (handlers == "/dev/zero")
        QVERIFY(QFile::link(handlers, handlersPath));
    else if (!handlers.isEmpty())
        writeFile(handlersPath, handlers.toUtf8());
    FakeTelepathy fake;
    fake.addManager("fake", {{"irc", FakeTelepathy::ircParameters()}});
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    const uint handle = accounts
                            .addAccount({{"protocol", "irc"},
                                         {"manager", "fake"},
                                         {"account", "anna"},
                                         {"server", "127.0.0.1"}})
                            .value();
    QVERIFY(handle != 0);
    QVERIFY(accounts.statusChange(handle, 2).value() >= 0);
    QCOMPARE(fake.requestedConnections().size(), 1);
    const QString connection = fake.requestedConnections().first();

    FakeChannelSpec spec;
    spec.type = type;
    spec.targetHandleType =
        type == FakeTp::textType || type == FakeTp::callType || type == FakeTp::mediaType
            ? 1
            : 3; // a contact list's handle type: a list
    spec.targetId = QStringLiteral("subscribe");
    const QString channel = fake.addChannel(connection, spec);
    // A chat after it: once the logger has been offered that, it has been offered all before.
    FakeChannelSpec after;
    after.targetId = QStringLiteral("bob");
    const QString chat = fake.addChannel(connection, after);
    QTRY_VERIFY(m_logger.offeredChannel(chat));
    QCOMPARE(m_logger.offeredChannel(channel), logged);
    QCOMPARE(m_logger.offers().size(), logged ? 2 : 1);
    if (handled)
        QTRY_VERIFY(m_pongbot.offeredChannel(channel));
    else if (handlers.isEmpty() || handlers.startsWith("text"))
        QTRY_VERIFY(m_pongbot.offeredChannel(chat)); // the same order for the handler
    QCOMPARE(m_pongbot.offeredChannel(channel), handled);
    if (handlers == "FIFO" || handlers == "/dev/zero") {
        QVERIFY(waitForError(*m_daemon, m_seen, "Cannot read \"" + handlersPath.toUtf8()));
        QVERIFY(m_pongbot.offers().isEmpty());
        QVERIFY(QFileInfo(handlersPath).isSymLink() || !QFileInfo(handlersPath).isFile());
    }
}

void TestHalvorodHandlers::silentHandlerDoesNotBlock()
{
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    writeFile(home(".config/halvoro/handlers"), "# kind service path, asked in this order\n"
                                                "text de.norvacet.Halvoro.Test.Silent /Silent\n"
                                                "text de.norvacet.Halvoro.Test.Absent /Nobody\n"
                                                "this line is broken\n"
                                                "text de.norvacet.pongbot /TextChannelHandler\n");
    QVERIFY(startDaemon());
    const uint handle = addIrcAccount("silent1", m_irc.port());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);

    IrcClient frank;
    QVERIFY(frank.logIn(m_irc.port(), "frank3"));
    frank.send("PRIVMSG silent1 :anyone?");
    QTRY_COMPARE(m_silent.offers().size(), 1);
    // The daemon goes on answering while the first handler keeps silent.
    QCOMPARE(accounts.listAccounts().value(), QList<uint>{handle});
    QVERIFY(m_pongbot.offers().isEmpty());
    // After the silent one's time is up and the absent one fails, pongbot gets the channel.
    QTRY_VERIFY_WITH_TIMEOUT(m_pongbot.offers().size() == 1, 30000);
    QCOMPARE(m_pongbot.offers().first().channelPath, m_silent.offers().first().channelPath);
    QVERIFY(m_logger.offeredChannel(m_silent.offers().first().channelPath));
    QVERIFY(waitForError(*m_daemon, m_seen, "Ignoring a broken line"));
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestHalvorodHandlers)

#include "tst_halvorodhandlers.moc"
