// SPDX-License-Identifier: LGPL-2.1-or-later
// textdial and voicedial run as a user runs them, against the fake daemon and the fake Telepathy
// connection manager on a private bus.
#include "fakedaemon.h"
#include "faketelepathy.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusError>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
// The expected texts are compared byte for byte with a tool's standard error, so the blanks before
// line ends and the empty last line count. A run without a bus must print this text alone, with
// none of the progress lines below.
const QByteArray noBus = "Cannot connect to the D-BUS session bus.\nTo start it, run:\n"
                         "\teval `dbus-launch --auto-syntax`\n\n";
// The bus itself gives this message with ServiceUnknown when nobody owns the name and no service
// file can start its owner.
const QByteArray unowned = "The name de.norvacet.Halvoro.Daemon was not provided by any "
                           ".service files";
const QByteArray badAccount = "Invalid account handle given (not a number?).\n";
const QByteArray badContact = "Invalid contact ID given (not a number?).\n";
// These progress lines come before the outcome of every request made over a bus. "Got my reply."
// stands there for a failed call too, so the error rows are built as untilReply + report(...).
const QByteArray untilReply = "D-Bus set up. \n"
                              "contacting: \"de.norvacet.Halvoro.Daemon\" \"/ContactManager\" \n"
                              "ContactManager acquired. \n"
                              "Got my reply. \n";
// Comes after untilReply only when the reply names a connection. The row whose connection path is
// "/" expects its error directly after untilReply.
const QByteArray valid = "Reply is valid. \n";
// Both tools call this one method; the last two arguments tell them apart: 0 and true from
// textdial, 1 and false from voicedial.
const QString member = QStringLiteral("contactContactUsingAccount");

// The error type is printed as its enum number and quotes in the message are not escaped. For
// QDBusError::Other, which is 1, and the message it "broke", the line ends in: 1 : "it "broke""
// and a blank.
QByteArray report(QDBusError::ErrorType type, const QByteArray &message)
{
    return "DBus Error while contacting a contact: " + QByteArray::number(int(type)) + " : \""
           + message + "\" \n";
}

// The tool's name is a row's own ASCII name, so toLatin1() loses nothing.
QByteArray usage(const QString &tool)
{
    return "Usage: " + tool.toLatin1() + " <account-handle> <contact-id>\n";
}

// The channel a row describes, and how the daemon's reply names it.
enum class Channels {
    Text,            // one text channel to the contact
    TwoMatching,     // the text channel listed first, then listed again as a call channel
    CallListedFirst, // the same address listed as a call channel first, then as text
    Call,            // a call channel at the address
    None,            // no channel at all
};
// The defaults describe a reply that agrees with its text channel in everything, so Reply{} is a
// row where the ping is sent. Rows fill the fields by position, as in Reply{Channels::Text, false,
// false, 0, 1} for another handle id, so the order of the fields must not change without the rows.
struct Reply
{
    Channels channels = Channels::Text;
    bool otherService = false; // the reply names another channel service
    bool otherPath = false;    // ... another channel path
    // Added to the handle type 1, so an offset of 1 names type 2 in the reply.
    int handleTypeOffset = 0;  // ... another target handle type
    int handleIdOffset = 0;    // ... another target handle id
};
} // namespace

// Needed for the Reply column of the lookup table and its QFETCH. The macro has to stand outside
// any namespace, even though Reply itself is in one.
Q_DECLARE_METATYPE(Reply)

class TestContactTools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void arguments_data();
    void arguments();
    void requestFails_data();
    void requestFails();
    void textdialChannelLookup_data();
    void textdialChannelLookup();
    void voicedialRuns_data();
    void voicedialRuns();

private:
    // Scripts a reply naming the channel the row describes; returns the channel's path.
    QString scriptChannel(const Reply &reply);

    // Lives for the whole run, so init() has to clear it, while the fake connection manager is
    // made anew for each row.
    FakeDaemon m_daemon;
    std::unique_ptr<FakeTelepathy> m_telepathy;
    // Belongs to the current m_telepathy; init() sets it again for each row.
    QString m_connection;
};

void TestContactTools::initTestCase()
{
    // A failure here makes Qt Test skip all the test functions, which could not work without the
    // daemon's name.
    QVERIFY(m_daemon.own());
}

void TestContactTools::init()
{
    m_daemon.reset();
    // The "no daemon" row gives the name up, and the rows after it need it back.
    m_daemon.own();
    m_telepathy = std::make_unique<FakeTelepathy>();
    m_connection = m_telepathy->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                              QStringLiteral("me_40server"));
}

