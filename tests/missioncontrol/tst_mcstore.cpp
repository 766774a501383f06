// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod --accounts=mission-control against the real Mission Control on a private bus, with
// telepathy-idle and a private ngircd: the account tools and textdial on the desktop's accounts,
// accounts that mc-tool adds and removes, handles that outlive restarts, and the faults (Mission
// Control gone, silent or restarted, an account removed meanwhile, a connection that fails).
#include "abstractclient.h"
#include "clientregistrar.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircclient.h"
#include "ircserver.h"
#include "missioncontrol.h"
#include "recordinghandler.h"
#include "sippeer.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {
// The bus name under which Mission Control hands channels to the daemon; accountTools() asks it
// for the channels it holds.
const QString daemonHandler = QStringLiteral("org.freedesktop.Telepathy.Client.Halvorod");

// Path of a file in the daemon's data directory. XDG_DATA_HOME must be set, as it is for the
// test's private environment: unset, the result would start at the root directory.
QString dataFile(const QString &name)
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/halvoro/") + name;
}

// The same for the files the tests write for the daemon to read: contacts, handlers and
// halvorod.conf.
QString configFile(const QString &name)
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/halvoro/") + name;
}

// The line of the handles file that gives `accountPath` its handle; empty when there is none.
QByteArray handleLine(const QString &accountPath)
{
    QFile file(dataFile(QStringLiteral("mission-control-handles")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.endsWith(' ' + accountPath.toUtf8()))
            return line;
    return {};
}

// For tools that end by themselves: waits up to 30 seconds and returns output and exit status.
// Where a test has to act while the program still runs, as with textdial's open chat, it uses
// startProgram() instead.
ToolResult tool(const QString &program, const QStringList &arguments)
{
    return runTool(program, arguments, toolEnvironment(Bus::Private), 30000);
}
} // namespace

