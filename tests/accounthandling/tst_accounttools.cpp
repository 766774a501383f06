// SPDX-License-Identifier: LGPL-2.1-or-later
// profileadd, profilelist, statuschange and profiledrop, run as a user runs them, against the fake
// daemon on a private bus. Every row checks standard error byte for byte, the exit status, and each
// call that reached the fake with its D-Bus signature and the type and value of every argument
// (toolrows.h).
#include "fakedaemon.h"
#include "frameoutput.h"
#include "testbus.h"
#include "toolrows.h"
#include "toolrunner.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusVariant>
#include <QTest>

namespace {
// Each _data function lists rows of arguments, bus, scripted answers, expected standard error,
// exit status and expected calls, and the test slot of the same name passes the current row to
// runToolRow through run(). One FakeDaemon serves the whole class, so init() resets it and calls
// own() again before each row. argumentBytes has columns of its own and scripts the fake directly,
// because it runs two tools in one row to follow raw argument bytes to the daemon.
const QString daemonError = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.no_such_account");
const QByteArray broke = scriptedFailure;

// An a{sv} with its entries in the order given, not sorted as a QVariantMap would send them.
QVariant wireMap(const QList<QPair<QString, QVariant>> &entries)
{
    QDBusArgument argument;
    // The map's types are fixed here, before any entry is written. QDBusVariant as the value type
    // gives the signature a{sv}, so each value below has to be wrapped in one as well; a bare
    // QVariant would not match.
    argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
    for (const auto &[key, value] : entries) {
        argument.beginMapEntry();
        argument << key << QDBusVariant(value);
        argument.endMapEntry();
    }
    argument.endMap();
    return QVariant::fromValue(argument);
}

const QString utf8E = QString::fromUtf8("\xc3\xa9"); // "é" as the shell passes it
} // namespace

// Qt Test runs each test slot once per row of the _data slot with the same name, so a new tool
// needs both slots, and the names have to agree.
class TestAccountTools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void profileadd_data();
    void profileadd() { run(QStringLiteral("profileadd")); }
    void profilelist_data();
    void profilelist() { run(QStringLiteral("profilelist")); }
    void statuschange_data();
    void statuschange() { run(QStringLiteral("statuschange")); }
    void profiledrop_data();
    void profiledrop() { run(QStringLiteral("profiledrop")); }
    void argumentBytes_data();
    void argumentBytes();

private:
    // All four tools are tested at the same object path. The row is not passed on: runToolRow
    // works on the current row of the running test, so this is only of use from a slot whose _data
    // function called addToolColumns.
    void run(const QString &tool) { runToolRow(m_daemon, tool, QStringLiteral("/AccountManager")); }

    FakeDaemon m_daemon;
};

void TestAccountTools::initTestCase()
{
    // A failure in initTestCase makes Qt Test skip all test functions, so no row runs against a
    // daemon that could not take its name.
    QVERIFY(m_daemon.own());
}

void TestAccountTools::init()
{
    // Qt Test calls init() before every data row. Without the reset, answers and recorded calls of
    // one row would reach the next; argumentBytes, for one, expects exactly two recorded calls
    // each time.
    m_daemon.reset();
    m_daemon.own();
}

