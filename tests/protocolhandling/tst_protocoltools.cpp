// SPDX-License-Identifier: LGPL-2.1-or-later
// protocollist, backendlist, backendsof, preferredbackend and preferbackend, run as a user runs
// them, against the fake daemon on a private bus.
#include "fakedaemon.h"
#include "frameoutput.h"
#include "testbus.h"
#include "toolrows.h"
#include "toolrunner.h"

#include <QDBusError>
#include <QTest>

namespace {
// Qt has no enumerator of its own for this name, so the rows that use it expect QDBusError::Other.
const QString daemonError = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.internal_error");

// What the fake is told for the one call a row makes.
struct Reply
{
    // The arguments of the reply, one item per argument. A list of names is therefore one item
    // that holds a QStringList, and an empty reply without an errorName means that nothing is
    // scripted.
    QVariantList reply;
    QString errorName = {}; // non-empty: answer with this error and scriptedFailure
    bool owned = true;      // false: nobody owns the daemon's name
};
} // namespace

// The test table stores its cells by meta type, so Reply needs this to be a column. The macro
// belongs at global scope, outside the namespace.
Q_DECLARE_METATYPE(Reply)

class TestProtocolTools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void tools_data();
    void tools();

private:
    // Shared by all rows, so init() has to bring it back to a known state before each one.
    FakeDaemon m_daemon;
};

void TestProtocolTools::initTestCase()
{
    QVERIFY(m_daemon.own());
}

// Qt Test calls this before each row of the table, not just once per test function. A row may run
// with the daemon's name unowned, so the name is claimed again here after the reset.
void TestProtocolTools::init()
{
    m_daemon.reset();
    m_daemon.own();
}