// A Telepathy observer of private chats, as a logger on the desktop would be; it counts the
// channels Mission Control shows it.
class ChatObserver : public QtTapioca::AbstractObserver
{
public:
    // One class of channels: text with handle type 1, a contact. The number is written 1u because
    // Telepathy declares TargetHandleType as u; a plain 1 would go over the bus as a signed i.
    QList<QVariantMap> observerFilter() const override
    {
        return {{{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"),
                  QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text")},
                 {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u}}};
    }
    void observeChannels(const QtTapioca::DispatchDetails &details, QtTapioca::Connection *,
                         const QList<QtTapioca::Channel *> &) override
    {
        // Paths are appended without a look at those already there, so a channel shown twice
        // counts twice and the test's comparison with 1 fails.
        for (const QtTapioca::ChannelDetails &channel : details.channels)
            observed << channel.objectPath;
    }
    QStringList observed;
};

// What Mission Control announces of its accounts' parameters, heard on the test's connection:
// once the test has heard it, the daemon has it before any later call of the test's.
class ParameterAnnouncements : public QObject
{
    Q_OBJECT
public:
    ParameterAnnouncements()
    {
        QDBusConnection::sessionBus().connect(
            QString::fromLatin1(MissionControl::accountManagerService), QString(),
            QString::fromLatin1(MissionControl::accountInterface),
            QStringLiteral("AccountPropertyChanged"), this, SLOT(onChanged(QVariantMap)));
    }
    int heard = 0;

private Q_SLOTS:
    void onChanged(const QVariantMap &changes)
    {
        if (changes.contains(QStringLiteral("Parameters")))
            ++heard;
    }
};

class TestMcStore : public QObject
{
    Q_OBJECT
public:
    // The directory takes the D-Bus service files through which the bus starts the connection
    // managers on demand.
    explicit TestMcStore(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void storeChoice_data();
    void storeChoice();
    void storeInUse_data();
    void storeInUse();
    void accountTools();
    void voicedialThroughRakia();
    void observerServedByMissionControl();
    void othersAccountsSeen();
    void changedBehindTheDaemon_data();
    void changedBehindTheDaemon();
    void handlesOutliveRestarts();
    void failedConnectChangesNothing();
    void handlesFileUnwritable();
    void handlesFileShared();
    void accountRemovedMeanwhile_data();
    void accountRemovedMeanwhile();
    void requestWithoutConnection();
    void connectionDrops();
    void missionControlEndsMidCall();
    void missionControlRestarted();
    void missionControlGone();
    void missionControlSilent_data();
    void missionControlSilent();
    void queryWhileSilent_data();
    void queryWhileSilent();

private:
    bool startDaemon(const QStringList &arguments = {QStringLiteral("--accounts=mission-control")},
                     const QProcessEnvironment &environment = toolEnvironment(Bus::Private));
    // `shell`: a shell command line that ends by exec'ing halvorod, named "$0" (limits, traps).
    bool startDaemonUnder(const QString &shell);
    ToolResult stopDaemon();
    QString ircParameter() const { return QStringLiteral("uint:port=%1").arg(m_irc.port()); }
    QString addWithMcTool(const QString &nick, const QStringList &more = {});

    QString m_serviceDir;
    IrcServer m_irc;
    SipPeer m_sip;
    QString m_sipProblem; // why the rakia test is skipped
    MissionControl m_mc;
    std::unique_ptr<QProcess> m_daemon;
    QByteArray m_seen; // what the daemon wrote
    // Stands in the logger's place on the bus: it notes the channels the daemon offers and
    // declines them. m_calls, named in the handlers file, is the one that takes them.
    RecordingHandler m_logger{RecordingHandler::Decline};
    RecordingHandler m_calls{RecordingHandler::Take};
};

void TestMcStore::initTestCase()
{
    Halvoro::registerTypes();
    HALVORO_START_IRC(m_irc);
    // Installed before Mission Control and the daemon start, so that both find the manager's file
    // and the bus can start the manager.
    QVERIFY(IrcServer::installIdle(qEnvironmentVariable("XDG_DATA_DIRS"), m_serviceDir));
    const QString rakiaManager = QStringLiteral("/usr/share/telepathy/managers/rakia.manager");
    m_sipProblem = SipPeer::missingPeers();
    // Two things can be missing, the SIP programs or rakia's manager file. Either one leaves a
    // text in m_sipProblem, and an empty m_sipProblem is from here on the sign that SIP can be
    // tested.
    if (m_sipProblem.isEmpty() && !QFile::exists(rakiaManager))
        m_sipProblem = rakiaManager + QStringLiteral(" is missing (package telepathy-rakia)");
    // Each line gives a contact's handle, protocol and address. The dialing tools take the handle,
    // so 7 means carol on IRC, and 8, added below when SIP can be tested, means bob on the SIP
    // peer.
    QByteArray contacts = "7 irc carol\n";
    if (m_sipProblem.isEmpty()) {
        // Missing programs merely skip one test, but a peer that is installed and does not start
        // fails here, and with initTestCase() the whole run.
        QVERIFY2(m_sip.start(&m_sipProblem), qPrintable(m_sipProblem));
        QFile manager(rakiaManager);
        QVERIFY(manager.open(QIODevice::ReadOnly));
        QVERIFY(writeFile(qEnvironmentVariable("XDG_DATA_DIRS")
                              + QStringLiteral("/telepathy/managers/rakia.manager"),
                          manager.readAll()));
        // The manager's program is rakia, but its bus name ends in sofiasip. The service file ties
        // the two together, so that a request for the name starts the program.
        QVERIFY(writeFile(
            m_serviceDir + "/sofiasip.service",
            "[D-BUS Service]\nName=org.freedesktop.Telepathy.ConnectionManager.sofiasip\nExec="
                + SipPeer::rakiaProgram().toUtf8() + "\n"));
        contacts += "8 sip " + m_sip.uri(QStringLiteral("bob")).toUtf8() + "\n";
    }
    QVERIFY(writeFile(configFile(QStringLiteral("contacts")), contacts));
    // A line names the kind of channel, then the service and object path of its handler, here the
    // object m_calls registered below.
    QVERIFY(writeFile(configFile(QStringLiteral("handlers")),
                      "call de.norvacet.Halvoro.Test.Calls /Calls\n"));
    // The logger's handler, as the daemon finds it; it is no Telepathy client.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The test process itself plays both handlers. Each object is registered before its service
    // name, so that whoever sees the name also finds the object.
    QVERIFY(bus.registerObject(Halvoro::channelHandlerPath, &m_logger,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(Halvoro::logService));
    QVERIFY(
        bus.registerObject(QStringLiteral("/Calls"), &m_calls, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(QStringLiteral("de.norvacet.Halvoro.Test.Calls")));
    HALVORO_START_MISSION_CONTROL(m_mc);
    // Last, when the files, the two handlers and Mission Control that the daemon relies on are all
    // there.
    QVERIFY(startDaemon());
}

void TestMcStore::cleanupTestCase()
{
    const ToolResult daemon = stopDaemon();
    QVERIFY2(daemon.exitedNormally && daemon.exitStatus == 0, daemon.standardError.constData());
    // Nothing of the daemon's own store was made.
    QVERIFY(!QFile::exists(dataFile(QStringLiteral("accounts"))));
}

void TestMcStore::cleanup()
{
    // The waits have already moved part of the daemon's output into m_seen. Only together with
    // what is still unread does it give the whole text since the last start.
    if (QTest::currentTestFailed() && m_daemon)
        qWarning("halvorod wrote:\n%s", (m_seen + m_daemon->readAllStandardError()).constData());
    // Both handlers live as long as the test object, so their offers are dropped here; the next
    // test can then compare offers().size() with 0 or 1.
    m_logger.clear();
    m_calls.clear();
    // Comes before the removal of the accounts, which Mission Control has to carry out. After
    // missionControlEndsMidCall(), for one, it is still dead at this point.
    if (!m_mc.isRunning()) {
        QString why;
        QVERIFY2(m_mc.start(&why), qPrintable(why));
    }
    if (!m_daemon)
        QVERIFY(startDaemon());
    // Each test starts with no accounts, also after a failure.
    for (const QString &account : MissionControl::validAccounts())
        QVERIFY(MissionControl::remove(account));
}

bool TestMcStore::startDaemon(const QStringList &arguments, const QProcessEnvironment &environment)
{
    m_seen.clear();
    m_daemon = startProgram(QStringLiteral("halvorod"), arguments, environment);
    return waitForError(*m_daemon, m_seen, "halvorod ready on");
}

bool TestMcStore::startDaemonUnder(const QString &shell)
{
    m_seen.clear();
    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProcessEnvironment(toolEnvironment(Bus::Private));
    // Runs in the child before the shell is executed: should the test process die, the kernel
    // kills the child. The setting survives exec, so it still holds once the shell has become
    // halvorod.
    m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // exec keeps the process, so that the signals of stopDaemon() reach halvorod itself.
    m_daemon->start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), shell, programPath(QStringLiteral("halvorod"))});
    return waitForError(*m_daemon, m_seen, "halvorod ready on");
}

ToolResult TestMcStore::stopDaemon()
{
    if (!m_daemon)
        return {};
    ToolResult result = endProgram(*m_daemon, SIGTERM, m_seen);
    // An empty m_daemon is what tells cleanup() to start a new one, and what makes a second
    // stopDaemon() return at once.
    m_daemon.reset();
    return result;
}

QString TestMcStore::addWithMcTool(const QString &nick, const QStringList &more)
{
    QString why;
    // Account, server and port are given in each case; `more` adds to them, such as a password.
    // Mission Control's object path of the new account comes back, or an empty string after a
    // warning, so callers check isEmpty() before they go on.
    const QString path = MissionControl::addAccount(
        QStringLiteral("idle/irc"), nick,
        QStringList{QStringLiteral("string:account=") + nick,
                    QStringLiteral("string:server=127.0.0.1"), ircParameter()}
            + more,
        &why);
    if (path.isEmpty())
        qWarning("mc-tool add failed: %s", qPrintable(why));
    return path;
}

void TestMcStore::storeChoice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("settings");
    // The expected exit status. 64 is EX_USAGE of sysexits.h, a wrong command line, which these
    // rows also use for a wrong settings file.
    QTest::addColumn<int>("status");
    // A part of the expected error output. Rows that leave it empty check the exit status alone,
    // since any output contains an empty text.
    QTest::addColumn<QByteArray>("said");

    QTest::newRow("unknown store") << QStringList{"--accounts=desktop"} << QByteArray() << 64
                                   << QByteArray("unknown account store \"desktop\" (--accounts)");
    QTest::newRow("empty store") << QStringList{"--accounts="} << QByteArray() << 64
                                 << QByteArray("unknown account store \"\"");
    QTest::newRow("no value") << QStringList{"--accounts"} << QByteArray() << 64
                              << QByteArray("Missing value after '--accounts'");
    QTest::newRow("unknown option")
        << QStringList{"--own"} << QByteArray() << 64 << QByteArray("Unknown option 'own'");
    QTest::newRow("an argument") << QStringList{"own"} << QByteArray() << 64
                                 << QByteArray("unexpected argument \"own\"");
    QTest::newRow("empty setting") << QStringList() << QByteArray("accounts=\n") << 64
                                   << QByteArray("unknown account store \"\"");
    // Also covers the file's syntax: the comment line is passed over and the spaces around '=' are
    // dropped, so that the message quotes exactly "mc".
    QTest::newRow("bad setting") << QStringList() << QByteArray("# mine\naccounts = mc\n") << 64
                                 << QByteArray("unknown account store \"mc\"");
    // The option overrides the file: the daemon then gets as far as the name already taken.
    QTest::newRow("option overrides")
        << QStringList{"--accounts=own"} << QByteArray("accounts=mc\n") << 2 << QByteArray();
    QTest::newRow("help") << QStringList{"--help"} << QByteArray() << 0 << QByteArray();
}

