// SPDX-License-Identifier: LGPL-2.1-or-later
// What halvorod refuses, and says: accounts it cannot add, calls naming unknown accounts, contacts
// or levels, and a second daemon on the bus.
#include "accountmanagerproxy.h"
#include "halvorodtest.h"
#include "halvoronames.h"
#include "protocolmanagerproxy.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QTest>

// Exercises the daemon's refusals over the session bus, against a daemon that each test function
// starts for itself. The two table-driven tests run once per row, so an account added by one row
// is expected to be absent in the next. A refusal shows in one of several forms: a handle of 0
// with the reason on the daemon's error output, a D-Bus error, a reply of -1, or, for a second
// process, an exit code. Both table-driven tests also list the accounts afterwards, to show that a
// refused call left nothing behind.
class TestHalvorodRefusals : public HalvorodTest
{
    Q_OBJECT
public:
    using HalvorodTest::HalvorodTest;

private Q_SLOTS:
    void addAccountRefusals_data();
    void addAccountRefusals();
    void unknownHandlesAndContacts_data();
    void unknownHandlesAndContacts();
    void secondDaemonRefused();
};

void TestHalvorodRefusals::addAccountRefusals_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("reason"); // empty: the account is made

    // Enough for an irc account as it stands: the port is optional, as the "manager named" row
    // shows by succeeding without one. Each row built on this map therefore differs from a working
    // request in one setting.
    const QVariantMap irc{{"protocol", "irc"}, {"account", "anna"}, {"server", "127.0.0.1"}};
    // Takes the map by value, so a row's change never reaches `irc` or the rows after it.
    auto with = [](QVariantMap map, const QString &key, const QVariant &value) {
        map.insert(key, value);
        return map;
    };
    QTest::newRow("port as text") << with(irc, "port", "6697") << QByteArray();
    QTest::newRow("port as number") << with(irc, "port", 6697) << QByteArray();
    QTest::newRow("manager named") << with(irc, "manager", "beta") << QByteArray();
    QTest::newRow("no protocol") << QVariantMap{{"account", "anna"}}
                                 << QByteArray("no \"protocol\" is given");
    QTest::newRow("protocol nobody serves")
        << QVariantMap{{"protocol", "sip"}, {"account", "anna"}}
        << QByteArray("no connection manager serves protocol \"sip\"");
    // alpha exists but serves no jabber, while beta does. A manager named in the settings is held
    // to, not swapped for one that would fit.
    QTest::newRow("manager not serving the protocol")
        << QVariantMap{{"protocol", "jabber"}, {"manager", "alpha"}, {"account", "anna"}}
        << QByteArray("connection manager \"alpha\" does not serve protocol \"jabber\"");
    QTest::newRow("required parameter missing")
        << QVariantMap{{"protocol", "irc"}, {"account", "anna"}}
        << QByteArray("the required parameter \"server\" is missing");
    // D-Bus type q is an unsigned 16-bit integer, 0 to 65535. Text is accepted only if all of it
    // is a number, so "6697" passes and "66a" does not.
    QTest::newRow("port not a number")
        << with(irc, "port", "66a")
        << QByteArray("the value of \"port\" cannot be converted to type q");
    // Must be refused, not cut to 16 bits: 70000 would wrap to 4464, and the -1 of the next row to
    // 65535, both of which look like valid ports.
    QTest::newRow("port too large")
        << with(irc, "port", 70000)
        << QByteArray("the value of \"port\" cannot be converted to type q");
    QTest::newRow("port negative")
        << with(irc, "port", -1)
        << QByteArray("the value of \"port\" cannot be converted to type q");
    QTest::newRow("unknown parameter")
        << with(irc, "colour", "red")
        << QByteArray("\"colour\" is not a parameter of the protocol");
}

void TestHalvorodRefusals::addAccountRefusals()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, reason);
    installFakeManagers();
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());

    const QDBusReply<uint> handle = accounts.addAccount(settings);
    // A refused add is still an ordinary reply, carrying 0. A D-Bus error here fails the row
    // whether or not it expects a refusal.
    QVERIFY2(handle.isValid(), qPrintable(handle.error().message()));
    const QList<uint> listed = accounts.listAccounts().value();
    if (reason.isEmpty()) {
        QCOMPARE_NE(handle.value(), 0u);
        QCOMPARE(listed, QList<uint>{handle.value()});
    } else {
        QCOMPARE(handle.value(), 0u);
        QVERIFY(listed.isEmpty());
        // The caller gets only the 0; the reason has to be read from the daemon's error output.
        // Quotes inside the reason stay unescaped, so the first refusal row waits for: No account
        // added: "no "protocol" is given".
        QVERIFY(waitForError(*m_daemon, m_seen, "No account added: \"" + reason + "\""));
    }
}