// A row reads from left to right: what to run and on which bus, the method and its scripted
// answer, then the error output, the exit status and the call that must result. The statuses
// follow one pattern: 0 for an answer, even an empty or false one, 1 without a bus, 3 for a D-Bus
// error and 64 for a wrong number of arguments.
void TestProtocolTools::tools_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Bus>("bus");
    QTest::addColumn<QString>("member");
    QTest::addColumn<Reply>("script");
    QTest::addColumn<QByteArray>("expectedError");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QString>("expectedSignature"); // of the call the fake saw; null: no call
    QTest::addColumn<QVariantList>("expectedArguments");

    // Left null on purpose. The "" in other rows is empty but not null and stands for a call
    // without arguments, and tools() tells the two apart with isNull().
    const QString none;                                  // no call reached the daemon
    const QString utf8E = QString::fromUtf8("\xc3\xa9"); // "é" as the shell passes it
    // These five texts are matched literally, and managersError and ofError differ only in
    // "listing" and "list", so a row must use the one of its own tool.
    const char *protocolsError = "DBus Error while getting list of supported protocols:";
    const char *managersError = "DBus Error while listing Connection Managers:";
    const char *ofError = "DBus Error while list Connection Managers:";
    const char *defaultError = "DBus Error while getting default Connection Manager:";
    const char *setError = "DBus Error while setting default Connection Manager:";
    // Wraps the whole list in one QVariant, which makes it a single argument of type "as". Even
    // names({}) has one argument, an empty list, and so is still scripted as an answer.
    auto names = [](const QStringList &list) { return Reply{{QVariant(list)}, {}, true}; };
    const Reply failing{{}, daemonError, true};
    // With no reply and no error name, tools() scripts no answer at all; only the missing owner
    // matters.
    const Reply nobody{{}, {}, false};

    // protocollist
    QTest::newRow("protocollist empty")
        << "protocollist" << QStringList() << Bus::Private << "supportedProtocols" << names({})
        << QByteArray() << 0 << "" << QVariantList();
    // A name is printed in quotes, followed by a space and a line feed, so irc and jabber give two
    // lines.
    QTest::newRow("protocollist two")
        << "protocollist" << QStringList() << Bus::Private << "supportedProtocols"
        << names({"irc", "jabber"}) << QByteArray("\"irc\" \n\"jabber\" \n") << 0 << ""
        << QVariantList();
    // Order and duplicates are kept as the daemon sent them, and quotes inside a name are printed
    // without a backslash.
    QTest::newRow("protocollist spaces quotes order")
        << "protocollist" << QStringList() << Bus::Private << "supportedProtocols"
        << names({"z z", "say \"hi\"", "a", "a"})
        << QByteArray("\"z z\" \n\"say \"hi\"\" \n\"a\" \n\"a\" \n") << 0 << "" << QVariantList();
    // The one character of the reply must come out as its two UTF-8 bytes.
    QTest::newRow("protocollist non-ascii name")
        << "protocollist" << QStringList() << Bus::Private << "supportedProtocols" << names({utf8E})
        << QByteArray("\"\xc3\xa9\" \n") << 0 << "" << QVariantList();
    QTest::newRow("protocollist ignores arguments")
        << "protocollist" << QStringList{"x", "y"} << Bus::Private << "supportedProtocols"
        << names({"irc"}) << QByteArray("\"irc\" \n") << 0 << "" << QVariantList();
    QTest::newRow("protocollist daemon error")
        << "protocollist" << QStringList() << Bus::Private << "supportedProtocols" << failing
        << report(protocolsError, QDBusError::Other, "it \"broke\"") << 3 << "" << QVariantList();
    // A bare string where a list is due is an error, not a list of one. The daemon did see the
    // call, hence "" and not none.
    QTest::newRow("protocollist wrong reply type")
        << "protocollist" << QStringList() << Bus::Private << "supportedProtocols"
        << Reply{{QVariant(QStringLiteral("irc"))}, {}, true}
        << report(protocolsError, QDBusError::InvalidSignature,
                  "Unexpected reply signature: got \"s\", expected \"as\"")
        << 3 << "" << QVariantList();
    // The bus answers in place of the missing daemon, so the status is that of a D-Bus error, yet
    // the fake records no call.
    QTest::newRow("protocollist no daemon")
        << "protocollist" << QStringList() << Bus::Private << "supportedProtocols" << nobody
        << report(protocolsError, QDBusError::ServiceUnknown, unowned) << 3 << none
        << QVariantList();
    // An answer is scripted although it can't be fetched: the tool stops with status 1 before any
    // call.
    QTest::newRow("protocollist no bus")
        << "protocollist" << QStringList() << Bus::None << "supportedProtocols" << names({"irc"})
        << noBus << 1 << none << QVariantList();

    // backendlist: the same program with another method and error text
    QTest::newRow("backendlist two")
        << "backendlist" << QStringList{"ignored"} << Bus::Private << "allConnectionManagers"
        << names({"idle", "gabble"}) << QByteArray("\"idle\" \n\"gabble\" \n") << 0 << ""
        << QVariantList();
    QTest::newRow("backendlist daemon error")
        << "backendlist" << QStringList() << Bus::Private << "allConnectionManagers" << failing
        << report(managersError, QDBusError::Other, "it \"broke\"") << 3 << "" << QVariantList();
    QTest::newRow("backendlist no daemon")
        << "backendlist" << QStringList() << Bus::Private << "allConnectionManagers" << nobody
        << report(managersError, QDBusError::ServiceUnknown, unowned) << 3 << none
        << QVariantList();
    QTest::newRow("backendlist no bus")
        << "backendlist" << QStringList() << Bus::None << "allConnectionManagers" << names({})
        << noBus << 1 << none << QVariantList();

    // backendsof
    QTest::newRow("backendsof irc")
        << "backendsof" << QStringList{"irc"} << Bus::Private << "connectionManagersForProtocol"
        << names({"idle"}) << QByteArray("\"idle\" \n") << 0 << "s" << QVariantList{"irc"};
    // The spaces and the capital letter must reach the daemon unchanged. No match is a success
    // that prints nothing.
    QTest::newRow("backendsof unknown protocol")
        << "backendsof" << QStringList{" Irc "} << Bus::Private << "connectionManagersForProtocol"
        << names({}) << QByteArray() << 0 << "s" << QVariantList{" Irc "};
    // An empty argument still counts as an argument: it is sent to the daemon, unlike the missing
    // one below, which gives the usage line.
    QTest::newRow("backendsof empty argument")
        << "backendsof" << QStringList{""} << Bus::Private << "connectionManagersForProtocol"
        << names({}) << QByteArray() << 0 << "s" << QVariantList{""};
    QTest::newRow("backendsof latin-1 argument")
        << "backendsof" << QStringList{utf8E} << Bus::Private << "connectionManagersForProtocol"
        << names({}) << QByteArray() << 0 << "s" << QVariantList{utf8E};
    QTest::newRow("backendsof daemon error")
        << "backendsof" << QStringList{"irc"} << Bus::Private << "connectionManagersForProtocol"
        << failing << report(ofError, QDBusError::Other, "it \"broke\"") << 3 << "s"
        << QVariantList{"irc"};
    QTest::newRow("backendsof no bus")
        << "backendsof" << QStringList{"irc"} << Bus::None << "connectionManagersForProtocol"
        << names({}) << noBus << 1 << none << QVariantList();
    QTest::newRow("backendsof no argument")
        << "backendsof" << QStringList() << Bus::Private << "connectionManagersForProtocol"
        << names({}) << QByteArray("Usage: backendsof <protocol>\n") << 64 << none
        << QVariantList();
    // Run without a bus and still expecting 64, not 1: the arguments are counted before the bus is
    // needed.
    QTest::newRow("backendsof two arguments")
        << "backendsof" << QStringList{"irc", "x"} << Bus::None << "connectionManagersForProtocol"
        << names({}) << QByteArray("Usage: backendsof <protocol>\n") << 64 << none
        << QVariantList();

    // preferredbackend
    QTest::newRow("preferredbackend irc")
        << "preferredbackend" << QStringList{"irc"} << Bus::Private
        << "defaultConnectionManagerForProtocol" << Reply{{QVariant(QStringLiteral("idle"))}}
        << QByteArray("\"idle\" \n") << 0 << "s" << QVariantList{"irc"};
    // An empty default is printed as a pair of quotes with status 0, so the caller can tell it
    // from a list with no entries, which prints nothing.
    QTest::newRow("preferredbackend empty default")
        << "preferredbackend" << QStringList{"jabber"} << Bus::Private
        << "defaultConnectionManagerForProtocol" << Reply{{QVariant(QString())}}
        << QByteArray("\"\" \n") << 0 << "s" << QVariantList{"jabber"};
    // Quotes are tried in both directions: in the argument as the daemon receives it and in the
    // name as it is printed.
    QTest::newRow("preferredbackend quotes and spaces")
        << "preferredbackend" << QStringList{"my \"proto\""} << Bus::Private
        << "defaultConnectionManagerForProtocol" << Reply{{QVariant(QStringLiteral("a \"b\""))}}
        << QByteArray("\"a \"b\"\" \n") << 0 << "s" << QVariantList{"my \"proto\""};
    QTest::newRow("preferredbackend wrong reply type")
        << "preferredbackend" << QStringList{"irc"} << Bus::Private
        << "defaultConnectionManagerForProtocol" << Reply{{QVariant(true)}}
        << report(defaultError, QDBusError::InvalidSignature,
                  "Unexpected reply signature: got \"b\", expected \"s\"")
        << 3 << "s" << QVariantList{"irc"};
    QTest::newRow("preferredbackend daemon error")
        << "preferredbackend" << QStringList{"irc"} << Bus::Private
        << "defaultConnectionManagerForProtocol" << failing
        << report(defaultError, QDBusError::Other, "it \"broke\"") << 3 << "s"
        << QVariantList{"irc"};
    QTest::newRow("preferredbackend no daemon")
        << "preferredbackend" << QStringList{"irc"} << Bus::Private
        << "defaultConnectionManagerForProtocol" << nobody
        << report(defaultError, QDBusError::ServiceUnknown, unowned) << 3 << none << QVariantList();
    // Reply{} scripts nothing, which suits the rows whose tool ends before it makes a call.
    QTest::newRow("preferredbackend no bus")
        << "preferredbackend" << QStringList{"irc"} << Bus::None
        << "defaultConnectionManagerForProtocol" << Reply{} << noBus << 1 << none << QVariantList();
    QTest::newRow("preferredbackend no argument")
        << "preferredbackend" << QStringList() << Bus::Private
        << "defaultConnectionManagerForProtocol" << Reply{}
        << QByteArray("Usage: preferredbackend <protocol>\n") << 64 << none << QVariantList();

    // preferbackend
    QTest::newRow("preferbackend true")
        << "preferbackend" << QStringList{"irc", "idle"} << Bus::Private
        << "setDefaultConnectionManagerForProtocol" << Reply{{QVariant(true)}}
        << QByteArray("true \n") << 0 << "ss" << QVariantList{"irc", "idle"};
    // A refusal by the daemon is a valid answer: the tool prints false and still exits with 0, so
    // a script has to read the output to notice it.
    QTest::newRow("preferbackend false")
        << "preferbackend" << QStringList{"irc", "gabble"} << Bus::Private
        << "setDefaultConnectionManagerForProtocol" << Reply{{QVariant(false)}}
        << QByteArray("false \n") << 0 << "ss" << QVariantList{"irc", "gabble"};
    QTest::newRow("preferbackend empty and latin-1 names")
        << "preferbackend" << QStringList{"", utf8E} << Bus::Private
        << "setDefaultConnectionManagerForProtocol" << Reply{{QVariant(false)}}
        << QByteArray("false \n") << 0 << "ss" << QVariantList{"", utf8E};
    // The integer 1 isn't taken for true; the reply must have the signature "b".
    QTest::newRow("preferbackend wrong reply type")
        << "preferbackend" << QStringList{"irc", "idle"} << Bus::Private
        << "setDefaultConnectionManagerForProtocol" << Reply{{QVariant(1)}}
        << report(setError, QDBusError::InvalidSignature,
                  "Unexpected reply signature: got \"i\", expected \"b\"")
        << 3 << "ss" << QVariantList{"irc", "idle"};
    // An error from the daemon gives status 3, unlike the plain false above.
    QTest::newRow("preferbackend daemon error")
        << "preferbackend" << QStringList{"irc", "idle"} << Bus::Private
        << "setDefaultConnectionManagerForProtocol" << failing
        << report(setError, QDBusError::Other, "it \"broke\"") << 3 << "ss"
        << QVariantList{"irc", "idle"};
    QTest::newRow("preferbackend no bus") << "preferbackend" << QStringList{"irc", "idle"}
                                          << Bus::None << "setDefaultConnectionManagerForProtocol"
                                          << Reply{} << noBus << 1 << none << QVariantList();
    QTest::newRow("preferbackend one argument")
        << "preferbackend" << QStringList{"irc"} << Bus::Private
        << "setDefaultConnectionManagerForProtocol" << Reply{}
        << QByteArray("Usage: preferbackend <protocol> <connection-manager>\n") << 64 << none
        << QVariantList();
    // One argument too many is refused just like one too few, and nothing is sent, so the default
    // can't be changed by a mistyped command.
    QTest::newRow("preferbackend three arguments")
        << "preferbackend" << QStringList{"irc", "idle", "x"} << Bus::Private
        << "setDefaultConnectionManagerForProtocol" << Reply{}
        << QByteArray("Usage: preferbackend <protocol> <connection-manager>\n") << 64 << none
        << QVariantList();
}