void TestMcStore::storeChoice()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, settings);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    const QString path = configFile(QStringLiteral("halvorod.conf"));
    // Rows without settings run with no file at all, which is another case than a file with an
    // empty value.
    if (!settings.isEmpty())
        QVERIFY(writeFile(path, settings));
    // The shared daemon is still running and holds its bus name. A run whose options are accepted
    // therefore cannot stay up either, and the tool's wait comes to an end.
    const ToolResult run = tool(QStringLiteral("halvorod"), arguments);
    // Removed before the first check: a failing check returns at once, and a bad file left behind
    // would also spoil the following rows and a daemon that cleanup() starts.
    QFile::remove(path);
    QVERIFY2(run.exitedNormally, run.standardError.constData());
    QCOMPARE(run.exitStatus, status);
    QVERIFY2(run.standardError.contains(said), run.standardError.constData());
    if (status == 64)
        QVERIFY(run.standardError.contains("Try 'halvorod --help'."));
}

void TestMcStore::storeInUse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("settings");
    // Whether Mission Control's accounts are expected. The account gina exists in every row, so
    // the list has 1 entry with the desktop's store and 0 with the own one.
    QTest::addColumn<bool>("desktop");

    QTest::newRow("the setting alone")
        << QStringList() << QByteArray("accounts=mission-control\n") << true;
    QTest::newRow("the setting, spaced")
        << QStringList() << QByteArray("# the desktop's\n\n  accounts = mission-control  \n")
        << true;
    QTest::newRow("the option over the setting")
        << QStringList{"--accounts=own"} << QByteArray("accounts=mission-control\n") << false;
    QTest::newRow("the option over an own setting")
        << QStringList{"--accounts=mission-control"} << QByteArray("accounts=own\n") << true;
}

// The daemon started as the bus or a user would, with the store the settings file or the option
// chooses: Mission Control's accounts are listed, or the own (empty) store is.
void TestMcStore::storeInUse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, settings);
    QFETCH(bool, desktop);
    const QString gina = addWithMcTool(QStringLiteral("gina"));
    QVERIFY(!gina.isEmpty());
    // The running daemon has to give up its name before another one, with other settings, can take
    // it.
    QCOMPARE(stopDaemon().exitStatus, 0);
    const QString path = configFile(QStringLiteral("halvorod.conf"));
    QVERIFY(writeFile(path, settings));
    const bool started = startDaemon(arguments);
    // The daemon has said that it is ready and so has read its settings. The file goes before the
    // check, so that a failed start does not leave it to later tests.
    QFile::remove(path);
    QVERIFY2(started, m_seen.constData());
    QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})).size(), desktop ? 1 : 0);
    // The next test gets the daemon of the others again.
    QCOMPARE(stopDaemon().exitStatus, 0);
    // Also true after the row that chooses the own store: starting it and listing from it makes no
    // file.
    QVERIFY(!QFile::exists(dataFile(QStringLiteral("accounts"))));
    QVERIFY(MissionControl::remove(gina));
}

void TestMcStore::accountTools()
{
    // The manager declares port as q: the tool's i is converted.
    const ToolResult added =
        tool(QStringLiteral("profileadd"),
             {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:alice"),
              QStringLiteral("server=s:127.0.0.1"), QStringLiteral("port=i:%1").arg(m_irc.port())});
    // handleFrom() gives 0 when the tool reported no handle, so 0 can never stand for an account
    // in these tests.
    const uint alice = handleFrom(added);
    QVERIFY2(alice != 0, added.standardError.constData());
    const QStringList accounts = MissionControl::validAccounts();
    QCOMPARE(accounts.size(), 1);
    const QString path = accounts.first();
    // Mission Control builds the path from manager, protocol and account name and ends it with a
    // number, 0 for the first account of that name.
    QCOMPARE(path, QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/alice0"));
    QCOMPARE(MissionControl::accountProperty(path, QStringLiteral("Enabled")).toBool(), true);
    QCOMPARE(MissionControl::accountProperty(path, QStringLiteral("DisplayName")).toString(),
             QStringLiteral("alice"));
    const QVariantMap parameters = qdbus_cast<QVariantMap>(
        MissionControl::accountProperty(path, QStringLiteral("Parameters")));
    QCOMPARE(parameters.value(QStringLiteral("port")).toUInt(), uint(m_irc.port()));
    QCOMPARE(parameters.value(QStringLiteral("account")).toString(), QStringLiteral("alice"));

    const ToolResult listed = tool(QStringLiteral("profilelist"), {});
    QCOMPARE(listed.exitStatus, 0);
    QCOMPARE(listedHandles(listed), QList<uint>{alice});
    QVERIFY(listed.standardError.contains("\"protocol\" QVariant(QString, \"irc\")"));
    QVERIFY(listed.standardError.contains("\"manager\" QVariant(QString, \"idle\")"));

    const ToolResult online = tool(QStringLiteral("statuschange"), {QString::number(alice), "2"});
    QCOMPARE(online.standardError, QByteArray());
    QCOMPARE(online.exitStatus, 0);
    // Telepathy's own scale, not the one of the tool's argument: 0 is connected, 1 connecting and
    // 2 disconnected. So statuschange 2 leads to 0 here, and statuschange 1 further down leads to
    // 2.
    QCOMPARE(MissionControl::accountProperty(path, QStringLiteral("ConnectionStatus")).toUInt(),
             0u);

    // textdial's channel comes from Mission Control, handed to the daemon's handler, and is then
    // offered to the logger, which Mission Control does not know.
    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol"));
    std::unique_ptr<QProcess> dial =
        startProgram(QStringLiteral("textdial"), {QString::number(alice), QStringLiteral("7")});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QVERIFY(carol.waitFor("ping from Halvoro!"));
    QCOMPARE(carol.messagesFrom("alice"), QByteArrayList{"ping from Halvoro!"});
    // The offer to the logger reaches this process through its event loop and may come after
    // textdial's message, so the check is repeated until it holds or time runs out.
    QTRY_COMPARE(m_logger.offers().size(), 1);
    QVERIFY(m_logger.offers().first().connectionPath.startsWith(
        QLatin1String("/org/freedesktop/Telepathy/Connection/idle/irc/")));
    QCOMPARE(m_logger.offers().first().incoming, false);
    const QVariant handled =
        busCall(daemonHandler, "/org/freedesktop/Telepathy/Client/Halvorod",
                "org.freedesktop.DBus.Properties", "Get",
                {"org.freedesktop.Telepathy.Client.Handler", "HandledChannels"})
            .arguments()
            .value(0);
    // Properties.Get wraps the value in a variant, and the list of paths inside is still
    // undecoded; hence QDBusVariant first, then qdbus_cast. The one path is textdial's chat, which
    // the daemon holds as its handler.
    QCOMPARE(qdbus_cast<QList<QDBusObjectPath>>(handled.value<QDBusVariant>().variant()).size(), 1);
    endProgram(*dial, SIGTERM, dialed);
    // The chat is still open: a second textdial gets the same channel again.
    carol.clear();
    // carol's messages were cleared just before, so the comparison with a list of one shows that
    // the second textdial sent its line once and that it arrived on the chat already open.
    dial = startProgram(QStringLiteral("textdial"), {QString::number(alice), QStringLiteral("7")});
    dialed.clear();
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QVERIFY(carol.waitFor("ping from Halvoro!"));
    QCOMPARE(carol.messagesFrom("alice"), QByteArrayList{"ping from Halvoro!"});
    endProgram(*dial, SIGTERM, dialed);

    const ToolResult offline = tool(QStringLiteral("statuschange"), {QString::number(alice), "1"});
    QCOMPARE(offline.exitStatus, 0);
    QCOMPARE(MissionControl::accountProperty(path, QStringLiteral("ConnectionStatus")).toUInt(),
             2u);

    const ToolResult dropped = tool(QStringLiteral("profiledrop"), {QString::number(alice)});
    QCOMPARE(dropped.exitStatus, 0);
    // profiledrop has to remove the account from Mission Control itself, not just the daemon's
    // handle for it.
    QVERIFY(MissionControl::validAccounts().isEmpty());
    QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})), QList<uint>());
}