void TestAccountTools::profileadd_data()
{
    // The columns have to exist before the first newRow. Every row then streams its values in the
    // order QStringList, Bus, Script, QByteArray, int, QList<Call>; Qt Test checks the types only
    // at run time, which is why the literals are spelled out as QByteArray or QStringList.
    addToolColumns();
    const QList<Call> nothing;
    // The handle is answered as a uint, D-Bus type u. The type matters: the row "wrong reply type"
    // answers with an int and has to fail.
    auto handle = [](uint handle) { return Script{{{"addAccount", {QVariant(handle)}}}}; };
    auto added = [](const QVariantMap &settings) {
        return QList<Call>{{"addAccount", "a{sv}", {settings}}};
    };
    auto success = [](const char *handle) {
        return QByteArray("Success: Account Handle is: ") + handle + " \n";
    };
    // Positions count from 1. The message gives only the position and the problem, never the
    // argument's text, so a password in a malformed argument does not end up on the terminal.
    auto badArgument = [](int position, const char *problem) {
        return "Usage: profileadd <key>=<type>:<value> ... (argument "
               + QByteArray::number(position) + ": " + problem + ")\n";
    };
    const char *noSingleEquals = "not exactly one \"=\"";
    const char *noType = "the value does not begin with <type>:";
    const QByteArray unsupportedQ = "Unsupported Type 'q' found. \n";
    const char *addError = "DBus Error:";

    // Two characters after the equals sign, a type and a colon, are enough: "s:" is a valid empty
    // string, while "a=" and "a=s" further down are usage errors.
    QTest::newRow("empty string value") << QStringList{"name=s:"} << Bus::Private << handle(5)
                                        << success("5") << 0 << added({{"name", QString()}});
    // Text that is no number is not refused: it is sent as the int 0 and the tool still reports
    // success.
    QTest::newRow("integer that does not convert")
        << QStringList{"port=i:abc"} << Bus::Private << handle(5) << success("5") << 0
        << added({{"port", 0}});
    QTest::newRow("negative integer") << QStringList{"port=i:-7"} << Bus::Private << handle(5)
                                      << success("5") << 0 << added({{"port", -7}});
    // 2147483648 is one more than the largest int32, so the conversion fails and gives 0, just as
    // for "abc"; it does not wrap to a negative number.
    QTest::newRow("integer beyond int32 is 0")
        << QStringList{"port=i:2147483648"} << Bus::Private << handle(5) << success("5") << 0
        << added({{"port", 0}});
    QTest::newRow("upper-case type characters")
        << QStringList{"port=I:80", "user=S:anna"} << Bus::Private << handle(7) << success("7") << 0
        << added({{"port", 80}, {"user", QString("anna")}});
    // The later argument replaces both value and type: a is sent once, as the int 2 and not as the
    // string "1".
    QTest::newRow("last of equal keys wins") << QStringList{"a=s:1", "a=i:2"} << Bus::Private
                                             << handle(5) << success("5") << 0 << added({{"a", 2}});
    QTest::newRow("keys differ in case")
        << QStringList{"A=s:x", "a=s:y"} << Bus::Private << handle(5) << success("5") << 0
        << added({{"A", QString("x")}, {"a", QString("y")}});
    // The type is the one character before the first colon, and everything after that colon is the
    // value, so "s:a:b" gives the string "a:b".
    QTest::newRow("value holds further colons")
        << QStringList{"url=s:a:b"} << Bus::Private << handle(5) << success("5") << 0
        << added({{"url", QString("a:b")}});
    QTest::newRow("spaces and UTF-8 kept")
        << QStringList{" key =s: v " + utf8E} << Bus::Private << handle(5) << success("5") << 0
        << added({{" key ", QString(" v " + utf8E)}});
    // 4294967295 is the largest uint32. Printed in full, it shows that profileadd treats the
    // handle as unsigned; read as signed it would be -1.
    QTest::newRow("largest handle")
        << QStringList{"name=s:x"} << Bus::Private << handle(4294967295u) << success("4294967295")
        << 0 << added({{"name", QString("x")}});
    // A handle of 0 is reported as an error, yet the exit status stays 0, so a script can tell
    // this case only by the text.
    QTest::newRow("reply of 0") << QStringList{"name=s:x"} << Bus::Private << handle(0)
                                << QByteArray("Error: Error code was: 0 \n") << 0
                                << added({{"name", QString("x")}});

    // One unsupported type stops the whole command: no call is made, not even with the valid
    // argument before it.
    QTest::newRow("unsupported type after a valid argument")
        << QStringList{"name=s:x", "kind=q:1"} << Bus::Private << handle(5) << unsupportedQ << 2
        << nothing;
    // The message shows the type after folding to lower case, so X is reported as 'x'.
    QTest::newRow("unsupported type written in lower case")
        << QStringList{"port=X:5"} << Bus::Private << handle(5)
        << QByteArray("Unsupported Type 'x' found. \n") << 2 << nothing;
    // Arguments are checked from left to right and the first bad one decides: here status 2 for
    // the type, although "broken" would give 64. The row "broken before an unsupported type" holds
    // the opposite order.
    QTest::newRow("unsupported type before a broken argument")
        << QStringList{"kind=q:1", "broken"} << Bus::Private << handle(5) << unsupportedQ << 2
        << nothing;
    // The bus is connected to before the arguments are looked at one by one, so status 1 comes
    // before the 2 for a bad type and, in "broken without a bus", before the 64 for a malformed
    // argument.
    QTest::newRow("unsupported type without a bus")
        << QStringList{"kind=q:1"} << Bus::None << handle(5) << noBus << 1 << nothing;

    // An empty command line is the exception to that order: the usage text and status 64 come even
    // where there is no bus.
    QTest::newRow("no argument") << QStringList() << Bus::None << handle(5)
                                 << QByteArray("Usage: profileadd <key>=<type>:<value> ...\n") << 64
                                 << nothing;
    QTest::newRow("no equals sign") << QStringList{"name"} << Bus::Private << handle(5)
                                    << badArgument(1, noSingleEquals) << 64 << nothing;
    // Zero and two equals signs give the same message. A value can therefore hold no equals sign
    // at all, and the expected text proves that "se=cret" is not printed.
    QTest::newRow("two equals signs, password not echoed")
        << QStringList{"password=s:se=cret"} << Bus::Private << handle(5)
        << badArgument(1, noSingleEquals) << 64 << nothing;
    QTest::newRow("empty key") << QStringList{"=s:x"} << Bus::Private << handle(5)
                               << badArgument(1, "empty key") << 64 << nothing;
    QTest::newRow("nothing after equals") << QStringList{"a="} << Bus::Private << handle(5)
                                          << badArgument(1, noType) << 64 << nothing;
    QTest::newRow("one character after equals") << QStringList{"a=s"} << Bus::Private << handle(5)
                                                << badArgument(1, noType) << 64 << nothing;
    QTest::newRow("second character not a colon")
        << QStringList{"a=sx"} << Bus::Private << handle(5) << badArgument(1, noType) << 64
        << nothing;
    // The position is that of the broken argument, 2, and not the number of arguments read
    // correctly.
    QTest::newRow("broken after a valid argument")
        << QStringList{"name=s:x", "port:i:5"} << Bus::Private << handle(5)
        << badArgument(2, noSingleEquals) << 64 << nothing;
    QTest::newRow("broken before an unsupported type")
        << QStringList{"n" + utf8E, "kind=q:1"} << Bus::Private << handle(5)
        << badArgument(1, noSingleEquals) << 64 << nothing;
    QTest::newRow("broken without a bus")
        << QStringList{"broken"} << Bus::None << handle(5) << noBus << 1 << nothing;

    // The daemon did receive the call before answering with the error, so it is expected among the
    // calls, unlike in "no daemon", where nothing can be recorded.
    QTest::newRow("daemon error") << QStringList{"name=s:x"} << Bus::Private
                                  << Script{{{"addAccount", {}, daemonError}}}
                                  << report(addError, QDBusError::Other, broke) << 3
                                  << added({{"name", QString("x")}});
    // The int -1 travels with signature i where the tool expects u. The reply counts as a D-Bus
    // error with status 3 rather than being converted to a handle.
    QTest::newRow("wrong reply type")
        << QStringList{"name=s:x"} << Bus::Private << Script{{{"addAccount", {QVariant(-1)}}}}
        << report(addError, QDBusError::InvalidSignature,
                  "Unexpected reply signature: got \"i\", expected \"u\"")
        << 3 << added({{"name", QString("x")}});
    QTest::newRow("no daemon") << QStringList{"name=s:x"} << Bus::Private << Script{{}, false}
                               << report(addError, QDBusError::ServiceUnknown, unowned) << 3
                               << nothing;
    QTest::newRow("no bus") << QStringList{"name=s:x"} << Bus::None << handle(5) << noBus << 1
                            << nothing;
}

