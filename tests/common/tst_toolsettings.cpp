// SPDX-License-Identifier: LGPL-2.1-or-later
// Every tool's output is its result: the same bytes whatever the user's Qt logging settings say.
// Each tool runs against the fake daemon (and textdial and voicedial also against the fake
// connection manager) once per setting that would change or drop Qt's diagnostic messages.
#include "fakedaemon.h"
#include "faketelepathy.h"
#include "frameoutput.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusError>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {
// One run of a tool: what it is started with, what the fake daemon answers, and the exact standard
// error and exit status that must follow. sameOutput() runs each case once per logging setting.
struct ToolCase
{
    const char *tool;
    QStringList arguments;
    // A case may need several answers: profilelist asks for the accounts and then for each one's
    // data. The usage case of backendsof has none.
    QList<QPair<QString, QVariantList>> answers; // member and reply, in order
    QByteArray expectedError;
    int expectedStatus;
    // Has a default so that cases may leave it out. When it is set, the reply values in the answer
    // are ignored and only the member name is used.
    bool fails = false; // the single answer is the error "it broke" instead
};

QList<ToolCase> toolCases()
{
    // An object path cannot be empty on D-Bus, so a reply without a connection carries the root
    // path "/". The dialing tools then print their error line and exit with 4.
    Halvoro::ChannelInfo noConnection;
    noConnection.connectionPath = QDBusObjectPath(QStringLiteral("/"));
    noConnection.channelPath = QDBusObjectPath(QStringLiteral("/"));
    const QByteArray dialLines = "D-Bus set up. \n"
                                 "contacting: \"de.norvacet.Halvoro.Daemon\" \"/ContactManager\" \n"
                                 "ContactManager acquired. \nGot my reply. \n"
                                 "Some error occurred when creating connection. \n";
    // The password is given in clear here while the expected output of profilelist shows only
    // asterisks, so this case also fails if the tool prints it. The map is sorted by key, which
    // puts "account" first.
    const QVariantMap account{{"account", QString("anna")}, {"password", QString("secret")}};
    return {
        {"protocollist",
         {},
         {{"supportedProtocols", {QStringList{"irc", "jabber"}}}},
         "\"irc\" \n\"jabber\" \n",
         0},
        {"backendlist", {}, {{"allConnectionManagers", {QStringList{"idle"}}}}, "\"idle\" \n", 0},
        {"backendsof",
         {"irc"},
         {{"connectionManagersForProtocol", {QStringList{"idle", "haze"}}}},
         "\"idle\" \n\"haze\" \n",
         0},
        {"backendsof", {}, {}, "Usage: backendsof <protocol>\n", 64},
        {"preferredbackend",
         {"irc"},
         {{"defaultConnectionManagerForProtocol", {QString("idle")}}},
         "\"idle\" \n",
         0},
        {"preferbackend",
         {"irc", "idle"},
         {{"setDefaultConnectionManagerForProtocol", {true}}},
         "true \n",
         0},
        {"profileadd",
         {"protocol=s:irc"},
         {{"addAccount", {3u}}},
         "Success: Account Handle is: 3 \n",
         0},
        {"profilelist",
         {},
         {{"listAccounts", {QVariant::fromValue(QList<uint>{2})}}, {"queryAccount", {account}}},
         "Accounthandle 2 : \n     \"account\" QVariant(QString, \"anna\") \n"
         "     \"password\" QVariant(QString, \"********\") \n",
         0},
        {"statuschange",
         {"2", "2"},
         {{"statusChange", {-3}}},
         "Failed to set presence: Returned code was -3 \n",
         12},
        {"profiledrop",
         {"2"},
         {{"profileDrop", {}}},
         report("DBus Error while removing an account:", QDBusError::Other, "it broke"),
         3,
         true},
        {"textdial",
         {"3", "7"},
         {{"contactContactUsingAccount", {QVariant::fromValue(noConnection)}}},
         dialLines,
         4},
        {"voicedial",
         {"3", "7"},
         {{"contactContactUsingAccount", {QVariant::fromValue(noConnection)}}},
         dialLines,
         4},
    };
}
} // namespace

Q_DECLARE_METATYPE(ToolCase)

class TestToolSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before the _data functions, so the directory and the ini file exist by the time
    // addSettings() builds paths to them.
    void initTestCase();
    void sameOutput_data();
    void sameOutput();
    // textdial and voicedial on a real channel of the fake connection manager, up to their last
    // line, while they keep running.
    void dialing_data();
    void dialing();

private:
    // Called by both _data functions. It assigns the whole list instead of appending, so the
    // second call leaves the same six settings and no duplicates.
    void addSettings();
    // Shared by all rows of both tests, which is why each test resets it before queueing its own
    // answers.
    FakeDaemon m_daemon;
    // Holds the ini file that the tools read through their environment, so it has to last as long
    // as the test object.
    QTemporaryDir m_dir;
    // Row name, then the variable and its value (none for the first).
    QList<QPair<QString, QPair<QString, QString>>> m_settings;
};

