// Every tool's output is its result: the same bytes whatever the user's Qt logging settings say.
// Each tool runs against the fake daemon once per setting that would change or drop Qt's
// diagnostic messages.
#include "fakedaemon.h"
#include "frameoutput.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusError>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace {
struct ToolCase
{
    const char *tool;
    QStringList arguments;
    QList<QPair<QString, QVariantList>> answers; // member and reply, in order
    QByteArray expectedError;
    int expectedStatus;
    bool fails = false; // the single answer is the error "it broke" instead
};

QList<ToolCase> toolCases()
{
    Halvoro::ChannelInfo noConnection;
    noConnection.connectionPath = QDBusObjectPath(QStringLiteral("/"));
    noConnection.channelPath = QDBusObjectPath(QStringLiteral("/"));
    const QByteArray dialLines = "D-Bus set up. \n"
                                 "contacting: \"de.norvacet.Halvoro.Daemon\" \"/ContactManager\" \n"
                                 "ContactManager acquired. \nGot my reply. \n"
                                 "Some error occurred when creating connection. \n";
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
    void initTestCase();
    void sameOutput_data();
    void sameOutput();

private:
    FakeDaemon m_daemon;
    QTemporaryDir m_dir;
};

void TestToolSettings::initTestCase()
{
    QVERIFY(m_daemon.own());
    QVERIFY(m_dir.isValid());
    // A logging configuration file that turns every category off, where Qt looks for the user's
    // (XDG_CONFIG_HOME/QtProject/qtlogging.ini) and as QT_LOGGING_CONF names it.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("QtProject")));
    QFile ini(m_dir.filePath(QStringLiteral("QtProject/qtlogging.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    QVERIFY(ini.write("[Rules]\n*=false\n") > 0);
}

void TestToolSettings::sameOutput_data()
{
    QTest::addColumn<ToolCase>("toolCase");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");

    const QString ini = m_dir.filePath(QStringLiteral("QtProject/qtlogging.ini"));
    const QList<QPair<QString, QPair<QString, QString>>> settings{
        {"none", {"", ""}},
        {"debug off", {"QT_LOGGING_RULES", "*.debug=false"}},
        {"all off", {"QT_LOGGING_RULES", "*=false"}},
        {"message pattern", {"QT_MESSAGE_PATTERN", "%{time} [%{type}] %{message} <"}},
        {"logging conf", {"QT_LOGGING_CONF", ini}},
        {"user qtlogging.ini", {"XDG_CONFIG_HOME", m_dir.path()}},
    };
    int index = 0;
    for (const ToolCase &toolCase : toolCases()) {
        ++index;
        for (const auto &setting : settings)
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
    for (const auto &answer : toolCase.answers) {
        if (toolCase.fails)
            m_daemon.fail(answer.first, QStringLiteral("org.example.Broken"),
                          QStringLiteral("it broke"));
        else
            m_daemon.reply(answer.first, answer.second);
    }
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    if (!variable.isEmpty())
        environment.insert(variable, value);

    const ToolResult result =
        runTool(QString::fromLatin1(toolCase.tool), toolCase.arguments, environment);
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.standardError, toolCase.expectedError);
    QCOMPARE(result.exitStatus, toolCase.expectedStatus);
}

HALVORO_TEST_MAIN(TestToolSettings)
#include "tst_toolsettings.moc"