void TestAccountTools::profilelist_data()
{
    addToolColumns();
    // A QList<uint> is sent as au, so the handles are unsigned here, while query() below expects
    // each of them to come back as a signed i.
    auto accounts = [](const QList<uint> &handles) {
        return Answer{"listAccounts", {QVariant::fromValue(handles)}};
    };
    auto details = [](const QVariant &settings) { return Answer{"queryAccount", {settings}}; };
    const Call list{"listAccounts", "", {}};
    auto query = [](int handle) { return Call{"queryAccount", "i", {handle}}; };
    auto account = [](const char *handle) {
        return QByteArray("Accounthandle ") + handle + " : \n";
    };
    // The value is given as the complete text that Qt's debug output writes for a QVariant, type
    // name included; the five leading spaces and the space before the newline are part of the
    // comparison.
    auto setting = [](const char *key, const char *value) {
        return QByteArray("     \"") + key + "\" " + value + " \n";
    };
    const QVariantMap anna{{"account", QString("anna")}, {"protocol", QString("irc")}};
    const QByteArray annaLines = setting("account", "QVariant(QString, \"anna\")")
                                 + setting("protocol", "QVariant(QString, \"irc\")");
    const char *listError = "DBus Error while getting account list:";
    const char *queryError = "DBus Error while querying account details:";

    // An empty list is a success that prints nothing, and no queryAccount follows.
    QTest::newRow("no accounts") << QStringList() << Bus::Private << Script{{accounts({})}}
                                 << QByteArray() << 0 << QList<Call>{list};
    // Accounts are queried and printed in the order the daemon lists them, 3 before 1. Answers for
    // the same method are used up in turn, so the first details belong to account 3 and the second
    // to account 1.
    QTest::newRow("daemon order 3 then 1")
        << QStringList() << Bus::Private
        << Script{{accounts({3, 1}), details(anna),
                   details(QVariantMap{{"account", QString("bob")}})}}
        << account("3") + annaLines + account("1")
               + setting("account", "QVariant(QString, \"bob\")")
        << 0 << QList<Call>{list, query(3), query(1)};
    // The entries go out as protocol, account, Zone and are printed as Zone, account, protocol.
    // Upper-case letters sort before lower-case ones, so Zone is first. A QVariantMap would
    // already be sorted on the wire and could not show this.
    QTest::newRow("keys in map order")
        << QStringList() << Bus::Private
        << Script{{accounts({2}),
                   details(wireMap(
                       {{"protocol", QString("irc")}, {"account", QString("anna")}, {"Zone", 1}}))}}
        << account("2") + setting("Zone", "QVariant(int, 1)") + annaLines << 0
        << QList<Call>{list, query(2)};
    // Quotes inside a string are printed with a backslash, so the value say "bye" appears as "say
    // \"bye\"". The expected lines are sorted by key, not in the order of the braces.
    QTest::newRow("values as Qt writes variants")
        << QStringList() << Bus::Private
        << Script{{accounts({4}), details(QVariantMap{{"port", 6667u},
                                                      {"use-ssl", true},
                                                      {"quit", QString("say \"bye\"")},
                                                      {"nick", QString("")}})}}
        << account("4") + setting("nick", "QVariant(QString, \"\")")
               + setting("port", "QVariant(uint, 6667)")
               + setting("quit", "QVariant(QString, \"say \\\"bye\\\"\")")
               + setting("use-ssl", "QVariant(bool, true)")
        << 0 << QList<Call>{list, query(4)};
    // The key decides about masking, in either case of letters: password and SASL-Password are
    // hidden, passwd is not. The type name stays, so the number 1234 is shown as an int whose
    // value is a quoted row of asterisks.
    QTest::newRow("passwords masked")
        << QStringList() << Bus::Private
        << Script{{accounts({6}), details(QVariantMap{{"password", QString("hunter2")},
                                                      {"SASL-Password", 1234},
                                                      {"passwd", QString("shown")}})}}
        << account("6") + setting("SASL-Password", "QVariant(int, \"********\")")
               + setting("passwd", "QVariant(QString, \"shown\")")
               + setting("password", "QVariant(QString, \"********\")")
        << 0 << QList<Call>{list, query(6)};
    QTest::newRow("empty details")
        << QStringList() << Bus::Private << Script{{accounts({5}), details(QVariantMap())}}
        << account("5") << 0 << QList<Call>{list, query(5)};
    // queryAccount takes an int32, so 4294967295 becomes -1 both in the call and in the heading.
    // profileadd prints the same handle unsigned.
    QTest::newRow("handle beyond int32 taken as signed")
        << QStringList() << Bus::Private
        << Script{{accounts({4294967295u}), details(QVariantMap())}} << account("-1") << 0
        << QList<Call>{list, query(-1)};
    QTest::newRow("arguments ignored")
        << QStringList{"x", "y"} << Bus::Private << Script{{accounts({5}), details(QVariantMap())}}
        << account("5") << 0 << QList<Call>{list, query(5)};

    // The first failed query ends the run with status 4. Account 1 has already been printed and
    // stays, account 2 gets no heading because the heading comes after a successful query, and
    // account 3 is never asked for, though an answer is ready.
    QTest::newRow("second of three queries fails")
        << QStringList() << Bus::Private
        << Script{{accounts({1, 2, 3}), details(anna), Answer{"queryAccount", {}, daemonError},
                   details(anna)}}
        << account("1") + annaLines + report(queryError, QDBusError::Other, broke) << 4
        << QList<Call>{list, query(1), query(2)};
    QTest::newRow("query with wrong reply type")
        << QStringList() << Bus::Private
        << Script{{accounts({1}), details(QVariant(QStringLiteral("irc")))}}
        << report(queryError, QDBusError::InvalidSignature,
                  "Unexpected reply signature: got \"s\", expected \"a{sv}\"")
        << 4 << QList<Call>{list, query(1)};
    // A failure of the list itself gives status 3 and its own text; status 4 is kept for a failed
    // query of a single account.
    QTest::newRow("list error") << QStringList() << Bus::Private
                                << Script{{Answer{"listAccounts", {}, daemonError}}}
                                << report(listError, QDBusError::Other, broke) << 3
                                << QList<Call>{list};
    QTest::newRow("no daemon") << QStringList() << Bus::Private << Script{{}, false}
                               << report(listError, QDBusError::ServiceUnknown, unowned) << 3
                               << QList<Call>();
    QTest::newRow("no bus") << QStringList() << Bus::None << Script{{accounts({5})}} << noBus << 1
                            << QList<Call>();
}