void TestMcStore::voicedialThroughRakia()
{
    if (!m_sipProblem.isEmpty())
        QSKIP(qPrintable(m_sipProblem));
    // The registry's rakia is Mission Control's sofiasip; the account comes online when the
    // channel is asked for.
    const uint alice = handleFrom(tool(
        QStringLiteral("profileadd"),
        {QStringLiteral("protocol=s:sip"), QStringLiteral("account=s:sip:alice@127.0.0.1"),
         QStringLiteral("proxy-host=s:127.0.0.1"), QStringLiteral("port=i:%1").arg(m_sip.port()),
         QStringLiteral("local-ip-address=s:127.0.0.1")}));
    QVERIFY(alice != 0);
    // The path begins with a slash, so part 0 is empty, 1 to 3 are org, freedesktop and Telepathy,
    // 4 is Account, and parts 5 and 6 are manager and protocol: sofiasip/sip.
    QCOMPARE(MissionControl::validAccounts().value(0).section(QLatin1Char('/'), 5, 6),
             QStringLiteral("sofiasip/sip"));
    const ToolResult listed = tool(QStringLiteral("profilelist"), {});
    // Seen through the tools the manager keeps the registry's name, rakia, although Mission
    // Control's path says sofiasip.
    QVERIFY(listed.standardError.contains("\"manager\" QVariant(QString, \"rakia\")"));

    // Given before the call is dialed, so that the peer already knows what to do with the INVITE
    // when it comes.
    QVERIFY(m_sip.command("invite-policy ring"));
    std::unique_ptr<QProcess> dial =
        startProgram(QStringLiteral("voicedial"), {QString::number(alice), "8"});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Got a Channel."), dialed.constData());
    // No statuschange came before: that the peer sees a registration shows that voicedial's
    // request alone brought the account online.
    QVERIFY(!m_sip.waitFor("REGISTER sip:alice@127.0.0.1 ").isNull());
    // The call goes to the call handler of the handlers file, and to the logger.
    QTRY_COMPARE(m_calls.offers().size(), 1);
    const Offered call = m_calls.offers().first();
    QVERIFY(call.connectionPath.startsWith(
        QLatin1String("/org/freedesktop/Telepathy/Connection/sofiasip/sip/")));
    QCOMPARE(call.incoming, false);
    QTRY_COMPARE(m_logger.offers().size(), 1);
    // Both handlers must have been offered the very same channel, not one each.
    QCOMPARE(m_logger.offers().first().channelPath, call.channelPath);
    endProgram(*dial, SIGTERM, dialed);
    // Ending voicedial does not end the call, so the test closes the channel itself, at the
    // service and path named in the offer, before the account goes offline.
    busCall(call.channelService, call.channelPath,
            QStringLiteral("org.freedesktop.Telepathy.Channel"), QStringLiteral("Close"));
    QCOMPARE(tool(QStringLiteral("statuschange"), {QString::number(alice), "1"}).exitStatus, 0);
    QCOMPARE(tool(QStringLiteral("profiledrop"), {QString::number(alice)}).exitStatus, 0);
}

void TestMcStore::observerServedByMissionControl()
{
    // The logger's bus connection is also an observer of Mission Control's: Mission Control shows
    // it the chat, and the daemon does not offer it again.
    ChatObserver observer;
    // sessionBus() is the connection that also owns the logger's service name. The test depends on
    // this: an observer on another connection would not be the logger to the daemon.
    QtTapioca::ClientRegistrar clients(QDBusConnection::sessionBus());
    QVERIFY(clients.registerClient(&observer, QStringLiteral("HalvoroTestLogger")));
    const QString pia = addWithMcTool(QStringLiteral("pia"));
    QVERIFY(!pia.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    const QString handle = QString::number(handles.first());
    QCOMPARE(tool(QStringLiteral("statuschange"), {handle, "2"}).exitStatus, 0);

    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol"));
    std::unique_ptr<QProcess> dial = startProgram(QStringLiteral("textdial"), {handle, "7"});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QTRY_COMPARE(observer.observed.size(), 1);
    // The daemon's own line about this channel is awaited first. Zero offers checked right after
    // textdial's ping could merely mean that the daemon had not got that far.
    QVERIFY(waitForError(*m_daemon, m_seen,
                         "Mission Control hands \"" + observer.observed.first().toUtf8()
                             + "\" to (\"de.norvacet.Halvoro.Log\")"));
    QCOMPARE(m_logger.offers().size(), 0);
    endProgram(*dial, SIGTERM, dialed);
    QCOMPARE(tool(QStringLiteral("statuschange"), {handle, "1"}).exitStatus, 0);
    // From here on the logger's connection observes nothing, so that in later tests the daemon has
    // to offer it the chats itself again.
    clients.unregisterClient(QStringLiteral("HalvoroTestLogger"));
}

void TestMcStore::othersAccountsSeen()
{
    // Its secret stays hidden, as the manager declares it.
    const QString bob =
        addWithMcTool(QStringLiteral("bob"), {QStringLiteral("string:password=hunter2")});
    QVERIFY(!bob.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    const ToolResult listed = tool(QStringLiteral("profilelist"), {});
    QVERIFY(listed.standardError.contains("\"account\" QVariant(QString, \"bob\")"));
    QVERIFY(listed.standardError.contains("\"password\" QVariant(QString, \"********\")"));
    QVERIFY(!listed.standardError.contains("hunter2"));
    // Listing the accounts a second time must not hand out new handles.
    QCOMPARE(listedHandles(listed), handles);

    QVERIFY(MissionControl::remove(bob));
    QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})), QList<uint>());
    // The same path again is another account: it gets a new handle.
    const QString again = addWithMcTool(QStringLiteral("bob"));
    QCOMPARE(again, bob);
    const QList<uint> now = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(now.size(), 1);
    // The listing in between has shown the daemon that the first bob is gone. The greater number
    // proves that a handle is not given out again, so an old handle kept by some program cannot
    // come to mean the new account.
    QVERIFY(now.first() > handles.first());
    QVERIFY(MissionControl::remove(again));
}