void TestContactTools::cleanup()
{
    // Destroyed here and not by the assignment in init(), which would build the new fake while the
    // old one still existed.
    m_telepathy.reset();
}

void TestContactTools::arguments_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expectedError");
    QTest::addColumn<int>("expectedStatus");

    for (const QString tool : {"textdial", "voicedial"}) {
        // Puts the tool in the row's name, as in "textdial account 0", so that the names stay
        // distinct across both passes of the loop.
        auto row = [&](const char *name, const QStringList &arguments, const QByteArray &error,
                       int status) {
            QTest::addRow("%s %s", qPrintable(tool), name) << tool << arguments << error << status;
        };
        row("account 0", {"0", "7"}, badAccount, 10);
        row("account -2", {"-2", "7"}, badAccount, 10);
        row("account a word", {"three", "7"}, badAccount, 10);
        // 2147483648 is 2^31, one more than a signed 32-bit number can hold. It must be refused,
        // not wrapped to a negative number.
        row("account beyond 32 bits", {"2147483648", "7"}, badAccount, 10);
        // Both words are wrong, and status 10 shows that the account is checked first.
        row("two words", {"three", "seven"}, badAccount, 10);
        row("contact 0", {"3", "0"}, badContact, 11);
        row("contact a word", {"3", "seven"}, badContact, 11);
        row("contact beyond 32 bits", {"3", "2147483648"}, badContact, 11);
        // This is 2^32 - 1, the number that contact -1 becomes in the request. Typed in this form
        // it is refused; only -1 is taken.
        row("contact far beyond 32 bits", {"3", "4294967295"}, badContact, 11);
        // A wrong number of arguments gives the usage text and 64, even when the first two would
        // be valid, as in the next row.
        row("one argument", {"3"}, usage(tool), 64);
        row("three arguments", {"3", "7", "x"}, usage(tool), 64);
        row("no arguments", {}, usage(tool), 64);
    }
}

void TestContactTools::arguments()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expectedError);
    QFETCH(int, expectedStatus);
    // With no bus as well: the arguments are checked before the bus is touched.
    for (Bus bus : {Bus::Private, Bus::None}) {
        const ToolResult result = runTool(tool, arguments, bus);
        QVERIFY(result.exitedNormally);
        QCOMPARE(result.standardError, expectedError);
        QCOMPARE(result.exitStatus, expectedStatus);
    }
    // Stands after the loop, so it covers the run with the bus and the one without.
    QVERIFY(m_daemon.calls().isEmpty());
}

void TestContactTools::requestFails_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QByteArray>("expectedError");
    QTest::addColumn<int>("expectedStatus");
    for (const QString tool : {"textdial", "voicedial"}) {
        // The name is also the value of the "failure" column, which requestFails() compares with
        // its own literals. A row renamed here alone would fall through to the reply without a
        // connection.
        auto row = [&](const char *name, const QByteArray &error, int status) {
            QTest::addRow("%s %s", qPrintable(tool), name) << tool << name << error << status;
        };
        row("no bus", noBus, 1);
        row("daemon error", untilReply + report(QDBusError::Other, "it \"broke\""), 3);
        row("no daemon", untilReply + report(QDBusError::ServiceUnknown, unowned), 3);
        // The scripted reply is one string, hence the "s"; the expected signature is that of a
        // single structure.
        row("wrong reply type",
            untilReply
                + report(QDBusError::InvalidSignature,
                         "Unexpected reply signature: got \"s\", expected \"(sosoiuu)\""),
            3);
        row("no connection", untilReply + "Some error occurred when creating connection. \n", 4);
    }
}

void TestContactTools::requestFails()
{
    QFETCH(QString, tool);
    QFETCH(QString, failure);
    QFETCH(QByteArray, expectedError);
    QFETCH(int, expectedStatus);
    // An object path cannot be empty on D-Bus, so "/" stands for no connection. The service name
    // is filled in to show that it does not make the reply count as a connection.
    Halvoro::ChannelInfo noConnection;
    noConnection.connectionPath = QDBusObjectPath(QStringLiteral("/"));
    noConnection.channelPath = QDBusObjectPath(QStringLiteral("/"));
    noConnection.channelService = QStringLiteral("ignored");
    // The daemon is scripted before the tool starts, as the tool makes its call while runTool()
    // runs. The "no bus" row ends in the last branch as well, but its reply is never asked for.
    if (failure == QLatin1String("daemon error"))
        m_daemon.fail(member, QStringLiteral("de.norvacet.Halvoro.Daemon.Error.internal_error"),
                      QStringLiteral("it \"broke\""));
    else if (failure == QLatin1String("no daemon"))
        m_daemon.disown();
    else if (failure == QLatin1String("wrong reply type"))
        m_daemon.reply(member, {QStringLiteral("org.example")});
    else
        m_daemon.reply(member, {QVariant::fromValue(noConnection)});

    const ToolResult result =
        runTool(tool, {"3", "7"}, failure == QLatin1String("no bus") ? Bus::None : Bus::Private);
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.standardError, expectedError);
    QCOMPARE(result.exitStatus, expectedStatus);
}