void TestAccountTools::statuschange_data()
{
    addToolColumns();
    auto code = [](const QString &member, int code) { return Script{{{member, {code}}}}; };
    // The handle goes out as u and the level as i. The parameter types produce these signatures,
    // so changing uint to int here would change what the rows expect.
    auto change = [](uint handle, int level) {
        return QList<Call>{{"statusChange", "ui", {handle, level}}};
    };
    auto changeWithMessage = [](uint handle, int level, const QString &message) {
        return QList<Call>{{"statusChangeAndMessage", "uis", {handle, level, message}}};
    };
    const QList<Call> nothing;
    const QByteArray invalidHandle = "Invalid account handle given (not a number?).\n";
    const QByteArray invalidLevel =
        "Invalid presence level given (must be a number between 1 (Offline) and 6 (Busy). \n"
        "see Presence header file for an enum of valid states. \n";
    const QByteArray usage = "Usage: statuschange <handle> <level> [<message>]\n";
    const char *presenceError = "DBus Error while setting presence:";
    // An answer for rows that must stop before calling the daemon. Should a tool call it by
    // mistake, the call would succeed, and the row would fail on its text, status and calls.
    const Script any = code("statusChange", 0);

    QTest::newRow("level 1") << QStringList{"7", "1"} << Bus::Private << code("statusChange", 0)
                             << QByteArray() << 0 << change(7, 1);
    // A return code other than 0 is not a failure in itself: 5 passes silently with status 0,
    // whereas -1 below gives status 12.
    QTest::newRow("level 6, code 5")
        << QStringList{"7", "6"} << Bus::Private << code("statusChange", 5) << QByteArray() << 0
        << change(7, 6);
    // An empty message counts as none: statusChange is called, not statusChangeAndMessage with an
    // empty string.
    QTest::newRow("empty message") << QStringList{"7", "3", ""} << Bus::Private
                                   << code("statusChange", 0) << QByteArray() << 0 << change(7, 3);
    // 2147483647 is the largest handle accepted, and one more is refused below. The message keeps
    // its leading space and its non-ASCII letter.
    QTest::newRow("message") << QStringList{"2147483647", "4", " out to lunch " + utf8E}
                             << Bus::Private << code("statusChangeAndMessage", 0) << QByteArray()
                             << 0 << changeWithMessage(2147483647u, 4, " out to lunch " + utf8E);
    QTest::newRow("code -1") << QStringList{"7", "2"} << Bus::Private << code("statusChange", -1)
                             << QByteArray("Failed to set presence: Returned code was -1 \n") << 12
                             << change(7, 2);
    QTest::newRow("code -1 with message")
        << QStringList{"7", "2", "away"} << Bus::Private << code("statusChangeAndMessage", -1)
        << QByteArray("Failed to set presence: Returned code was -1 \n") << 12
        << changeWithMessage(7, 2, "away");

    // Without a bus this still gives status 10, so the handle is checked before connecting. The
    // row "level 0" shows the same for the level, and "no bus" shows that status 1 needs both to
    // be valid.
    QTest::newRow("handle 0") << QStringList{"0", "3"} << Bus::None << any << invalidHandle << 10
                              << nothing;
    QTest::newRow("handle -4") << QStringList{"-4", "3"} << Bus::Private << any << invalidHandle
                               << 10 << nothing;
    QTest::newRow("handle abc") << QStringList{"abc", "3"} << Bus::None << any << invalidHandle
                                << 10 << nothing;
    // The whole argument has to be a number; the leading 12 is not taken on its own.
    QTest::newRow("handle 12abc") << QStringList{"12abc", "3"} << Bus::Private << any
                                  << invalidHandle << 10 << nothing;
    // The handle is sent as a uint but has to fit in an int32, so 2147483648 is refused although u
    // could carry it.
    QTest::newRow("handle beyond int32")
        << QStringList{"2147483648", "3"} << Bus::Private << any << invalidHandle << 10 << nothing;
    QTest::newRow("level 0") << QStringList{"7", "0"} << Bus::None << any << invalidLevel << 11
                             << nothing;
    QTest::newRow("level 7") << QStringList{"7", "7", "busy"} << Bus::Private << any << invalidLevel
                             << 11 << nothing;
    QTest::newRow("level not a number")
        << QStringList{"7", "high"} << Bus::Private << any << invalidLevel << 11 << nothing;
    // The handle is checked first, so only its message appears, with status 10 and not 11.
    QTest::newRow("handle and level both bad")
        << QStringList{"abc", "9"} << Bus::None << any << invalidHandle << 10 << nothing;

    QTest::newRow("daemon error") << QStringList{"7", "3"} << Bus::Private
                                  << Script{{{"statusChange", {}, daemonError}}}
                                  << report(presenceError, QDBusError::Other, broke) << 3
                                  << change(7, 3);
    QTest::newRow("no daemon") << QStringList{"7", "3", "away"} << Bus::Private << Script{{}, false}
                               << report(presenceError, QDBusError::ServiceUnknown, unowned) << 3
                               << nothing;
    QTest::newRow("no bus") << QStringList{"7", "3"} << Bus::None << any << noBus << 1 << nothing;
    QTest::newRow("one argument") << QStringList{"7"} << Bus::Private << any << usage << 64
                                  << nothing;
    QTest::newRow("four arguments")
        << QStringList{"7", "3", "away", "x"} << Bus::Private << any << usage << 64 << nothing;
}