void TestMcStore::changedBehindTheDaemon_data()
{
    // How: "update" (mc-tool update with `changes`), "file" (Mission Control's file changed while
    // it is not running, then started again), "again" (removed, and made again with `changes`).
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("gone");

    const QByteArray local = "\"server\" QVariant(QString, \"localhost\")";
    QTest::newRow("parameter changed")
        << "update" << QStringList{"string:server=localhost"} << local << QByteArray("127.0.0.1");
    QTest::newRow("parameter added")
        << "update" << QStringList{"string:fullname=Paul Prince"}
        << QByteArray("\"fullname\" QVariant(QString, \"Paul Prince\")") << QByteArray();
    QTest::newRow("parameter cleared")
        << "update" << QStringList{"clear:port"}
        << QByteArray("\"server\" QVariant(QString, \"127.0.0.1\")") << QByteArray("\"port\"");
    QTest::newRow("secret changed")
        << "update" << QStringList{"string:password=swordfish"}
        << QByteArray("\"password\" QVariant(QString, \"********\")") << QByteArray("swordfish");
    QTest::newRow("changed while Mission Control was down")
        << "file" << QStringList() << local << QByteArray("127.0.0.1");
    // The same object path, another account.
    QTest::newRow("removed and made again")
        << "again" << QStringList{"string:fullname=Paul Again"}
        << QByteArray("\"fullname\" QVariant(QString, \"Paul Again\")")
        << QByteArray("\"password\"");
}

// An account that another program changes after the daemon has read it: the next listing shows it
// as Mission Control has it then, its secret still hidden.
void TestMcStore::changedBehindTheDaemon()
{
    QFETCH(QString, how);
    QFETCH(QStringList, changes);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, gone);
    const QString paul =
        addWithMcTool(QStringLiteral("paul"), {QStringLiteral("string:password=hunter2")});
    QVERIFY(!paul.isEmpty());
    const ToolResult before = tool(QStringLiteral("profilelist"), {});
    QList<uint> handles = listedHandles(before);
    QCOMPARE(handles.size(), 1);
    QVERIFY(before.standardError.contains("\"server\" QVariant(QString, \"127.0.0.1\")"));
    QVERIFY(before.standardError.contains("\"port\" QVariant("));

    if (how == QLatin1String("update")) {
        ParameterAnnouncements announced;
        const MissionControl::ToolRun changed = MissionControl::tool(
            QStringList{QStringLiteral("update"), MissionControl::accountName(paul)} + changes);
        QVERIFY2(changed.ok, changed.output.constData());
        QTRY_VERIFY_WITH_TIMEOUT(announced.heard > 0, 20000);
    } else if (how == QLatin1String("file")) {
        m_mc.stop();
        QFile file(MissionControl::accountsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray accounts = file.readAll();
        file.close();
        QVERIFY(accounts.contains("param-server=127.0.0.1\n"));
        QVERIFY(writeFile(file.fileName(), accounts.replace("param-server=127.0.0.1\n",
                                                            "param-server=localhost\n")));
        QString why;
        QVERIFY2(m_mc.start(&why), qPrintable(why));
    } else {
        QVERIFY(MissionControl::remove(paul));
        QCOMPARE(addWithMcTool(QStringLiteral("paul"), changes), paul);
        // Its handle, given as Mission Control tells of it, after it told of the removal.
        const QByteArray old = QByteArray::number(handles.first()) + ' ';
        QTRY_VERIFY_WITH_TIMEOUT(!handleLine(paul).isEmpty() && !handleLine(paul).startsWith(old),
                                 20000);
        handles = {handleLine(paul).split(' ').first().toUInt()};
    }
    const ToolResult after = tool(QStringLiteral("profilelist"), {});
    QCOMPARE(after.exitStatus, 0);
    QCOMPARE(listedHandles(after), handles);
    QVERIFY2(after.standardError.contains(shown), after.standardError.constData());
    if (!gone.isEmpty())
        QVERIFY2(!after.standardError.contains(gone), after.standardError.constData());
    QVERIFY(!after.standardError.contains("hunter2"));
    QVERIFY(MissionControl::remove(paul));
}

void TestMcStore::handlesOutliveRestarts()
{
    const QString dave = addWithMcTool(QStringLiteral("dave"));
    const QString erin = addWithMcTool(QStringLiteral("erin"));
    QVERIFY(!dave.isEmpty() && !erin.isEmpty());
    const QList<uint> before = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(before.size(), 2);

    // The daemon goes first and comes back last, so that it finds Mission Control running when it
    // starts. Neither process lives through this; what ties handles to accounts must come from
    // disk.
    QCOMPARE(stopDaemon().exitStatus, 0);
    m_mc.stop();
    QString why;
    QVERIFY2(m_mc.start(&why), qPrintable(why));
    QVERIFY(startDaemon());
    // Compares the order as well: dave and erin must each keep their own number, not merely share
    // the same two.
    QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})), before);
    // The file is the user's only.
    QCOMPARE(QFile::permissions(dataFile(QStringLiteral("mission-control-handles")))
                 & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(MissionControl::remove(dave));
    QVERIFY(MissionControl::remove(erin));
}