// Adds the channels to the fake first and then describes them in the reply, bending single fields
// as the row asks. The path returned is that of the channel added, even where the reply names
// another.
QString TestContactTools::scriptChannel(const Reply &reply)
{
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    spec.requested = true;
    QString path;
    switch (reply.channels) {
    case Channels::Text:
        path = m_telepathy->addChannel(m_connection, spec);
        break;
    case Channels::TwoMatching:
        path = m_telepathy->addChannel(m_connection, spec);
        // Reusing the path gives two entries that differ only in their type, so the order in which
        // they were added decides which one the tool meets first.
        spec.type = FakeTp::callType;
        spec.path = path;
        m_telepathy->addChannel(m_connection, spec);
        break;
    case Channels::CallListedFirst:
        spec.type = FakeTp::callType;
        path = m_telepathy->addChannel(m_connection, spec);
        spec.type = FakeTp::textType;
        spec.path = path;
        m_telepathy->addChannel(m_connection, spec);
        break;
    case Channels::Call:
        spec.type = FakeTp::callType;
        path = m_telepathy->addChannel(m_connection, spec);
        break;
    case Channels::None:
        // A well-formed path below the connection where nothing was added.
        path = m_connection + QStringLiteral("/ImChannel9");
        break;
    }
    Halvoro::ChannelInfo info;
    info.connectionService = FakeTelepathy::connectionService(m_connection);
    info.connectionPath = QDBusObjectPath(m_connection);
    info.channelService =
        reply.otherService ? QStringLiteral("org.example.Other") : info.connectionService;
    info.channelPath =
        QDBusObjectPath(reply.otherPath ? m_connection + QStringLiteral("/Other") : path);
    // Type 1 is Telepathy's contact handle. The id below is looked up for "bob", the target of the
    // channels added above, so offsets of 0 describe that same contact.
    info.targetHandleType = uint(1 + reply.handleTypeOffset);
    info.targetHandleId =
        m_telepathy->handle(m_connection, 1, QStringLiteral("bob")) + uint(reply.handleIdOffset);
    m_daemon.reply(member, {QVariant::fromValue(info)});
    return path;
}

void TestContactTools::textdialChannelLookup_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("sends");
    QTest::addColumn<QVariantList>("request");
    // The request has the contact before the account, the reverse of the command line: "3", "7"
    // becomes 7u, 3u. The types of the four values match the signature "uuib".
    const QVariantList contact7{7u, 3u, 0, true};
    QTest::newRow("text channel") << QStringList{"3", "7"} << Reply{} << true << contact7;
    // A negative contact passes the argument check and travels as unsigned: -1 becomes 2^32 - 1 =
    // 4294967295.
    QTest::newRow("contact -1") << QStringList{"3", "-1"} << Reply{} << true
                                << QVariantList{4294967295u, 3u, 0, true};
    QTest::newRow("two matching, the first is used")
        << QStringList{"3", "7"} << Reply{Channels::TwoMatching} << true << contact7;
    // Nothing is sent although a text channel follows at the same address: only the first entry
    // there counts.
    QTest::newRow("two matching, the first is a call")
        << QStringList{"3", "7"} << Reply{Channels::CallListedFirst} << false << contact7;
    QTest::newRow("call channel at the address")
        << QStringList{"3", "7"} << Reply{Channels::Call} << false << contact7;
    QTest::newRow("no channel") << QStringList{"3", "7"} << Reply{Channels::None} << false
                                << contact7;
    QTest::newRow("other handle id")
        << QStringList{"3", "7"} << Reply{Channels::Text, false, false, 0, 1} << false << contact7;
    QTest::newRow("other handle type")
        << QStringList{"3", "7"} << Reply{Channels::Text, false, false, 1, 0} << false << contact7;
    QTest::newRow("other channel service")
        << QStringList{"3", "7"} << Reply{Channels::Text, true} << false << contact7;
    QTest::newRow("other channel path")
        << QStringList{"3", "7"} << Reply{Channels::Text, false, true} << false << contact7;
}