void TestAccountTools::profiledrop_data()
{
    addToolColumns();
    // profileDrop answers without a value, so an empty reply is the success case and there is no
    // return code to examine.
    const Script dropped{{{"profileDrop", {}}}};
    const QList<Call> nothing;
    const QByteArray invalidHandle = "Invalid account handle given (not a number?).\n";
    const QByteArray usage = "Usage: profiledrop <handle>\n";

    // The suffix in 7u matters: the argument's type is compared too, and a plain 7 would be an
    // int, not the u that the signature names.
    QTest::newRow("handle 7") << QStringList{"7"} << Bus::Private << dropped << QByteArray() << 0
                              << QList<Call>{{"profileDrop", "u", {7u}}};
    // As in statuschange, a bad handle is reported before the bus is tried, and 0 is as invalid as
    // text.
    QTest::newRow("handle 0") << QStringList{"0"} << Bus::None << dropped << invalidHandle << 10
                              << nothing;
    QTest::newRow("handle -1") << QStringList{"-1"} << Bus::Private << dropped << invalidHandle
                               << 10 << nothing;
    QTest::newRow("handle abc") << QStringList{"abc"} << Bus::None << dropped << invalidHandle << 10
                                << nothing;
    QTest::newRow("handle 7x") << QStringList{"7x"} << Bus::Private << dropped << invalidHandle
                               << 10 << nothing;
    QTest::newRow("daemon error") << QStringList{"7"} << Bus::Private
                                  << Script{{{"profileDrop", {}, daemonError}}}
                                  << report("DBus Error while removing an account:",
                                            QDBusError::Other, broke)
                                  << 3 << QList<Call>{{"profileDrop", "u", {7u}}};
    QTest::newRow("no daemon") << QStringList{"7"} << Bus::Private << Script{{}, false}
                               << report("DBus Error while removing an account:",
                                         QDBusError::ServiceUnknown, unowned)
                               << 3 << nothing;
    QTest::newRow("no bus") << QStringList{"7"} << Bus::None << dropped << noBus << 1 << nothing;
    QTest::newRow("no argument") << QStringList() << Bus::Private << dropped << usage << 64
                                 << nothing;
    QTest::newRow("two arguments")
        << QStringList{"7", "8"} << Bus::Private << dropped << usage << 64 << nothing;
}