void TestMcStore::failedConnectChangesNothing()
{
    // Nothing listens on the port: the connection fails, and the account is as it was.
    const QString frank = MissionControl::addAccount(
        QStringLiteral("idle/irc"), QStringLiteral("frank"),
        {QStringLiteral("string:account=frank"), QStringLiteral("string:server=127.0.0.1"),
         QStringLiteral("uint:port=%1").arg(IrcServer::freePort())});
    QVERIFY(!frank.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    const ToolResult online =
        tool(QStringLiteral("statuschange"), {QString::number(handles.first()), "2"});
    // The tool reports the daemon's -3 in its text and ends with its own status 12.
    QCOMPARE(online.exitStatus, 12);
    QCOMPARE(online.standardError, QByteArray("Failed to set presence: Returned code was -3 \n"));
    // Asking for online enables an account. After the failure this has to be undone, which may
    // reach Mission Control only after the tool has ended, hence the repeated check.
    QTRY_COMPARE(MissionControl::accountProperty(frank, QStringLiteral("Enabled")).toBool(), false);
    // The presence is a struct of type, status and message, signature (uss). It arrives undecoded
    // and has to be read in this order between beginStructure() and endStructure().
    const QDBusArgument requested =
        MissionControl::accountProperty(frank, QStringLiteral("RequestedPresence"))
            .value<QDBusArgument>();
    uint type = 0;
    QString status;
    QString message;
    requested.beginStructure();
    requested >> type >> status >> message;
    requested.endStructure();
    // Presence type 1 is offline in Telepathy: the wish to be online must not stay behind, or
    // Mission Control could try to connect again later.
    QCOMPARE(type, 1u);
    QVERIFY(MissionControl::remove(frank));
}

void TestMcStore::handlesFileUnwritable()
{
    // Handles 1 to 20 were given to accounts that are gone.
    QByteArray handles = "next 21\n";
    for (int handle = 1; handle <= 20; ++handle)
        handles += QByteArray::number(handle) + " /org/freedesktop/Telepathy/Account/idle/irc/old"
                   + QByteArray::number(handle) + "\n";
    // The file is replaced while no daemon runs; one that was running would still go by the
    // handles it had read before.
    QCOMPARE(stopDaemon().exitStatus, 0);
    QVERIFY(writeFile(dataFile(QStringLiteral("mission-control-handles")), handles));
    // No file can grow; SIGXFSZ ignored, so that write(2) says EFBIG.
    QVERIFY(startDaemonUnder(
        QStringLiteral("trap '' XFSZ; ulimit -f 0; exec \"$0\" --accounts=mission-control")));

    // An account whose handle cannot be kept is not listed, and one just made goes again.
    const QString kim = addWithMcTool(QStringLiteral("kim"));
    QVERIFY(!kim.isEmpty());
    // kim exists in Mission Control but has no handle that would outlast the daemon, so it is left
    // out rather than shown under a number that could change.
    QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})), QList<uint>());
    QVERIFY(waitForError(*m_daemon, m_seen, "Cannot keep a handle for account"));
    const ToolResult added =
        tool(QStringLiteral("profileadd"),
             {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:lee"),
              QStringLiteral("server=s:127.0.0.1")});
    QCOMPARE(handleFrom(added), 0u);
    // profileadd made the account for lee first and then could not keep its handle. The account
    // must be taken back, leaving kim alone; this may take a moment after the tool's end.
    QTRY_COMPARE(MissionControl::validAccounts(), QStringList{kim});

    // The file is as it was; written again, it gives kim a handle none of the old accounts had.
    QFile file(dataFile(QStringLiteral("mission-control-handles")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared byte by byte: a write that fails must neither shorten the old file nor leave it
    // empty.
    QCOMPARE(file.readAll(), handles);
    QCOMPARE(stopDaemon().exitStatus, 0);
    QVERIFY(startDaemon());
    const QList<uint> now = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(now.size(), 1);
    // The old handles end at 20 and the file says "next 21", so anything lower would be a number
    // that once meant another account.
    QVERIFY(now.first() >= 21);
    QVERIFY(MissionControl::remove(kim));
}

// Another daemon of the user (on another session bus) shares the handles file: what it wrote
// meanwhile is read again before a handle is given, so that its handles stay and none is given
// twice; the handles it gave are served here too.
void TestMcStore::handlesFileShared()
{
    const QString ruth = addWithMcTool(QStringLiteral("ruth"));
    QVERIFY(!ruth.isEmpty());
    const QList<uint> before = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(before.size(), 1);
    // The other daemon has given handles up to 40, ruth's among them, and 40 to an account it
    // saw; replaced in one step, as a daemon writes it.
    const QByteArray theirs = "/org/freedesktop/Telepathy/Account/idle/irc/theirs0";
    const QByteArray shared = "next 41\n" + QByteArray::number(before.first()) + ' ' + ruth.toUtf8()
                              + "\n40 " + theirs + "\n";
    const QString path = dataFile(QStringLiteral("mission-control-handles"));
    QVERIFY(writeFile(path + QStringLiteral(".new"), shared));
    QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                     QFile::encodeName(path).constData())
            == 0);

    const QString sam = addWithMcTool(QStringLiteral("sam"));
    QVERIFY(!sam.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!handleLine(sam).isEmpty(), 20000);
    QVERIFY(handleLine(sam).split(' ').first().toUInt() >= 41);
    QCOMPARE(handleLine(ruth), QByteArray::number(before.first()) + ' ' + ruth.toUtf8());
    QCOMPARE(handleLine(QString::fromUtf8(theirs)), "40 " + theirs);
    QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})),
             (QList<uint>{before.first(), handleLine(sam).split(' ').first().toUInt()}));
    QVERIFY(MissionControl::remove(ruth));
    QVERIFY(MissionControl::remove(sam));
}

void TestMcStore::accountRemovedMeanwhile_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // "gina" stands for gina's handle

    QTest::newRow("statuschange") << QStringLiteral("statuschange") << QStringList{"gina", "2"};
    QTest::newRow("textdial") << QStringLiteral("textdial") << QStringList{"gina", "7"};
    QTest::newRow("profiledrop") << QStringLiteral("profiledrop") << QStringList{"gina"};
}

void TestMcStore::accountRemovedMeanwhile()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    const QString gina = addWithMcTool(QStringLiteral("gina"));
    QVERIFY(!gina.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    arguments.replaceInStrings(QStringLiteral("gina"), QString::number(handles.first()));
    QVERIFY(MissionControl::remove(gina));

    // The daemon has not listed the accounts since: the call finds the account gone.
    const ToolResult run = tool(program, arguments);
    QCOMPARE(run.exitStatus, 3);
    QVERIFY2(run.standardError.contains("No account has handle"), run.standardError.constData());
    QVERIFY(MissionControl::validAccounts().isEmpty());
}