// Turns one row into what runToolRow() takes: a script for the fake daemon and the list of calls
// it must have seen.
void TestProtocolTools::tools()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(Bus, bus);
    QFETCH(QString, member);
    QFETCH(Reply, script);
    QFETCH(QByteArray, expectedError);
    QFETCH(int, expectedStatus);
    QFETCH(QString, expectedSignature);
    QFETCH(QVariantList, expectedArguments);

    // The row's one answer and one call, as the runner takes them.
    Script answers{{}, script.owned};
    // The reply's item count decides here, not its content: names({}) holds one item and is added,
    // while Reply{} and nobody hold none and leave the script empty.
    if (!script.errorName.isEmpty() || !script.reply.isEmpty())
        answers.answers.append({member, script.reply, script.errorName});
    QList<Call> calls;
    // For a row with none the list stays empty, so no call is expected. With "" one call is
    // expected, with an empty signature and no arguments.
    if (!expectedSignature.isNull())
        calls.append({member, expectedSignature, expectedArguments});
    // The five tools talk to the same object, so its path is fixed here and isn't a column.
    runToolRow(m_daemon, tool, QStringLiteral("/ProtocolManager"), arguments, bus, answers,
               expectedError, expectedStatus, calls);
}

HALVORO_TEST_MAIN(TestProtocolTools)
#include "tst_protocoltools.moc"