void TestAccountTools::argumentBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("sent");
    const QString juergen = QString::fromUtf8("j\xc3\xbcrgen");

    QTest::newRow("UTF-8, as typed") << QByteArray("j\xc3\xbcrgen") << "C.UTF-8" << juergen;
    // The expected text is the same as in C.UTF-8: decoding must not depend on the locale, since
    // the C locale does not announce UTF-8.
    QTest::newRow("UTF-8 in the C locale") << QByteArray("j\xc3\xbcrgen") << "C" << juergen;
    // The last four bytes are U+1F511, which a QString holds as two UTF-16 units, so this fails if
    // the pair is split or dropped on the way.
    QTest::newRow("a password beyond the BMP")
        << QByteArray("p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x94\x91") << "C.UTF-8"
        << QString::fromUtf8("p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x94\x91");
    // Bytes that are not UTF-8 are one character each, as they always were.
    QTest::newRow("a Latin-1 byte") << QByteArray("j\xfcrgen") << "C.UTF-8" << juergen;
    // 0xC3 announces a two-byte sequence, but "(" is no continuation byte. The result is three
    // characters: x, U+00C3 and the parenthesis.
    QTest::newRow("a sequence cut short")
        << QByteArray("x\xc3(") << "C.UTF-8" << QString::fromLatin1("x\xc3(");
    // 0xC0 0xAF would be "/" in a two-byte form that UTF-8 forbids. It has to arrive as the two
    // characters U+00C0 and U+00AF, not as a slash.
    QTest::newRow("an overlong slash")
        << QByteArray("\xc0\xaf") << "C.UTF-8" << QString::fromLatin1("\xc0\xaf");
    // These three bytes would encode U+D800, half of a surrogate pair, which is not valid in UTF-8
    // either, so three separate characters are expected.
    QTest::newRow("an encoded surrogate")
        << QByteArray("\xed\xa0\x80") << "C.UTF-8" << QString::fromLatin1("\xed\xa0\x80");
    // One stray byte changes the reading of everything: 0xC3 0xBC alone would be one letter, but
    // with 0xFF behind it all three bytes become a character each.
    QTest::newRow("valid UTF-8 beside a stray byte")
        << QByteArray("\xc3\xbc\xff") << "C.UTF-8" << QString::fromLatin1("\xc3\xbc\xff");
}