void TestContactTools::textdialChannelLookup()
{
    QFETCH(QStringList, arguments);
    QFETCH(Reply, reply);
    QFETCH(bool, sends);
    QFETCH(QVariantList, request);
    const QString channel = scriptChannel(reply);

    QByteArray seen;
    if (!sends) {
        // Without a matching channel textdial ends by itself with status 1, so runTool() can wait
        // for it. The output stops after the valid reply.
        const ToolResult result = runTool(QStringLiteral("textdial"), arguments);
        QVERIFY(result.exitedNormally);
        QCOMPARE(result.standardError, untilReply + valid);
        QCOMPARE(result.exitStatus, 1);
        QVERIFY(m_telepathy->events().isEmpty());
    } else {
        auto process = startProgram(QStringLiteral("textdial"), arguments);
        // The fake's events are read only once this line has come, since the program is still
        // running and there is no exit to wait for.
        QVERIFY(waitForError(*process, seen, "Ping send! \n"));
        QCOMPARE(seen, untilReply + valid + "Got my textchannel. \nPing send! \n");
        const QList<FakeEvent> events = m_telepathy->events();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().channelPath, channel);
        QCOMPARE(events.first().member, QStringLiteral("SendMessage"));
        QCOMPARE(events.first().text, QStringLiteral("ping from Halvoro!"));
        QCOMPARE(events.first().type, 0u);
        // It keeps running until it is stopped.
        QCOMPARE(process->state(), QProcess::Running);
        const ToolResult result = endProgram(*process, SIGTERM, seen);
        // SIGTERM ends the process, so this is not a normal exit. The next check shows that
        // nothing was printed after the ping line.
        QVERIFY(!result.exitedNormally);
        QCOMPARE(result.standardError, seen);
    }
    // Checked for both outcomes: one request, and no second try when the lookup fails.
    const QList<RecordedCall> calls = m_daemon.calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().path, QStringLiteral("/ContactManager"));
    QCOMPARE(calls.first().member, member);
    QCOMPARE(calls.first().signature, QStringLiteral("uuib"));
    QCOMPARE(calls.first().arguments, request);
}

void TestContactTools::voicedialRuns_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("reachable"); // whether the reply's connection exists
    QTest::addColumn<QVariantList>("request");
    QTest::newRow("contact 7") << QStringList{"3", "7"} << true << QVariantList{7u, 3u, 1, false};
    QTest::newRow("contact -1") << QStringList{"12", "-1"} << true
                                << QVariantList{4294967295u, 12u, 1, false};
    // The reply names a connection that the fake does not have, yet the output expected is the
    // same as in the other rows.
    QTest::newRow("connection not checked")
        << QStringList{"3", "7"} << false << QVariantList{7u, 3u, 1, false};
}

void TestContactTools::voicedialRuns()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, reachable);
    QFETCH(QVariantList, request);
    Halvoro::ChannelInfo info;
    const QString path =
        reachable ? m_connection : QStringLiteral("/org/freedesktop/Telepathy/Connection/x/y/z");
    info.connectionService = FakeTelepathy::connectionService(path);
    info.connectionPath = QDBusObjectPath(path);
    // No channel is added at this path in any row; voicedial reports the channel from the reply
    // alone.
    info.channelPath = QDBusObjectPath(path + QStringLiteral("/Channel1"));
    info.channelType = 1;
    m_daemon.reply(member, {QVariant::fromValue(info)});

    auto process = startProgram(QStringLiteral("voicedial"), arguments);
    QByteArray seen;
    QVERIFY(waitForError(*process, seen, "Got a Channel. \n"));
    QCOMPARE(seen, untilReply + valid + "Got a Channel. \n");
    QCOMPARE(process->state(), QProcess::Running);
    const ToolResult result = endProgram(*process, SIGTERM, seen);
    QVERIFY(!result.exitedNormally);
    QCOMPARE(result.standardError, seen);
    // Unlike textdial, voicedial must leave no event at the fake.
    QVERIFY(m_telepathy->events().isEmpty());

    const QList<RecordedCall> calls = m_daemon.calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().signature, QStringLiteral("uuib"));
    QCOMPARE(calls.first().arguments, request);
}

HALVORO_TEST_MAIN(TestContactTools)
#include "tst_contacttools.moc"