void TestMcStore::requestWithoutConnection()
{
    // Nothing listens on the port: Mission Control fails the request, and textdial hears that no
    // connection came.
    const QString lara = MissionControl::addAccount(
        QStringLiteral("idle/irc"), QStringLiteral("lara"),
        {QStringLiteral("string:account=lara"), QStringLiteral("string:server=127.0.0.1"),
         QStringLiteral("uint:port=%1").arg(IrcServer::freePort())});
    // profileadd enables the accounts it makes, but this one came through mc-tool. It is enabled
    // by hand so that the request gets as far as the connection, which then fails for the closed
    // port.
    QVERIFY(!lara.isEmpty() && MissionControl::enable(lara));
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    const ToolResult dial =
        tool(QStringLiteral("textdial"), {QString::number(handles.first()), "7"});
    QVERIFY2(dial.exitedNormally, dial.standardError.constData());
    QCOMPARE(dial.exitStatus, 4);
    // Only the end of the output is compared, so the tool may have written other lines before it.
    QVERIFY2(dial.standardError.endsWith("Some error occurred when creating connection. \n"),
             dial.standardError.constData());
    QTRY_COMPARE(m_logger.offers().size(), 0);
    QVERIFY(MissionControl::remove(lara));
}

void TestMcStore::connectionDrops()
{
    const QString mona = addWithMcTool(QStringLiteral("mona"));
    QVERIFY(!mona.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    const QString handle = QString::number(handles.first());
    QCOMPARE(tool(QStringLiteral("statuschange"), {handle, "2"}).exitStatus, 0);

    // The server goes as a lost network would: the connection drops, and offline is still done.
    const quint16 port = m_irc.port();
    m_irc.stop();
    // Either state shows that the connection was lost: 2 is disconnected, and 1 is connecting,
    // when Mission Control already tries again.
    QVERIFY(MissionControl::waitForConnectionStatus(mona, 2)
            || MissionControl::waitForConnectionStatus(mona, 1));
    const ToolResult offline = tool(QStringLiteral("statuschange"), {handle, "1"});
    QCOMPARE(offline.exitStatus, 0);
    // Offline has to end in 2 even if the account was connecting again when statuschange came; the
    // retry must not go on.
    QVERIFY(MissionControl::waitForConnectionStatus(mona, 2));
    QString why;
    QVERIFY2(m_irc.start(&why, port), qPrintable(why));
    // And online again, once the server is back.
    QCOMPARE(tool(QStringLiteral("statuschange"), {handle, "2"}).exitStatus, 0);
    QCOMPARE(tool(QStringLiteral("statuschange"), {handle, "1"}).exitStatus, 0);
    QVERIFY(MissionControl::remove(mona));
}

void TestMcStore::missionControlEndsMidCall()
{
    // A server that takes the connection and never says a word: the account stays connecting.
    QTcpServer silent;
    // The kernel completes incoming connections for a listening socket without any help from this
    // process. The connection manager thus gets through and then waits for a greeting that never
    // comes.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const QString nina = MissionControl::addAccount(
        QStringLiteral("idle/irc"), QStringLiteral("nina"),
        {QStringLiteral("string:account=nina"), QStringLiteral("string:server=127.0.0.1"),
         QStringLiteral("uint:port=%1").arg(silent.serverPort())});
    QVERIFY(!nina.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    // Not tool(), which would block until statuschange ends: Mission Control has to be killed
    // while the call is still waiting.
    std::unique_ptr<QProcess> online =
        startProgram(QStringLiteral("statuschange"), {QString::number(handles.first()), "2"});
    // Status 1, connecting, proves that the daemon's request has reached the account before
    // Mission Control is killed; earlier, the test would be about a call that never began.
    QVERIFY(MissionControl::waitForConnectionStatus(nina, 1));
    QVERIFY(m_mc.kill());
    // The answer comes at once, not at the end of the connect bound.
    const ToolResult result = waitForEnd(*online, {}, 5000);
    QVERIFY2(result.exitedNormally, result.standardError.constData());
    QCOMPARE(result.exitStatus, 12);
    // The account nina stays behind: Mission Control is dead here, and cleanup() starts it again
    // before it removes what is left.
    QVERIFY(waitForError(*m_daemon, m_seen, "Mission Control left the bus while account"));
}

void TestMcStore::missionControlRestarted()
{
    // The daemon's handler is found again by a new Mission Control: textdial works as before.
    const QString olga = addWithMcTool(QStringLiteral("olga"));
    QVERIFY(!olga.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    // The daemon is not restarted, unlike in handlesOutliveRestarts(): it has to notice the new
    // Mission Control while it runs.
    m_mc.stop();
    QString why;
    QVERIFY2(m_mc.start(&why), qPrintable(why));
    const QString handle = QString::number(handles.first());
    QCOMPARE(tool(QStringLiteral("statuschange"), {handle, "2"}).exitStatus, 0);
    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol"));
    std::unique_ptr<QProcess> dial = startProgram(QStringLiteral("textdial"), {handle, "7"});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QVERIFY(carol.waitFor("ping from Halvoro!"));
    endProgram(*dial, SIGTERM, dialed);
    QCOMPARE(tool(QStringLiteral("statuschange"), {handle, "1"}).exitStatus, 0);
    QVERIFY(MissionControl::remove(olga));
}

void TestMcStore::missionControlGone()
{
    const QString hank = addWithMcTool(QStringLiteral("hank"));
    QVERIFY(!hank.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);

    QVERIFY(m_mc.kill());
    QVERIFY(waitForError(*m_daemon, m_seen, "Mission Control has left the bus"));
    // A daemon started meanwhile says so at once.
    QCOMPARE(stopDaemon().exitStatus, 0);
    QVERIFY(startDaemon());
    QVERIFY(m_seen.contains("Mission Control is not on the bus"));
    // The accounts were not read: that is no empty list.
    const ToolResult listed = tool(QStringLiteral("profilelist"), {});
    QCOMPARE(listed.exitStatus, 3);
    QVERIFY2(
        listed.standardError.startsWith("DBus Error while getting account list: 4 : "
                                        "\"Mission Control cannot be asked for the accounts: "),
        listed.standardError.constData());
    QVERIFY(waitForError(*m_daemon, m_seen, "Mission Control does not answer"));
    const ToolResult added =
        tool(QStringLiteral("profileadd"),
             {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:ivan"),
              QStringLiteral("server=s:127.0.0.1")});
    QCOMPARE(handleFrom(added), 0u);
    const ToolResult online =
        tool(QStringLiteral("statuschange"), {QString::number(handles.first()), "2"});
    QCOMPARE(online.exitStatus, 12);

    // Back again: the same account under the same handle, and nothing was added meanwhile.
    QString why;
    QVERIFY2(m_mc.start(&why), qPrintable(why));
    QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})), handles);
    QCOMPARE(MissionControl::validAccounts(), QStringList{hank});
    QVERIFY(MissionControl::remove(hank));
}