void TestAccountTools::argumentBytes()
{
    // What the daemon is sent for an argument's bytes: profileadd's value, statuschange's message.
    QFETCH(QByteArray, bytes);
    QFETCH(QString, locale);
    QFETCH(QString, sent);
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    // LC_ALL overrides LANG and the other LC_ variables, so the row's locale applies whatever
    // environment the test was started from.
    environment.insert(QStringLiteral("LC_ALL"), locale);

    // The answer has to be in place before the tool starts, as the tool is run to its end in the
    // next statement.
    m_daemon.reply(QStringLiteral("addAccount"), {QVariant(5u)});
    // The arguments are given as bytes because a QString could not carry sequences such as a lone
    // 0xFC unchanged to the program.
    const ToolResult added =
        runToolWithBytes(QStringLiteral("profileadd"), {"name=s:" + bytes}, environment);
    QCOMPARE(added.exitStatus, 0);
    m_daemon.reply(QStringLiteral("statusChangeAndMessage"), {QVariant(0)});
    const ToolResult changed =
        runToolWithBytes(QStringLiteral("statuschange"), {"1", "2", bytes}, environment);
    QCOMPARE(changed.exitStatus, 0);

    const QList<RecordedCall> calls = m_daemon.calls();
    // This guards the at(0) and at(1) below, which require both entries to exist. The order is
    // that of the two runs: addAccount first, then statusChangeAndMessage.
    QCOMPARE(calls.size(), 2);
    QCOMPARE(describe(calls.at(0).member, calls.at(0).signature, calls.at(0).arguments),
             describe(QStringLiteral("addAccount"), QStringLiteral("a{sv}"),
                      {QVariantMap{{QStringLiteral("name"), sent}}}));
    // Argument 2 is the message, after handle and level. value() gives an empty QVariant if it is
    // missing, so a shorter call fails the comparison instead of reading past the list.
    QCOMPARE(calls.at(1).arguments.value(2).toString(), sent);
}

HALVORO_TEST_MAIN(TestAccountTools)
#include "tst_accounttools.moc"