void TestHalvorodRefusals::unknownHandlesAndContacts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("method");
    // The C++ types matter, as they become the D-Bus types of the call: queryAccount takes a
    // signed handle (99), the other account methods an unsigned one (99u).
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("error");     // expected error name; empty: a reply
    QTest::addColumn<QVariant>("expected"); // the reply's value

    // Account 1 exists (protocol irc); contact 7 has an irc address, contact 9 only a jabber one.
    const QString am = Halvoro::accountManagerPath;
    const QString cm = Halvoro::contactManagerPath;
    QTest::newRow("queryAccount unknown")
        << am << "queryAccount" << QVariantList{99} << noSuchAccount << QVariant();
    QTest::newRow("queryAccount negative")
        << am << "queryAccount" << QVariantList{-1} << noSuchAccount << QVariant();
    // 0 is what addAccount answers for a refusal, so it must never name an account.
    QTest::newRow("queryAccount zero")
        << am << "queryAccount" << QVariantList{0} << noSuchAccount << QVariant();
    QTest::newRow("statusChange unknown")
        << am << "statusChange" << QVariantList{99u, 2} << noSuchAccount << QVariant();
    QTest::newRow("statusChangeAndMessage unknown")
        << am << "statusChangeAndMessage" << QVariantList{99u, 2, "hi"} << noSuchAccount
        << QVariant();
    QTest::newRow("profileDrop unknown")
        << am << "profileDrop" << QVariantList{99u} << noSuchAccount << QVariant();
    // Account 1 exists, so only the level is at fault. Levels just outside 1 to 6 are answered
    // with -1 in a normal reply, unlike an unknown account, which is a D-Bus error.
    QTest::newRow("level 0") << am << "statusChange" << QVariantList{1u, 0} << QString()
                             << QVariant(-1);
    QTest::newRow("level 7") << am << "statusChangeAndMessage" << QVariantList{1u, 7, "hi"}
                             << QString() << QVariant(-1);
    QTest::newRow("contact through unknown account")
        << cm << "contactContactUsingAccount" << QVariantList{7u, 99u, 0, true} << noSuchAccount
        << QVariant();
    QTest::newRow("unknown contact") << cm << "contactContactUsingAccount"
                                     << QVariantList{8u, 1u, 0, true} << invalidValue << QVariant();
    // Contact 9 is known, but only under jabber, and account 1 is an irc one.
    QTest::newRow("contact without an address on the protocol")
        << cm << "contactContactUsingAccount" << QVariantList{9u, 1u, 0, true} << invalidValue
        << QVariant();
    // Contact and account are both good here, which leaves the channel type as the reason for the
    // error.
    QTest::newRow("channel type 2") << cm << "contactContactUsingAccount"
                                    << QVariantList{7u, 1u, 2, false} << invalidValue << QVariant();
    QTest::newRow("channel type -1")
        << cm << "contactContactUsingAccount" << QVariantList{7u, 1u, -1, false} << invalidValue
        << QVariant();
}

void TestHalvorodRefusals::unknownHandlesAndContacts()
{
    QFETCH(QString, path);
    QFETCH(QString, method);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, error);
    QFETCH(QVariant, expected);
    installFakeManagers();
    // The daemon has to start despite the last line, which lacks the fields of a contact.
    writeFile(home(".config/halvoro/contacts"), "# id protocol address\n"
                                                "7 irc carol\n"
                                                "9 jabber dora@example.org\n"
                                                "broken\n");
    QVERIFY(startDaemon());
    QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                            QDBusConnection::sessionBus());
    // The rows name the account as 1, so the handle is checked exactly. With any other handle, the
    // rows meant to fail on a level, contact or channel type would fail on the account instead.
    QCOMPARE(
        accounts
            .call("addAccount",
                  QVariantMap{{"protocol", "irc"}, {"account", "anna"}, {"server", "127.0.0.1"}})
            .arguments()
            .value(0),
        QVariant(1u));

    // A generic interface, since the object, method and arguments all come from the row.
    QDBusInterface object(Halvoro::daemonService, path, QString(), QDBusConnection::sessionBus());
    const QDBusMessage reply = object.callWithArgumentList(QDBus::Block, method, arguments);
    if (!error.isEmpty()) {
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), error);
        QVERIFY(!reply.errorMessage().isEmpty());
    } else {
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(reply.arguments().value(0), expected);
    }
    // Nothing of it touched the account.
    DeNorvacetHalvoroAccountManagerInterface proxy(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // For example, profileDrop of 99 must not have removed account 1.
    QCOMPARE(proxy.listAccounts().value(), QList<uint>{1});
}

void TestHalvorodRefusals::secondDaemonRefused()
{
    QVERIFY(startDaemon());
    std::unique_ptr<QProcess> second =
        startProgram(QStringLiteral("halvorod"), {}, daemonEnvironment());
    QVERIFY(second->waitForFinished(15000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 2);
    // The whole error output is compared, so one extra warning from the second process fails the
    // test too.
    QCOMPARE(
        second->readAllStandardError(),
        QByteArray("Cannot claim \"de.norvacet.Halvoro.Daemon\" : \"another program owns it\" \n"));
    // The first one still serves.
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    // Only the validity of the reply counts: no fake managers are installed here, so the list
    // itself may be empty.
    const QDBusReply<QStringList> listed = protocols.supportedProtocols();
    QVERIFY2(listed.isValid(), qPrintable(listed.error().message()));
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestHalvorodRefusals)

#include "tst_halvorodrefusals.moc"