void TestToolSettings::initTestCase()
{
    QVERIFY(m_daemon.own());
    QVERIFY(m_dir.isValid());
    // A logging configuration file that turns every category off, where Qt looks for the user's
    // (XDG_CONFIG_HOME/QtProject/qtlogging.ini) and as QT_LOGGING_CONF names it.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("QtProject")));
    // The file is closed, and its text flushed to disk, when this local goes out of scope, before
    // the first tool starts.
    QFile ini(m_dir.filePath(QStringLiteral("QtProject/qtlogging.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    QVERIFY(ini.write("[Rules]\n*=false\n") > 0);
}

void TestToolSettings::addSettings()
{
    const QString ini = m_dir.filePath(QStringLiteral("QtProject/qtlogging.ini"));
    m_settings = {
        {"none", {"", ""}},
        {"debug off", {"QT_LOGGING_RULES", "*.debug=false"}},
        {"all off", {"QT_LOGGING_RULES", "*=false"}},
        {"message pattern", {"QT_MESSAGE_PATTERN", "%{time} [%{type}] %{message} <"}},
        {"logging conf", {"QT_LOGGING_CONF", ini}},
        {"user qtlogging.ini", {"XDG_CONFIG_HOME", m_dir.path()}},
    };
}

void TestToolSettings::sameOutput_data()
{
    QTest::addColumn<ToolCase>("toolCase");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    addSettings();
    int index = 0;
    for (const ToolCase &toolCase : toolCases()) {
        ++index;
        // Twelve cases times six settings give 72 rows. The index at the start of the row name
        // keeps the two backendsof cases apart.
        for (const auto &setting : qAsConst(m_settings))
            QTest::addRow("%d %s, %s", index, toolCase.tool, qPrintable(setting.first))
                << toolCase << setting.second.first << setting.second.second;
    }
}

void TestToolSettings::sameOutput()
{
    QFETCH(ToolCase, toolCase);
    QFETCH(QString, variable);
    QFETCH(QString, value);

    m_daemon.reset();
    // The error name used for a failing case is not one that Qt knows, so the tool sees it as
    // QDBusError::Other, the type in the expected text of profiledrop.
    for (const auto &answer : toolCase.answers) {
        if (toolCase.fails)
            m_daemon.fail(answer.first, QStringLiteral("org.example.Broken"),
                          QStringLiteral("it broke"));
        else
            m_daemon.reply(answer.first, answer.second);
    }
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    // The "none" setting has an empty variable name and leaves the environment as
    // toolEnvironment() made it, the baseline for the other settings.
    if (!variable.isEmpty())
        environment.insert(variable, value);

    const ToolResult result =
        runTool(QString::fromLatin1(toolCase.tool), toolCase.arguments, environment);
    // Checked first because the exit status says nothing useful about a tool that crashed.
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.standardError, toolCase.expectedError);
    QCOMPARE(result.exitStatus, toolCase.expectedStatus);
}

void TestToolSettings::dialing_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("type");
    // Used twice in dialing(): as the text to wait for and as the end of the full expected output.
    QTest::addColumn<QByteArray>("lastLines");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    addSettings();
    const QList<std::tuple<QString, QString, QByteArray>> tools{
        {"textdial", FakeTp::textType, "Got my textchannel. \nPing send! \n"},
        {"voicedial", FakeTp::callType, "Got a Channel. \n"},
    };
    for (const auto &[tool, type, lastLines] : tools)
        for (const auto &setting : qAsConst(m_settings))
            QTest::addRow("%s, %s", qPrintable(tool), qPrintable(setting.first))
                << tool << type << lastLines << setting.second.first << setting.second.second;
}

void TestToolSettings::dialing()
{
    QFETCH(QString, tool);
    QFETCH(QString, type);
    QFETCH(QByteArray, lastLines);
    QFETCH(QString, variable);
    QFETCH(QString, value);

    // Made anew for each row, and declared before the process so that it is destroyed after it,
    // also when a check returns early.
    FakeTelepathy telepathy;
    // The order matters: the channel needs the connection's path, and the reply below needs both
    // paths and the handle for "bob".
    const QString connection =
        telepathy.addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                QStringLiteral("alice"), QStringLiteral("alice"));
    FakeChannelSpec spec;
    spec.type = type;
    spec.targetId = QStringLiteral("bob");
    spec.requested = true;
    const QString channel = telepathy.addChannel(connection, spec);
    Halvoro::ChannelInfo info;
    info.connectionService = FakeTelepathy::connectionService(connection);
    info.connectionPath = QDBusObjectPath(connection);
    info.channelService = info.connectionService;
    info.channelPath = QDBusObjectPath(channel);
    // The text row sends 0 and the call row 1, in step with the type of the channel just added.
    info.channelType = type == FakeTp::textType ? 0 : 1;
    info.targetHandleType = 1;
    // Looked up with the same handle type and name as the channel's target, so the reply and the
    // fake channel agree on who is being contacted.
    info.targetHandleId = telepathy.handle(connection, 1, QStringLiteral("bob"));
    m_daemon.reset();
    m_daemon.reply(QStringLiteral("contactContactUsingAccount"), {QVariant::fromValue(info)});

    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    if (!variable.isEmpty())
        environment.insert(variable, value);
    // Started without waiting for an exit, as runTool() would: on a working channel the tools go
    // on running after their last line.
    auto process = startProgram(tool, {QStringLiteral("3"), QStringLiteral("7")}, environment);
    QByteArray seen;
    QVERIFY(waitForError(*process, seen, lastLines));
    // Waiting for the last lines does not show what came before them, so the whole text is
    // compared. Unlike the cases in toolCases(), the reply here is accepted and "Reply is valid."
    // follows.
    QCOMPARE(seen, QByteArray("D-Bus set up. \n"
                              "contacting: \"de.norvacet.Halvoro.Daemon\" \"/ContactManager\" \n"
                              "ContactManager acquired. \nGot my reply. \nReply is valid. \n")
                       + lastLines);
    // Stopped only after the comparison, so output written while the tool shuts down has no part
    // in it.
    endProgram(*process, SIGTERM, seen);
}

HALVORO_TEST_MAIN(TestToolSettings)
#include "tst_toolsettings.moc"