void TestMcStore::missionControlSilent_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // "judy" stands for judy's handle
    QTest::addColumn<QByteArray>("error");      // the tool's report, up to the outcome
    QTest::addColumn<bool>("judyStays");
    QTest::addColumn<bool>("ivanMade");

    const QByteArray within = "11 : \"Mission Control did not answer within 3 seconds: ";
    QTest::newRow("profilelist") << QStringLiteral("profilelist") << QStringList()
                                 << "DBus Error while getting account list: " + within
                                        + "the accounts were not read.\" \n"
                                 << true << false;
    QTest::newRow("profileadd")
        << QStringLiteral("profileadd")
        << QStringList{"protocol=s:irc", "account=s:ivan", "server=s:127.0.0.1"}
        << "DBus Error: " + within
               + "the account may still be made, and is then listed with a handle of its own.\" \n"
        << true << true;
    QTest::newRow("profiledrop") << QStringLiteral("profiledrop") << QStringList{"judy"}
                                 << "DBus Error while removing an account: " + within
                                        + "account " // its handle, then "may still be removed."
                                 << false << false;
    QTest::newRow("statuschange") << QStringLiteral("statuschange") << QStringList{"judy", "2"}
                                  << "DBus Error while setting presence: " + within
                                         + "the presence of account "
                                  << true << false;
}

// Stopped, Mission Control still owns its names but answers nothing. The daemon waits for it
// within its bound (3 seconds here) and says that it did not answer: no result that Mission
// Control may then contradict. What Mission Control does once it goes on, the daemon takes up.
void TestMcStore::missionControlSilent()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);
    QFETCH(bool, judyStays);
    QFETCH(bool, ivanMade);
    QCOMPARE(stopDaemon().exitStatus, 0);
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.insert(QStringLiteral("HALVOROD_MISSION_CONTROL_TIMEOUT"), QStringLiteral("3"));
    QVERIFY(startDaemon({QStringLiteral("--accounts=mission-control")}, environment));
    const auto again = qScopeGuard([this] {
        stopDaemon();
        startDaemon();
    });

    const QString judy = addWithMcTool(QStringLiteral("judy"));
    QVERIFY(!judy.isEmpty());
    const QList<uint> handles = listedHandles(tool(QStringLiteral("profilelist"), {}));
    QCOMPARE(handles.size(), 1);
    arguments.replaceInStrings(QStringLiteral("judy"), QString::number(handles.first()));
    const qint64 pid = QDBusConnection::sessionBus()
                           .interface()
                           ->servicePid(QString::fromLatin1(MissionControl::accountManagerService))
                           .value();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    auto goOn = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
    const ToolResult run = tool(program, arguments);
    goOn.dismiss();
    QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
    QVERIFY2(run.exitedNormally, run.standardError.constData());
    QCOMPARE(run.exitStatus, 3);
    QVERIFY2(run.standardError.startsWith(error), run.standardError.constData());

    // Mission Control goes on with what it was asked, and the daemon follows it: an account
    // made late has a handle before anyone lists it, one removed late has none.
    const QString ivan = QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/ivan0");
    if (ivanMade) {
        QTRY_VERIFY_WITH_TIMEOUT(MissionControl::validAccounts().contains(ivan), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!handleLine(ivan).isEmpty(), 20000);
    }
    if (!judyStays) {
        QTRY_VERIFY_WITH_TIMEOUT(!MissionControl::validAccounts().contains(judy), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(handleLine(judy).isEmpty(), 20000);
    }
    // The list after it agrees with Mission Control: judy under her handle still, or gone, and
    // ivan under a new one. The daemon's calls before it have reached Mission Control by then.
    QList<uint> expected;
    if (judyStays)
        expected << handles.first();
    if (ivanMade)
        expected << handleLine(ivan).split(' ').first().toUInt();
    const ToolResult listed = tool(QStringLiteral("profilelist"), {});
    QCOMPARE(listed.exitStatus, 0);
    QCOMPARE(listedHandles(listed), expected);
    QCOMPARE(MissionControl::validAccounts().size(), expected.size());
    if (ivanMade)
        QVERIFY(expected.last() > handles.first());
    // A presence that was not set is left as it was: judy, added disabled, is still offline.
    if (judyStays) {
        QCOMPARE(MissionControl::accountProperty(judy, QStringLiteral("Enabled")).toBool(), false);
        QCOMPARE(MissionControl::accountProperty(judy, QStringLiteral("ConnectionStatus")).toUInt(),
                 2u);
    }
}

void TestMcStore::queryWhileSilent_data()
{
    QTest::addColumn<bool>("readBefore");
    QTest::newRow("account read before") << true;
    QTest::newRow("account not read yet") << false;
}

// Mission Control stopped: what the daemon has read of an account still answers a query of it;
// an account it has not read it asks Mission Control for, which does not answer in time.
void TestMcStore::queryWhileSilent()
{
    QFETCH(bool, readBefore);
    QCOMPARE(stopDaemon().exitStatus, 0);
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.insert(QStringLiteral("HALVOROD_MISSION_CONTROL_TIMEOUT"), QStringLiteral("3"));
    QVERIFY(startDaemon({QStringLiteral("--accounts=mission-control")}, environment));
    const auto again = qScopeGuard([this] {
        stopDaemon();
        startDaemon();
    });

    // Given a handle as Mission Control tells of the account, and not read until listed.
    const QString quinn = addWithMcTool(QStringLiteral("quinn"));
    QVERIFY(!quinn.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!handleLine(quinn).isEmpty(), 20000);
    const uint handle = handleLine(quinn).split(' ').first().toUInt();
    if (readBefore)
        QCOMPARE(listedHandles(tool(QStringLiteral("profilelist"), {})), QList<uint>{handle});
    const qint64 pid = QDBusConnection::sessionBus()
                           .interface()
                           ->servicePid(QString::fromLatin1(MissionControl::accountManagerService))
                           .value();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    auto goOn = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
    const QDBusMessage reply = busCall(Halvoro::daemonService, Halvoro::accountManagerPath,
                                       QStringLiteral("de.norvacet.Halvoro.AccountManager"),
                                       QStringLiteral("queryAccount"), {int(handle)});
    goOn.dismiss();
    QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
    if (readBefore) {
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        const QVariantMap settings = qdbus_cast<QVariantMap>(reply.arguments().value(0));
        QCOMPARE(settings.value(QStringLiteral("account")).toString(), QStringLiteral("quinn"));
        QCOMPARE(settings.value(QStringLiteral("manager")).toString(), QStringLiteral("idle"));
    } else {
        QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.Timeout"));
        QCOMPARE(reply.errorMessage(),
                 QStringLiteral("Mission Control did not answer within 3 seconds: account %1 "
                                "was not read.")
                     .arg(handle));
    }
    QVERIFY(MissionControl::remove(quinn));
}

HALVORO_DESKTOP_TEST_MAIN(TestMcStore)
#include "tst_mcstore.moc"
