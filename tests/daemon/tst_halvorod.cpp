// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod run as a program on a private bus, with .manager files, accounts and settings in a
// temporary home, called over the bus as the tools call it. Presence and channels are driven
// through the real telepathy-idle and a private ngircd on 127.0.0.1.
#include "accountmanagerproxy.h"
#include "contactmanagerproxy.h"
#include "faketelepathy.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircclient.h"
#include "ircserver.h"
#include "protocolmanagerproxy.h"
#include "recordinghandler.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Full D-Bus error names. The tests compare them as strings with the error name a reply carries,
// because these are the daemon's own errors and QDBusError::type() has no value for them.
const QString noSuchAccount = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.no_such_account");
const QString invalidValue = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.invalid_value");

// The letters after "param-…" are D-Bus type codes: s is a string, q an unsigned 16-bit number. So
// "port" takes at most 65535 here, and "password" and "token" are marked secret. BusName holds
// spaces and is no valid bus name, yet the tests expect the manager to be listed as alpha all the
// same. As the first manager by name that serves irc, alpha is also what an irc account gets when
// it names no manager.
const QByteArray alphaManager = "[ConnectionManager]\n"
                                "Name = alpha\n"
                                "BusName = not a bus name\n"
                                "[Protocol irc]\n"
                                "param-account = s required\n"
                                "param-server = s required\n"
                                "param-port = q\n"
                                "param-password = s secret\n"
                                "param-token = s secret\n"
                                "default-port = 6667\n";
// Serves irc too, but without a port or a password, so accounts for beta and alpha accept
// different settings. The jabber parameters cover further types: u is an unsigned 32-bit number, b
// a boolean, as a list of strings. settingsRoundTrip sends one value for each of them.
const QByteArray betaManager = "[ConnectionManager]\nInterfaces=\n"
                               "[Protocol irc]\nparam-account=s required\nparam-server=s required\n"
                               "[Protocol jabber]\nparam-account=s required\n"
                               "param-count=u\nparam-flag=b\nparam-rooms=as\nparam-note=s\n";
// Shadowed by the beta.manager of the user's own data directory.
const QByteArray shadowedBetaManager = "[Protocol sip]\nparam-account=s required\n";
// Written carelessly: comments, a line without '=', a parameter without a type, a channel class.
const QByteArray gammaManager = "# hand-written\n"
                                "[ConnectionManager]\n"
                                "this line means nothing\n"
                                "[Protocol local-xmpp]\n"
                                "param-first-name=s required\n"
                                "param-broken=\n"
                                "default-nonsense=\n"
                                "RequestableChannelClasses=text;\n"
                                "[text]\n"
                                "org.freedesktop.Telepathy.Channel.ChannelType "
                                "s=org.freedesktop.Telepathy.Channel.Type.Text\n";

// True once nothing under `dir` has changed for longer than the file clock's coarsest tick, so
// that the daemon trusts the file times it has seen.
bool changedLongAgo(const QString &dir)
{
    // A file changed 2 seconds ago is later than this limit and gives false; one last changed 3
    // seconds ago passes.
    const QDateTime limit = QDateTime::currentDateTime().addMSecs(-2500);
    // Hidden is needed because the daemon's files lie below .local and .config, which the iterator
    // would otherwise skip. Folders are visited as entries as well, so a file added to one or
    // removed from one counts through the folder's own time.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Both times are looked at: a change of permissions moves the metadata time but leaves the
        // modification time as it was.
        const QFileInfo info(it.next());
        if (info.lastModified() > limit || info.metadataChangeTime() > limit)
            return false;
    }
    return true;
}

// telepathy-idle, activatable on the test's bus, is found there when installed.
QStringList idleIfInstalled()
{
    // A list rather than a name, so that callers can append it to the managers they expect:
    // without the program it is empty and adds nothing.
    return QFileInfo(IrcServer::idleProgram()).isExecutable() ? QStringList{"idle"} : QStringList();
}

// The permission bits of what `path` leads to, links followed, or -1 when it cannot be examined, a
// value that equals no mode and so fails any comparison. The mask removes the file type: a regular
// file's 0100600 becomes 0600.
int fileMode(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}
} // namespace

// Tests of the daemon as a separate process. Each test function or data row gets an empty folder
// tree from init(), writes the files it needs, starts the daemon itself and talks to it over the
// bus; cleanup() ends whatever daemon is still running. The IRC server and the three handler
// objects live as long as the class and are shared by the tests, so only their recorded offers are
// cleared in between.
class TestHalvorod : public QObject
{
    Q_OBJECT
public:
    // Only stores the folder; initTestCase() later writes the bus's service file for
    // telepathy-idle into it.
    explicit TestHalvorod(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls init() before and cleanup() after every test function, and once per row where
    // a function has a _data partner. Nothing a row leaves in its folder is therefore seen by the
    // next row, and handles start from the beginning each time.
    void init();
    void cleanup();

    void managerFiles();
    void defaultsPersist();
    void addAccountRefusals_data();
    void addAccountRefusals();
    void accountsSurviveRestart();
    void settingsRoundTrip();
    void damagedAccountsKeptAside_data();
    void damagedAccountsKeptAside();
    void failedWritesChangeNothing_data();
    void failedWritesChangeNothing();
    void oddThingsAtStatePaths_data();
    void oddThingsAtStatePaths();
    void oversizedAccountsNeverSent();
    void secretsOutliveTheirManager();
    void secondDaemonRefused();
    void noCoreFile();
    void unknownHandlesAndContacts_data();
    void unknownHandlesAndContacts();

    void presenceDrivesConnection();
    void connectionFailures_data();
    void connectionFailures();
    void managerFileNamesItsBus_data();
    void managerFileNamesItsBus();
    void channelsToHandlers();
    void channelsOfferedByKind_data();
    void channelsOfferedByKind();
    void silentHandlerDoesNotBlock();
    void endedConnectionsSeen_data();
    void endedConnectionsSeen();

private:
    // Usable only after init() has made m_root. An empty argument gives the home folder itself,
    // with a slash at its end, which daemonEnvironment() uses as HOME.
    QString home(const QString &relative) const { return m_root->filePath("home/" + relative); }
    void writeFile(const QString &path, const QByteArray &content);
    void installFakeManagers();
    bool useIdle(); // false: the test is skipped
    QProcessEnvironment daemonEnvironment() const;
    // `shell`: a shell command line that ends by exec'ing halvorod, named "$0" (limits, traps).
    bool startDaemon(const QString &shell = {});
    ToolResult stopDaemon();
    uint addIrcAccount(const QString &nick, quint16 port);

    QString m_serviceDir;
    // Holds the home and the system data folders of the current test. Replacing it in init()
    // deletes the previous test's tree, by which time cleanup() has ended the daemon that used it.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<QProcess> m_daemon;
    // What the daemon has written to standard error as far as it has been read, handed to
    // waitForError() and endProgram() together with the process. It belongs to one run of the
    // daemon: starting and stopping both clear it, so no text carries over to the next run.
    QByteArray m_seen;
    IrcServer m_irc;
    QString m_ircProblem; // why the idle tests are skipped
    // The three differ in how they answer an offer, and all record it. The logger declines, so a
    // channel offered to it still goes on to a handler; pongbot takes it; the silent one gives no
    // answer, which lets a test see what the daemon does while it waits.
    RecordingHandler m_logger{RecordingHandler::Decline};
    RecordingHandler m_pongbot{RecordingHandler::Take};
    RecordingHandler m_silent{RecordingHandler::Silent};
};

void TestHalvorod::initTestCase()
{
    // Comes before the first proxy is used, since replies such as ChannelInfo can be read only
    // once QtDBus knows their types.
    Halvoro::registerTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    // The logger's and pongbot's handler objects, as the daemon finds them.
    QVERIFY(bus.registerObject(QStringLiteral("/ChannelHandler"), &m_logger,
                               QDBusConnection::ExportAllSlots));
    // The path is the one that the handlers files written by the tests name together with the
    // service de.norvacet.pongbot.
    QVERIFY(bus.registerObject(QStringLiteral("/TextChannelHandler"), &m_pongbot,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(
        bus.registerObject(QStringLiteral("/Silent"), &m_silent, QDBusConnection::ExportAllSlots));
    // The names are claimed after the objects are in place, so whoever sees a name appear finds
    // its object there. All three names belong to this one connection; the object path is what
    // tells the handlers apart.
    QVERIFY(bus.registerService(Halvoro::logService));
    QVERIFY(bus.registerService(QStringLiteral("de.norvacet.pongbot")));
    QVERIFY(bus.registerService(QStringLiteral("de.norvacet.Halvoro.Test.Silent")));

    // Two outcomes are kept apart. When something the IRC tests need is not installed, the text
    // stays in m_ircProblem and useIdle() makes those tests skip; the && then keeps the server
    // from being started at all.
    m_ircProblem = IrcServer::missingPeers();
    if (m_ircProblem.isEmpty() && !m_irc.start(&m_ircProblem))
        QFAIL(qPrintable(m_ircProblem)); // installed but broken: a real failure
    // With this entry the bus starts telepathy-idle itself when a message is sent to its name, so
    // no test has to launch it. The content reaches the disk when `service` goes out of scope at
    // the end of the function.
    QFile service(m_serviceDir + QStringLiteral("/idle.service"));
    QVERIFY(service.open(QIODevice::WriteOnly));
    service.write("[D-BUS Service]\nName=org.freedesktop.Telepathy.ConnectionManager.idle\nExec="
                  + IrcServer::idleProgram().toUtf8() + "\n");
}

// The handlers outlive the single test, so their records are emptied here; otherwise counts such
// as "three offers to the logger" would include those of an earlier test.
void TestHalvorod::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_logger.clear();
    m_pongbot.clear();
    m_silent.clear();
}

void TestHalvorod::cleanup()
{
    // Must be read before stopDaemon(), which resets m_daemon. A test that has already ended its
    // daemon, or never started one, leaves this false, and the exit status is then not judged: the
    // empty result would say nothing about a daemon.
    const bool running = bool(m_daemon);
    const ToolResult result = stopDaemon();
    if (QTest::currentTestFailed())
        qWarning("halvorod wrote:\n%s", result.standardError.constData());
    // SIGTERM is an orderly end (and under the sanitizers, a leak would show here).
    if (running && !QTest::currentTestFailed()) {
        // The daemon's own output serves as the failure message, since by now the process and
        // m_seen are gone.
        QVERIFY2(result.exitedNormally && result.exitStatus == 0, result.standardError.constData());
    }
}

// Creates the folders on the way and replaces an existing file. A failed QVERIFY ends only this
// helper: the test is marked as failed, but the caller carries on with its next line.
void TestHalvorod::writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file is closed as the function returns, so the content is complete on disk before the
    // caller asks the daemon about it. managerFiles() relies on this when it changes a file and
    // queries at once.
    file.write(content);
}

// Lays out three folders in the order the daemon searches them: the user's own, then dirs1, then
// dirs2. The shadowed beta, bad-name.manager and notes.txt all carry protocol sip, which no
// manager that counts serves. If one of them were read by mistake, sip would turn up in the
// answers. dirs3 is in the search path too but is not created here.
void TestHalvorod::installFakeManagers()
{
    writeFile(home(".local/share/telepathy/managers/beta.manager"), betaManager);
    writeFile(m_root->filePath("dirs1/telepathy/managers/alpha.manager"), alphaManager);
    writeFile(m_root->filePath("dirs1/telepathy/managers/beta.manager"), shadowedBetaManager);
    writeFile(m_root->filePath("dirs2/telepathy/managers/gamma.manager"), gammaManager);
    writeFile(m_root->filePath("dirs2/telepathy/managers/bad-name.manager"), shadowedBetaManager);
    writeFile(m_root->filePath("dirs2/telepathy/managers/notes.txt"), shadowedBetaManager);
}

// Gives the daemon the installed description of telepathy-idle. Tests that need the IRC server
// call this before startDaemon() and skip on false.
bool TestHalvorod::useIdle()
{
    if (!m_ircProblem.isEmpty())
        return false;
    // Copied to the root of the tree first, outside the folders the daemon searches;
    // managerFileNamesItsBus() reads this copy to build a second manager from it. Where the source
    // does not exist the copy fails, the open below fails as well, and the answer is false.
    QFile::copy(QStringLiteral("/usr/share/telepathy/managers/idle.manager"),
                m_root->filePath("idle.manager"));
    QFile manager(m_root->filePath("idle.manager"));
    if (!manager.open(QIODevice::ReadOnly))
        return false;
    writeFile(m_root->filePath("dirs1/telepathy/managers/idle.manager"), manager.readAll());
    return true;
}

// Points every folder the daemon looks into at the test's own tree, so neither the accounts nor
// the managers of the user running the tests play a part. The order within XDG_DATA_DIRS matters,
// as an earlier folder takes precedence. Because the paths come from m_root, a restart within one
// test finds the same files again.
QProcessEnvironment TestHalvorod::daemonEnvironment() const
{
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.insert(QStringLiteral("HOME"), home(QString()));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home(".local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home(".config"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), m_root->filePath("dirs1") + ':'
                                                            + m_root->filePath("dirs2") + ':'
                                                            + m_root->filePath("dirs3"));
    return environment;
}

// Returns true once the daemon has written "halvorod ready", so the caller can send calls straight
// away without waiting for the bus name. Files that must be there at the start have to be written
// before this.
bool TestHalvorod::startDaemon(const QString &shell)
{
    m_seen.clear();
    if (shell.isEmpty()) {
        m_daemon = startProgram(QStringLiteral("halvorod"), {}, daemonEnvironment());
    } else {
        // The shell takes the first argument after the command string as $0, so the path of
        // halvorod is passed there and `exec "$0"` needs no quoting of its own.
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessEnvironment(daemonEnvironment());
        // Runs in the child between fork and exec. The kernel then kills the process when the test
        // program dies, even by a crash, so no daemon is left behind. The setting survives the
        // shell's exec of halvorod.
        m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // exec keeps the process, so that the signals of stopDaemon() reach halvorod itself.
        m_daemon->start(QStringLiteral("/bin/sh"),
                        {QStringLiteral("-c"), shell, programPath(QStringLiteral("halvorod"))});
    }
    return waitForError(*m_daemon, m_seen, "halvorod ready");
}

// Ends the daemon with SIGTERM and returns its exit status and output. Without a running daemon it
// returns an empty result, so cleanup() may call it after a test that has stopped the daemon
// itself. m_seen is needed by endProgram() and is cleared only afterwards.
ToolResult TestHalvorod::stopDaemon()
{
    if (!m_daemon)
        return {};
    const ToolResult result = endProgram(*m_daemon, SIGTERM, m_seen);
    m_daemon.reset();
    m_seen.clear();
    return result;
}

// Returns the new account's handle, or 0 both when the daemon refuses and when the call fails. 0
// can serve for this because the daemon gives no account that handle. The port is sent as text,
// which the daemon converts to the parameter's type.
uint TestHalvorod::addIrcAccount(const QString &nick, quint16 port)
{
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    const QDBusReply<uint> handle =
        accounts.addAccount({{QStringLiteral("protocol"), QStringLiteral("irc")},
                             {QStringLiteral("account"), nick},
                             {QStringLiteral("server"), QStringLiteral("127.0.0.1")},
                             {QStringLiteral("port"), QString::number(port)}});
    return handle.isValid() ? handle.value() : 0;
}

void TestHalvorod::managerFiles()
{
    installFakeManagers();
    QVERIFY(startDaemon());
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());

    // The user's own beta.manager hides the system one; a name that cannot be a bus name and a
    // file that is no .manager are passed over. idle, activatable on the test's bus, has no file
    // here: it is found on the bus when installed.
    const QStringList idle =
        QFileInfo(IrcServer::idleProgram()).isExecutable() ? QStringList{"idle"} : QStringList();
    // The managers are expected in alphabetical order, which is also why idle can simply be
    // appended after gamma.
    QCOMPARE(protocols.allConnectionManagers().value(),
             QStringList({"alpha", "beta", "gamma"}) + idle);
    // A protocol that several managers serve is listed once: alpha and beta both serve irc.
    QCOMPARE(protocols.supportedProtocols().value(), QStringList({"irc", "jabber", "local-xmpp"}));
    QCOMPARE(protocols.connectionManagersForProtocol("irc").value(),
             QStringList({"alpha", "beta"}) + idle);
    QCOMPARE(protocols.connectionManagersForProtocol("local-xmpp").value(), QStringList{"gamma"});
    // sip occurs only in the files that have to be passed over, so an empty list shows that none
    // of them was read.
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList());
    // Nobody has chosen a default yet, so it is the first manager in the list that serves the
    // protocol: alpha for irc, beta for jabber, and an empty string for sip, which none serves.
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("alpha"));
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("jabber").value(),
             QStringLiteral("beta"));
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("sip").value(), QString());

    // A manager installed while the daemon runs is seen at once, and so is every later change
    // of the files, even one within the same tick of the file clock that keeps the size.
    const QString delta = m_root->filePath("dirs2/telepathy/managers/delta.manager");
    writeFile(delta, "[Protocol sip]\nparam-account=s required\n");
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"delta"});
    // "sip" and "xmp" have the same length, so the file keeps its size, and the two writes may
    // well carry the same time. The daemon must therefore look into a file that changed so
    // recently rather than compare only size and time.
    writeFile(delta, "[Protocol xmp]\nparam-account=s required\n");
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList());
    QCOMPARE(protocols.connectionManagersForProtocol("xmp").value(), QStringList{"delta"});
    // Replaced in one step, as packages install files; then removed.
    writeFile(delta + ".new", "[Protocol sip]\nparam-account=s required\n");
    // The new content is written under a name ending in .new, which is not a .manager file and is
    // ignored meanwhile. QFile::rename() does not replace an existing file, hence the removal
    // before it.
    QVERIFY(QFile::remove(delta) && QFile::rename(delta + ".new", delta));
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"delta"});
    QVERIFY(QFile::remove(delta));
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList());
    // A directory that did not exist when the daemon started.
    writeFile(m_root->filePath("dirs3/telepathy/managers/epsilon.manager"), "[Protocol sip]\n");
    // A protocol group without any parameter is enough for the manager to count as serving that
    // protocol.
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"epsilon"});

    // Changes long after the last read, when the file times alone tell.
    QTRY_VERIFY_WITH_TIMEOUT(changedLongAgo(m_root->path()), 10000);
    // Queried once more after the wait, so the daemon's last look at the files happens when their
    // times are already old. The write that follows changes sip to sop, again without a change of
    // size, leaving only the new file time to give it away.
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"epsilon"});
    writeFile(m_root->filePath("dirs3/telepathy/managers/epsilon.manager"), "[Protocol sop]\n");
    QCOMPARE(protocols.connectionManagersForProtocol("sop").value(), QStringList{"epsilon"});
}

// Covers the life of a chosen default: it is accepted, survives refused choices and a restart, and
// gives way when its manager disappears.
void TestHalvorod::defaultsPersist()
{
    installFakeManagers();
    QVERIFY(startDaemon());
    {
        DeNorvacetHalvoroProtocolManagerInterface protocols(
            Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "beta").value(), true);
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(),
                 QStringLiteral("beta"));
        // Refused: a manager that does not serve the protocol, an unknown manager or protocol.
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "gamma").value(), false);
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "nobody").value(), false);
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("sip", "alpha").value(), false);
        // The three refusals above must not have touched the earlier choice, nor made a default
        // for sip.
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(),
                 QStringLiteral("beta"));
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("sip").value(), QString());
    }
    stopDaemon();
    QVERIFY(startDaemon());
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("beta"));
    // No default was stored for jabber. beta comes out because it is the only manager serving it,
    // which shows that the stored choice for irc does not spill over.
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("jabber").value(),
             QStringLiteral("beta"));

    // Once the chosen manager is gone, the protocol falls back to the first that serves it.
    QVERIFY(QFile::remove(home(".local/share/telepathy/managers/beta.manager")));
    // The file is removed while the daemon runs, so the fallback has to take effect without a
    // restart.
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("alpha"));
}

void TestHalvorod::addAccountRefusals_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("reason"); // empty: the account is made

    const QVariantMap irc{{"protocol", "irc"}, {"account", "anna"}, {"server", "127.0.0.1"}};
    // Takes the map by value, so each row starts from the same unchanged `irc` settings and
    // differs from them in one entry.
    auto with = [](QVariantMap map, const QString &key, const QVariant &value) {
        map.insert(key, value);
        return map;
    };
    // No manager is named in this row, so the types come from alpha, the default for irc, where
    // port has type q. Text and number are both accepted as long as the value fits.
    QTest::newRow("port as text") << with(irc, "port", "6697") << QByteArray();
    QTest::newRow("port as number") << with(irc, "port", 6697) << QByteArray();
    QTest::newRow("manager named") << with(irc, "manager", "beta") << QByteArray();
    QTest::newRow("no protocol") << QVariantMap{{"account", "anna"}}
                                 << QByteArray("no \"protocol\" is given");
    QTest::newRow("protocol nobody serves")
        << QVariantMap{{"protocol", "sip"}, {"account", "anna"}}
        << QByteArray("no connection manager serves protocol \"sip\"");
    // Both names are known here: alpha exists and jabber is served by beta. Only the pairing is
    // refused.
    QTest::newRow("manager not serving the protocol")
        << QVariantMap{{"protocol", "jabber"}, {"manager", "alpha"}, {"account", "anna"}}
        << QByteArray("connection manager \"alpha\" does not serve protocol \"jabber\"");
    QTest::newRow("required parameter missing")
        << QVariantMap{{"protocol", "irc"}, {"account", "anna"}}
        << QByteArray("the required parameter \"server\" is missing");
    QTest::newRow("port not a number")
        << with(irc, "port", "66a")
        << QByteArray("the value of \"port\" cannot be converted to type q");
    // Type q ranges from 0 to 65535. 70000 and the -1 of the next row lie outside it and must be
    // refused, not cut down to 16 bits: 70000 would otherwise quietly become 4464.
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

void TestHalvorod::addAccountRefusals()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, reason);
    installFakeManagers();
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());

    // A refusal is no D-Bus error: the call succeeds with handle 0, and the reason goes only to
    // the daemon's standard error. That is why the reply has to be valid in every row, refused or
    // not.
    const QDBusReply<uint> handle = accounts.addAccount(settings);
    QVERIFY2(handle.isValid(), qPrintable(handle.error().message()));
    const QList<uint> listed = accounts.listAccounts().value();
    if (reason.isEmpty()) {
        QCOMPARE_NE(handle.value(), 0u);
        QCOMPARE(listed, QList<uint>{handle.value()});
    } else {
        QCOMPARE(handle.value(), 0u);
        // A refused account must leave no trace in the list, not even a partly filled entry.
        QVERIFY(listed.isEmpty());
        QVERIFY(waitForError(*m_daemon, m_seen, "No account added: \"" + reason + "\""));
    }
}

// Drops one account and keeps another before the restart, so that the second run shows both that
// the kept one was saved and that the dropped one stays away.
void TestHalvorod::accountsSurviveRestart()
{
    installFakeManagers();
    QVERIFY(startDaemon());
    uint dropped = 0;
    uint kept = 0;
    {
        DeNorvacetHalvoroAccountManagerInterface accounts(
            Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
        dropped = accounts.addAccount({{"protocol", "jabber"}, {"account", "first"}}).value();
        kept = accounts
                   .addAccount({{"protocol", "irc"},
                                {"account", "anna"},
                                {"server", "127.0.0.1"},
                                {"port", 6697},
                                {"password", "hunter2"}})
                   .value();
        QVERIFY(dropped != 0 && kept != 0 && dropped != kept);
        QVERIFY(QDBusReply<void>(accounts.profileDrop(dropped)).isValid());
    }
    const ToolResult stopped = stopDaemon();
    QCOMPARE(stopped.exitStatus, 0);
    // The password was part of a call the daemon handled; it must not appear in what the daemon
    // logs.
    QVERIFY(!stopped.standardError.contains("hunter2"));

    const QString path = home(".local/share/halvoro/accounts");
    // The file holds the password in it, so it may be readable by its owner alone, and the folder
    // likewise.
    QCOMPARE(fileMode(path), 0600);
    QCOMPARE(fileMode(home(".local/share/halvoro")), 0700);
    // The lock file of the changes stays beside it, empty and the user's only.
    QCOMPARE(QDir(home(".local/share/halvoro")).entryList(QDir::Files),
             QStringList({"accounts", "accounts.lock"}));
    QCOMPARE(fileMode(path + ".lock"), 0600);
    QCOMPARE(QFileInfo(path + ".lock").size(), 0);

    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.listAccounts().value(), QList<uint>{kept});
    const QVariantMap settings = accounts.queryAccount(int(kept)).value();
    // The keys of a QVariantMap come out sorted. There is no "manager" among them: the account
    // named none, and the daemon does not add the one it picked.
    QCOMPARE(settings.keys(), QStringList({"account", "password", "port", "protocol", "server"}));
    QCOMPARE(settings.value("port").typeId(), QMetaType::Int); // as it was given
    QCOMPARE(settings.value("port").toInt(), 6697);
    QCOMPARE(settings.value("account").toString(), QStringLiteral("anna"));
    // The password is kept, but never shown.
    QCOMPARE(settings.value("password").toString(), QStringLiteral("********"));

    // A dropped account's handle is never given again, also after a restart.
    const uint next = accounts.addAccount({{"protocol", "jabber"}, {"account", "third"}}).value();
    // The first account is dropped and the second kept. Should they have handles 1 and 2, the
    // third must get 3: the count goes on across the restart, and the gap at 1 is not filled.
    QVERIFY(next > kept && next != dropped);
    // Checked again because the file has been rewritten since; the replacement must have the same
    // narrow permissions.
    QCOMPARE(fileMode(path), 0600);
}

void TestHalvorod::settingsRoundTrip()
{
    installFakeManagers();
    // Characters that JSON has to escape, control characters among them, and others that take two,
    // three and four bytes in UTF-8. 4000000000 below is more than a signed 32-bit number can hold
    // (2147483647), and the list contains an empty string, which must not be lost.
    const QString tricky = QStringLiteral("quote\" backslash\\ tab\t newline\n bell\x07 ä € 😀");
    const QVariantMap given{{"protocol", "jabber"},
                            {"account", tricky},
                            {"count", 4000000000u},
                            {"flag", true},
                            {"rooms", QStringList{"#a", "", "#\"c\""}},
                            {"note", 2.5}};
    uint handle = 0;
    {
        QVERIFY(startDaemon());
        // The untyped interface is used so that the values go out and come back with exactly the
        // types given here. The block ends before the daemon is stopped, which drops the interface
        // first.
        QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                                QDBusConnection::sessionBus());
        handle = accounts.call("addAccount", given).arguments().value(0).toUInt();
        QVERIFY(handle != 0);
    }
    QCOMPARE(stopDaemon().exitStatus, 0);

    // What older builds read: plain JSON of the same shape.
    QFile file(home(".local/share/halvoro/accounts"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // nextHandle is the handle the next account will get, so after a single account it is one more
    // than that account's handle.
    QCOMPARE(root.value("nextHandle").toInteger(), qint64(handle + 1));
    const QJsonObject stored = root.value("accounts").toArray().at(0).toObject();
    QCOMPARE(stored.value("handle").toInteger(), qint64(handle));
    const QJsonObject account = stored.value("settings").toObject().value("account").toObject();
    // Each setting is stored as an object with "type", the D-Bus type code, and "value". The tests
    // that write accounts files by hand use the same shape.
    QCOMPARE(account.value("type").toString(), QStringLiteral("s"));
    QCOMPARE(account.value("value").toString(), tricky);

    // And every value comes back with its type; a type the file has no name for, as its text.
    QVERIFY(startDaemon());
    QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                            QDBusConnection::sessionBus());
    QVariantMap expected = given;
    // A double has no type code in the file. It is stored as text, so 2.5 comes back as the string
    // "2.5", and the expectation is changed for this one entry.
    expected.insert("note", QStringLiteral("2.5"));
    // An untyped reply delivers the map as a QDBusArgument; the cast turns it into the values.
    const QVariantMap answered =
        qdbus_cast<QVariantMap>(accounts.call("queryAccount", int(handle)).arguments().value(0));
    QCOMPARE(answered.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // The type is compared before the value, since comparing two QVariants may convert between
        // number types: an int and an unsigned int of the same value could otherwise pass as
        // equal.
        QCOMPARE(answered.value(it.key()).metaType(), it.value().metaType());
        QCOMPARE(answered.value(it.key()), it.value());
    }
}

void TestHalvorod::damagedAccountsKeptAside_data()
{
    QTest::addColumn<QByteArray>("content");
    // A settings member in the shape the daemon writes. The rows about handles and about the
    // structure of the file use it, so that their settings give no reason for a refusal.
    const QByteArray good = R"("settings": {"protocol": {"type": "s", "value": "irc"}})";
    QTest::newRow("cut short") << QByteArray(R"({"nextHandle": 3, "accounts": [{"handle": 1,)");
    QTest::newRow("not an object") << QByteArray(R"([{"handle": 1, )" + good + "}]");
    QTest::newRow("accounts not a list")
        << QByteArray(R"({"nextHandle": 2, "accounts": {"handle": 1, )" + good + "}}");
    QTest::newRow("no accounts") << QByteArray(R"({"nextHandle": 2})");
    QTest::newRow("handle missing") << QByteArray(R"({"accounts": [{)" + good + "}]}");
    QTest::newRow("handle not a number")
        << QByteArray(R"({"accounts": [{"handle": "1", )" + good + "}]}");
    // 0 is what addAccount answers when no account was made, so it cannot be the handle of a
    // stored one.
    QTest::newRow("handle zero") << QByteArray(R"({"accounts": [{"handle": 0, )" + good + "}]}");
    QTest::newRow("handle not whole")
        << QByteArray(R"({"accounts": [{"handle": 1.5, )" + good + "}]}");
    QTest::newRow("one handle twice") << QByteArray(R"({"accounts": [{"handle": 1, )" + good
                                                    + R"(}, {"handle": 1, )" + good + "}]}");
    QTest::newRow("settings missing") << QByteArray(R"({"accounts": [{"handle": 1}]})");
    QTest::newRow("value not of its type")
        << QByteArray(R"({"accounts": [{"handle": 1, "settings": {"port": {"type": "i", )"
                      R"("value": "6667"}}}]})");
    // Type i is a signed 32-bit number, at most 2147483647; 3000000000 is a valid JSON number but
    // does not fit.
    QTest::newRow("value out of its range")
        << QByteArray(R"({"accounts": [{"handle": 1, "settings": {"port": {"type": "i", )"
                      R"("value": 3000000000}}}]})");
    QTest::newRow("setting without a type")
        << QByteArray(R"({"accounts": [{"handle": 1, "settings": {"port": {"value": 1}}}]})");
    QTest::newRow("not UTF-8") << QByteArray(R"({"accounts": [{"handle": 1, "settings": )"
                                             R"({"account": {"type": "s", "value": "\xe4"}}}]})");
    QTest::newRow("more after the end")
        << QByteArray(R"({"accounts": [{"handle": 1, )" + good + "}]} {}");
}

// A damaged accounts file is neither half used nor lost: the daemon starts with no accounts, can
// add new ones, and keeps the old content under another name.
void TestHalvorod::damagedAccountsKeptAside()
{
    QFETCH(QByteArray, content);
    installFakeManagers();
    const QString path = home(".local/share/halvoro/accounts");
    // Written before the start, as the test is about what the daemon finds when it first reads the
    // file.
    writeFile(path, content);
    QVERIFY(startDaemon());
    QVERIFY(waitForError(*m_daemon, m_seen, "is damaged and was not read"));
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.listAccounts().value(), QList<uint>{});
    const uint added = accounts.addAccount({{"protocol", "jabber"}, {"account", "new"}}).value();
    QVERIFY(added != 0);

    // The new file holds the new account; the damaged one is still there to be mended.
    QFile aside(path + ".damaged");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    // Compared byte for byte: the daemon must not tidy up the content while putting it aside.
    QCOMPARE(aside.readAll(), content);
    QCOMPARE(fileMode(path), 0600);
    QVERIFY(stopDaemon().exitStatus == 0);
    QVERIFY(startDaemon());
    // The proxy made before the restart still works, as it addresses the daemon by its bus name
    // and not by its process. The second run finds a sound file with just the new account.
    QCOMPARE(accounts.listAccounts().value(), QList<uint>{added});
}

void TestHalvorod::failedWritesChangeNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("call");
    // The combination left out is choosing a default while the accounts file is unreadable, since
    // that choice is stored in a different file. 4 faults times 3 calls less that one make 11
    // rows.
    for (const char *fault : {"file-size limit", "file-size limit, signal's default",
                              "read-only folder", "unreadable file"})
        for (const char *call : {"addAccount", "profileDrop", "setDefault"})
            if (QByteArray(fault) != "unreadable file" || QByteArray(call) != "setDefault")
                QTest::addRow("%s, %s", fault, call) << fault << call;
}

// A change that cannot be saved must be refused to the caller, leave the daemon's memory as it
// was, and leave both files on disk exactly as they were. The fault is set up before the start, so
// the daemon lives with it from the beginning.
void TestHalvorod::failedWritesChangeNothing()
{
    QFETCH(QString, fault);
    QFETCH(QString, call);
    installFakeManagers();
    // Files well above the limit, as an older build wrote them.
    QJsonArray list;
    for (int handle = 1; handle <= 20; ++handle)
        list.append(QJsonObject{
            {"handle", handle},
            {"settings",
             QJsonObject{{"protocol", QJsonObject{{"type", "s"}, {"value", "jabber"}}},
                         {"account", QJsonObject{{"type", "s"},
                                                 {"value", "user" + QString::number(handle)}}}}}});
    const QByteArray accountsFile =
        QJsonDocument(QJsonObject{{"nextHandle", 21}, {"accounts", list}}).toJson();
    QByteArray defaultsFile = "irc alpha\n";
    for (int i = 0; i < 200; ++i)
        defaultsFile += "protocol" + QByteArray::number(i) + " alpha\n";
    // The limit below is one block, 512 or 1024 bytes depending on the shell. Files beyond 2048
    // bytes go over it with either, so rewriting one must fail part of the way through.
    QVERIFY(accountsFile.size() > 2048 && defaultsFile.size() > 2048);
    const QString folder = home(".local/share/halvoro");
    writeFile(folder + "/accounts", accountsFile);
    writeFile(folder + "/defaults", defaultsFile);

    QString prefix;
    // `trap ''` makes the shell ignore the signal, and an ignored signal stays ignored after exec;
    // `trap -` gives the default action instead. Only when the signal is ignored does a write
    // beyond the limit come back as an error the daemon can report.
    if (fault.startsWith("file-size limit")) {
        // 1 block (512 bytes in sh, 1 KiB in bash). SIGXFSZ comes ignored or with its default
        // action, which would end the daemon at its first write: the daemon ignores it itself.
        prefix = QStringLiteral("trap %1 XFSZ; ulimit -f 1; exec \"$0\"")
                     .arg(fault == "file-size limit" ? "''" : "-");
    } else {
        // Taking the write permission from the folder stops new files from being created in it,
        // though the existing ones can still be read. Taking every permission from the accounts
        // file stops the daemon from reading it at all.
        QVERIFY(QFile::setPermissions(fault == "read-only folder" ? folder : folder + "/accounts",
                                      fault == "read-only folder"
                                          ? QFile::ReadOwner | QFile::ExeOwner
                                          : QFileDevice::Permissions()));
        // Permissions bind root only without the capabilities that override them.
        if (::geteuid() == 0) {
            const QStringList drop{"--bounding-set", "-dac_override,-dac_read_search"};
            // First tried with the harmless program `true`, as dropping capabilities may itself be
            // forbidden, for instance in a container. Only when that works is the daemon started
            // in the same manner.
            if (QProcess::execute("setpriv", drop + QStringList{"true"}) != 0)
                QSKIP("running as root, and setpriv cannot drop the capabilities that override "
                      "file permissions here");
            prefix = "exec setpriv " + drop.join(' ') + " \"$0\"";
        }
    }
    // For an ordinary user with a permission fault the prefix is empty, and the daemon is started
    // directly.
    QVERIFY(startDaemon(prefix));
    QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                            QDBusConnection::sessionBus());
    QDBusInterface protocols(Halvoro::daemonService, Halvoro::protocolManagerPath, QString(),
                             QDBusConnection::sessionBus());
    const QList<uint> before =
        qdbus_cast<QList<uint>>(accounts.call("listAccounts").arguments().value(0));
    // An unreadable accounts file leaves the daemon with an empty list; with the other faults all
    // 20 accounts were read, and only writing is impossible.
    QCOMPARE(before.size(), fault == "unreadable file" ? 0 : 20);

    QByteArray warning;
    if (call == "addAccount") {
        const QDBusMessage reply =
            accounts.call("addAccount", QVariantMap{{"protocol", "jabber"}, {"account", "new"}});
        // As with any refusal, addAccount replies normally with 0. profileDrop has no value to
        // return and must answer with an error instead.
        QCOMPARE(reply.arguments().value(0), QVariant(0u));
        warning = "the accounts file";
    } else if (call == "profileDrop") {
        const QDBusMessage reply = accounts.call("profileDrop", 3u);
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        // Account 3 is in the file, but where that file could not be read the daemon does not know
        // it. The failure is then an unknown account and not a failed write.
        QCOMPARE(reply.errorName(),
                 fault == "unreadable file"
                     ? noSuchAccount
                     : QStringLiteral("de.norvacet.Halvoro.Daemon.Error.internal_error"));
        warning = fault == "unreadable file" ? "Cannot read the accounts file"
                                             : "Cannot write the accounts file";
    } else {
        QCOMPARE(protocols.call("setDefaultConnectionManagerForProtocol", "irc", "beta")
                     .arguments()
                     .value(0),
                 QVariant(false));
        // alpha is the choice stored in the defaults file; the refused change to beta must not
        // show in the answer.
        QCOMPARE(protocols.call("defaultConnectionManagerForProtocol", "irc").arguments().value(0),
                 QVariant("alpha"));
        warning = "Cannot save the default connection managers";
    }
    QVERIFY(waitForError(*m_daemon, m_seen, warning));
    // The daemon's own view is unchanged too.
    QCOMPARE(qdbus_cast<QList<uint>>(accounts.call("listAccounts").arguments().value(0)), before);

    // Nothing changed on the disk, and nothing was left behind but the empty lock file of a
    // change that got as far as writing.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The permissions are put back before the comparison, since the test has to list the folder
    // and read both files itself. The temporary folder can then also be deleted.
    QFile::setPermissions(folder + "/accounts", QFile::ReadOwner | QFile::WriteOwner);
    QStringList left{"accounts", "defaults"};
    // Only the file-size limit lets a change get as far as creating its lock file, which is empty
    // and so stays under the limit. In a read-only folder it cannot be created, and with an
    // unreadable accounts file the daemon gives up before that.
    if (fault.startsWith("file-size limit"))
        left << (call == "setDefault" ? "defaults.lock" : "accounts.lock");
    // The lock file's name was appended at the end, while the folder listing is sorted by name.
    left.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files), left);
    QFile accountsNow(folder + "/accounts");
    QVERIFY(accountsNow.open(QIODevice::ReadOnly));
    QCOMPARE(accountsNow.readAll(), accountsFile);
    QFile defaultsNow(folder + "/defaults");
    QVERIFY(defaultsNow.open(QIODevice::ReadOnly));
    QCOMPARE(defaultsNow.readAll(), defaultsFile);
}

void TestHalvorod::oddThingsAtStatePaths_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("thing");
    // The handlers file: see channelsOfferedByKind.
    for (const char *file : {"accounts", "defaults", "contacts", "manager", "halvorod.conf"})
        for (const char *thing : {"FIFO", "link to /dev/zero", "folder", "too large", "2 GiB"})
            QTest::addRow("%s: %s", file, thing) << file << thing;
}

// What is not a regular file of a sane size, where the daemon reads its state and settings, is
// read as an unreadable file: the daemon gets ready, says so, and writes nothing over it.
void TestHalvorod::oddThingsAtStatePaths()
{
    QFETCH(QString, file);
    QFETCH(QString, thing);
    installFakeManagers();
    // The five files are read by different parts of the daemon and lie in different folders;
    // "manager" is a file in the system data folder, next to alpha.manager.
    const QMap<QString, QString> paths{
        {"accounts", home(".local/share/halvoro/accounts")},
        {"defaults", home(".local/share/halvoro/defaults")},
        {"contacts", home(".config/halvoro/contacts")},
        {"manager", m_root->filePath("dirs1/telepathy/managers/odd.manager")},
        {"halvorod.conf", home(".config/halvoro/halvorod.conf")}};
    const QString path = paths.value(file);
    const QByteArray name = QFile::encodeName(path);
    // The largest files read: 64 MiB of accounts, 64 KiB of halvorod.conf, 1 MiB of the other
    // settings. Sparse, so cheap to make.
    const qint64 largest = file == "accounts"        ? qint64(64) << 20
                           : file == "halvorod.conf" ? qint64(64) << 10
                                                     : qint64(1) << 20;
    // A settings file that, read, would make the daemon serve Mission Control's accounts.
    const QByteArray start = file == "halvorod.conf"
                                 ? QByteArray("accounts=mission-control\n")
                                 : QByteArray("[Protocol irc]\nparam-account=s required\n");
    QVERIFY(makeOddFile(path, thing, start, thing == "2 GiB" ? qint64(2) << 30 : largest + 1));
    // Describes the thing by kind and size instead of content: reading a FIFO would block the test
    // as well, and /dev/zero has no end.
    auto shape = [&path] {
        const QFileInfo info(path);
        return QStringLiteral("link %1, folder %2, size %3")
            .arg(info.isSymLink())
            .arg(info.isDir())
            .arg(info.size());
    };
    const QString before = shape();
    // "Cannot read the accounts file "<path>" : why", "Cannot read "<path>" : why", "Passing
    // over "<path>" : why".
    const QString expectedWarning = QStringLiteral("\"%1\" : ").arg(path);

    // Getting here is already part of the check. Opening a FIFO for reading normally blocks until
    // someone writes to it, and a read of /dev/zero never reaches an end, so either could keep the
    // daemon from becoming ready.
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    DeNorvacetHalvoroContactManagerInterface contacts(
        Halvoro::daemonService, Halvoro::contactManagerPath, QDBusConnection::sessionBus());
    const QVariantMap jabber{{"protocol", "jabber"}, {"account", "anna"}};
    if (file == "accounts") {
        QCOMPARE(accounts.listAccounts().value(), QList<uint>{});
        // With the file unread, saving a new account would overwrite whatever it contains. The
        // daemon refuses the account instead.
        QCOMPARE(accounts.addAccount(jabber).value(), 0u);
    } else if (file == "defaults") {
        // beta does serve irc and would be accepted otherwise; the refusal comes from the unread
        // file alone. The default remains the first manager, alpha.
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "beta").value(), false);
        QVERIFY(waitForError(*m_daemon, m_seen, "could not be read at start"));
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(),
                 QStringLiteral("alpha"));
    } else if (file == "contacts") {
        // Without its contacts the daemon still adds accounts, but it knows no contact 7, and so
        // the call ends in invalid_value.
        const uint handle = accounts.addAccount(jabber).value();
        QVERIFY(handle != 0);
        const QDBusReply<Halvoro::ChannelInfo> reply =
            contacts.contactContactUsingAccount(7, handle, 0, true);
        QCOMPARE(reply.error().name(), invalidValue);
    } else if (file == "halvorod.conf") {
        // The default store, the daemon's own.
        QCOMPARE(accounts.listAccounts().value(), QList<uint>{});
        // An account can be added, so the daemon works with its own store although its settings
        // file was passed over.
        QVERIFY(accounts.addAccount(jabber).value() != 0);
    } else {
        QCOMPARE(protocols.allConnectionManagers().value(),
                 QStringList({"alpha", "beta", "gamma"}) + QStringList(idleIfInstalled()));
    }
    // A FIFO and a folder in the managers' folders are no files to look at, and pass unsaid.
    if (file != "manager" || (thing != "FIFO" && thing != "folder"))
        QVERIFY(waitForError(*m_daemon, m_seen, expectedWarning.toUtf8()));

    // Still what it was.
    QCOMPARE(shape(), before);
    // Moving a file aside is meant for damaged content that has been read; a thing that was not
    // read must stay at its place.
    QCOMPARE(QFileInfo(path + ".damaged").exists(), false);
    // lstat() looks at the path itself and does not open it, so this is possible for a FIFO too.
    // It must still be one, and nothing else may have turned into one.
    struct stat info = {};
    QCOMPARE(::lstat(name.constData(), &info), 0);
    QCOMPARE(S_ISFIFO(info.st_mode), thing == "FIFO");
}

// An account too large for one bus message is refused at addAccount, and one from a file edited
// by hand is never sent: not to a listing, not to its manager. The daemon stays on the bus.
void TestHalvorod::oversizedAccountsNeverSent()
{
    installFakeManagers();
    // 2 << 20 is 2097152 characters, so this single value takes 2 MiB of a message.
    const QString huge(2 << 20, QLatin1Char('x'));
    QJsonArray list;
    // The handle is worked out before the entry is appended: 0 + 1 for the small account, 1 + 1
    // for the huge one.
    for (const QString &note : {QStringLiteral("small"), huge})
        list.append(QJsonObject{
            {"handle", list.size() + 1},
            {"settings", QJsonObject{{"protocol", QJsonObject{{"type", "s"}, {"value", "jabber"}}},
                                     {"account", QJsonObject{{"type", "s"}, {"value", "anna"}}},
                                     {"note", QJsonObject{{"type", "s"}, {"value", note}}}}}});
    const QByteArray accountsFile =
        QJsonDocument(QJsonObject{{"nextHandle", 3}, {"accounts", list}}).toJson();
    writeFile(home(".local/share/halvoro/accounts"), accountsFile);
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.listAccounts().value(), QList<uint>({1, 2}));

    const QDBusReply<QVariantMap> refused = accounts.queryAccount(2);
    // Only the account that is too large is refused; account 1, from the same file, is still
    // answered in full in the next line.
    QCOMPARE(refused.error().type(), QDBusError::LimitsExceeded);
    QCOMPARE(accounts.queryAccount(1).value().value("note").toString(), QStringLiteral("small"));
    // Going online would mean sending the settings to the connection manager. statusChange answers
    // -2 without sending them, and the log gives the reason.
    QCOMPARE(accounts.statusChange(2, 2).value(), -2);
    QVERIFY(waitForError(*m_daemon, m_seen, "too large to be sent to a connection manager"));

    const QDBusReply<uint> added =
        accounts.addAccount({{"protocol", "jabber"}, {"account", "bert"}, {"note", huge}});
    QCOMPARE(added.value(), 0u);
    QVERIFY(waitForError(*m_daemon, m_seen, "No account added: its settings take"));
    QCOMPARE(accounts.listAccounts().value(), QList<uint>({1, 2}));
    QFile now(home(".local/share/halvoro/accounts"));
    QVERIFY(now.open(QIODevice::ReadOnly));
    // The refused account must not have led to a rewrite: the file is still byte for byte the one
    // written by hand, the huge account included.
    QCOMPARE(now.readAll(), accountsFile);
}

// Whether a setting is secret is stated by the manager's file. Once that file is gone the daemon
// can no longer look it up, so it must have recorded it with the account, or the token would be
// shown in clear.
void TestHalvorod::secretsOutliveTheirManager()
{
    installFakeManagers();
    const QString alpha = m_root->filePath("dirs1/telepathy/managers/alpha.manager");
    // "token" is the telling one: only alpha declares it, and as secret. beta also serves irc but
    // knows no such parameter, so it could not supply the answer after alpha is removed.
    const QVariantMap settings{{"protocol", "irc"},
                               {"manager", "alpha"},
                               {"account", "anna"},
                               {"server", "127.0.0.1"},
                               {"token", "s3cr3t"}};
    // An account from a file that did not record its secrets, and one added now.
    QJsonObject stored;
    // Only type and value are written for each setting. For account 1 the daemon therefore has to
    // learn from alpha, while it is still there, that the token is secret.
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        stored.insert(it.key(), QJsonObject{{"type", "s"}, {"value", it.value().toString()}});
    writeFile(
        home(".local/share/halvoro/accounts"),
        QJsonDocument(
            QJsonObject{{"nextHandle", 2},
                        {"accounts", QJsonArray{QJsonObject{{"handle", 1}, {"settings", stored}}}}})
            .toJson());
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    const uint added = accounts.addAccount(settings).value();
    // nextHandle in the file is 2, so the handles used below are known: 1 from the file, 2 added
    // over the bus.
    QCOMPARE(added, 2u);
    auto token = [&](uint handle) {
        return accounts.queryAccount(int(handle)).value().value("token").toString();
    };
    QCOMPARE(token(1), QStringLiteral("********"));
    QCOMPARE(token(2), QStringLiteral("********"));

    // The manager is gone: both stay masked, now and after a restart.
    QVERIFY(QFile::remove(alpha));
    QCOMPARE(token(1), QStringLiteral("********"));
    QCOMPARE(token(2), QStringLiteral("********"));
    QCOMPARE(stopDaemon().exitStatus, 0);
    QVERIFY(startDaemon());
    // The second start happens with alpha gone, so the answer can come only from what the first
    // run wrote down.
    QCOMPARE(token(1), QStringLiteral("********"));
    QCOMPARE(token(2), QStringLiteral("********"));
    // A setting that is not secret is still shown, so the daemon does not get by with masking
    // everything of an unknown manager.
    QCOMPARE(accounts.queryAccount(2).value().value("account").toString(), QStringLiteral("anna"));
}

void TestHalvorod::secondDaemonRefused()
{
    QVERIFY(startDaemon());
    // Started with the same environment, but kept in a variable of its own: m_daemon stays the
    // first daemon, and cleanup() ends that one.
    std::unique_ptr<QProcess> second =
        startProgram(QStringLiteral("halvorod"), {}, daemonEnvironment());
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    // The process has to end by itself with its own status, neither by a signal nor by waiting for
    // the name. The whole of its output is compared, so it may write nothing besides this message.
    QCOMPARE(second->exitCode(), 2);
    QCOMPARE(
        second->readAllStandardError(),
        QByteArray("Cannot claim \"de.norvacet.Halvoro.Daemon\" : \"another program owns it\" \n"));
    // The first one still serves.
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    // Asks only whether a reply comes. No managers were installed for this test, so the content of
    // the list does not matter.
    const QDBusReply<QStringList> listed = protocols.supportedProtocols();
    QVERIFY2(listed.isValid(), qPrintable(listed.error().message()));
}

// The daemon's memory holds passwords: killed by a signal that dumps core, it leaves no core file
// where a process of the same user and limits does.
void TestHalvorod::noCoreFile()
{
    const QString folder = m_root->filePath("cores");
    QVERIFY(QDir().mkpath(folder));
    // Raises the core limit and moves to the folder, then replaces the shell by the program given
    // as $0. "$@" passes on what follows: the control process becomes `/bin/sleep 30`, and the
    // daemon gets no arguments.
    const QString dumping =
        QStringLiteral("cd '%1' && ulimit -c unlimited && exec \"$0\" \"$@\"").arg(folder);
    // The pattern matches a plain "core" as well as names with a process number added, such as
    // core.1234.
    auto coreFiles = [&] { return QDir(folder).entryList({"core*"}, QDir::Files); };

    // The control comes first: it shows that a process started in this way really leaves a core
    // file here. Without that, finding none after the daemon's end would prove nothing.
    QProcess control;
    control.start(QStringLiteral("/bin/sh"), {"-c", dumping, "/bin/sleep", "30"});
    // Started is not enough, as the process is the shell until its exec. The loop waits until
    // /proc shows sleep as the program, so that the signal hits the one meant.
    QVERIFY(control.waitForStarted());
    QTRY_VERIFY(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(control.processId()))
                    .endsWith("sleep"));
    ::kill(pid_t(control.processId()), SIGQUIT);
    QVERIFY(control.waitForFinished());
    QCOMPARE(control.exitStatus(), QProcess::CrashExit);
    if (coreFiles().isEmpty())
        QSKIP("core files do not land in the working folder here (see "
              "/proc/sys/kernel/core_pattern)");
    // Cleared away so that any file found at the end must have come from the daemon.
    for (const QString &core : coreFiles())
        QVERIFY(QFile::remove(folder + '/' + core));

    installFakeManagers();
    QVERIFY(startDaemon(dumping));
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // Puts a password into the daemon's memory before it is killed, the situation the test is
    // about.
    QVERIFY(accounts
                .addAccount({{"protocol", "irc"},
                             {"manager", "alpha"},
                             {"account", "anna"},
                             {"server", "127.0.0.1"},
                             {"password", "s3cr3t"}})
                .value()
            != 0);
    ::kill(pid_t(m_daemon->processId()), SIGQUIT);
    QVERIFY(m_daemon->waitForFinished());
    // The daemon must really have died from the signal. Had it caught SIGQUIT and ended in order,
    // the lack of a core file would show nothing.
    QCOMPARE(m_daemon->exitStatus(), QProcess::CrashExit);
    // The process is gone and did not end in order; without the reset cleanup() would demand exit
    // status 0 of it.
    m_daemon.reset();
    QCOMPARE(coreFiles(), QStringList());
}

void TestHalvorod::unknownHandlesAndContacts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("error");     // expected error name; empty: a reply
    QTest::addColumn<QVariant>("expected"); // the reply's value

    // Account 1 exists (protocol irc); contact 7 has an irc address, contact 9 only a jabber one.
    const QString am = Halvoro::accountManagerPath;
    const QString cm = Halvoro::contactManagerPath;
    QTest::newRow("queryAccount unknown")
        << am << "queryAccount" << QVariantList{99} << noSuchAccount << QVariant();
    // The types of the arguments matter, as they form the signature of the call: queryAccount
    // takes a signed handle, so negative ones can arrive, while statusChange and profileDrop take
    // an unsigned one, written 99u.
    QTest::newRow("queryAccount negative")
        << am << "queryAccount" << QVariantList{-1} << noSuchAccount << QVariant();
    QTest::newRow("queryAccount zero")
        << am << "queryAccount" << QVariantList{0} << noSuchAccount << QVariant();
    QTest::newRow("statusChange unknown")
        << am << "statusChange" << QVariantList{99u, 2} << noSuchAccount << QVariant();
    QTest::newRow("statusChangeAndMessage unknown")
        << am << "statusChangeAndMessage" << QVariantList{99u, 2, "hi"} << noSuchAccount
        << QVariant();
    QTest::newRow("profileDrop unknown")
        << am << "profileDrop" << QVariantList{99u} << noSuchAccount << QVariant();
    // A level outside the known ones is answered with an ordinary reply of -1, not with an error,
    // although the account exists. An unknown account, by contrast, is an error even with a valid
    // level.
    QTest::newRow("level 0") << am << "statusChange" << QVariantList{1u, 0} << QString()
                             << QVariant(-1);
    QTest::newRow("level 7") << am << "statusChangeAndMessage" << QVariantList{1u, 7, "hi"}
                             << QString() << QVariant(-1);
    QTest::newRow("contact through unknown account")
        << cm << "contactContactUsingAccount" << QVariantList{7u, 99u, 0, true} << noSuchAccount
        << QVariant();
    QTest::newRow("unknown contact") << cm << "contactContactUsingAccount"
                                     << QVariantList{8u, 1u, 0, true} << invalidValue << QVariant();
    QTest::newRow("contact without an address on the protocol")
        << cm << "contactContactUsingAccount" << QVariantList{9u, 1u, 0, true} << invalidValue
        << QVariant();
    // The third argument is the channel type: 0 asks for a chat and 1 for a call. The contact and
    // the account of this row are valid, so the type alone causes the refusal.
    QTest::newRow("channel type 2") << cm << "contactContactUsingAccount"
                                    << QVariantList{7u, 1u, 2, false} << invalidValue << QVariant();
    QTest::newRow("channel type -1")
        << cm << "contactContactUsingAccount" << QVariantList{7u, 1u, -1, false} << invalidValue
        << QVariant();
}

void TestHalvorod::unknownHandlesAndContacts()
{
    QFETCH(QString, path);
    QFETCH(QString, method);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, error);
    QFETCH(QVariant, expected);
    installFakeManagers();
    // The last line lacks its fields on purpose; the contacts above it must be usable in spite of
    // it.
    writeFile(home(".config/halvoro/contacts"), "# id protocol address\n"
                                                "7 irc carol\n"
                                                "9 jabber dora@example.org\n"
                                                "broken\n");
    QVERIFY(startDaemon());
    QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                            QDBusConnection::sessionBus());
    // The home is new, so this first account gets handle 1, the number the rows are written for.
    QCOMPARE(
        accounts
            .call("addAccount",
                  QVariantMap{{"protocol", "irc"}, {"account", "anna"}, {"server", "127.0.0.1"}})
            .arguments()
            .value(0),
        QVariant(1u));

    // Each row names its object path and method itself. The interface name stays empty, so one
    // piece of code serves both the account manager and the contact manager.
    QDBusInterface object(Halvoro::daemonService, path, QString(), QDBusConnection::sessionBus());
    const QDBusMessage reply = object.callWithArgumentList(QDBus::Block, method, arguments);
    if (!error.isEmpty()) {
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), error);
        // The error must carry a text for people too, not only its name.
        QVERIFY(!reply.errorMessage().isEmpty());
    } else {
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(reply.arguments().value(0), expected);
    }
    // Nothing of it touched the account.
    DeNorvacetHalvoroAccountManagerInterface proxy(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(proxy.listAccounts().value(), QList<uint>{1});
}

void TestHalvorod::presenceDrivesConnection()
{
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    QVERIFY(startDaemon());
    const uint handle = addIrcAccount("presence1", m_irc.port());
    QVERIFY(handle != 0);
    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol"));
    // Asks the IRC server, from another user's connection, whether the nick is logged in. ISON is
    // answered by numeric 303 with the nicks that are online. Older lines are cleared first, so
    // that the answer to an earlier question is not taken for this one.
    auto online = [&carol](const QByteArray &query) {
        carol.clear();
        carol.send("ISON presence1 " + query);
        return carol.waitFor(" 303 carol :") && carol.lines().join().contains(":presence1");
    };
    QVERIFY(!online("a"));

    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // 2 is the level for online. 0 is the full success: the call returns after the connection is
    // made, so the server can be asked right after it.
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    QVERIFY(online("b"));
    // idle has no SimplePresence: online stays online, and the daemon says it set no presence.
    QCOMPARE(accounts.statusChange(handle, 6).value(), 1);
    // The level is the plain one again, yet the answer is 1, as the message cannot be set either.
    // Without a message, the next call gives 0.
    QCOMPARE(accounts.statusChangeAndMessage(handle, 2, "back soon").value(), 1);
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    QVERIFY(online("c"));

    QCOMPARE(accounts.statusChange(handle, 1).value(), 0);
    // Level 1 is offline. The server may take a moment to see the link close, so the question is
    // repeated until the nick has gone.
    QTRY_VERIFY(!online("d"));
    QCOMPARE(accounts.statusChange(handle, 1).value(), 0); // offline already

    // Online again, then dropped: dropping disconnects.
    QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    QVERIFY(online("e"));
    // profileDrop returns no value, so the reply is examined only for an error.
    QVERIFY(QDBusReply<void>(accounts.profileDrop(handle)).isValid());
    QTRY_VERIFY_WITH_TIMEOUT(!online("f"), 15000);
}

void TestHalvorod::connectionFailures_data()
{
    QTest::addColumn<QString>("nick");
    QTest::addColumn<bool>("closedPort");
    QTest::newRow("server not listening") << "failure1" << true;
    // An IRC nick may not begin with a digit. Here the connection to the server does come up, and
    // the failure follows at login, whereas in the row above nothing listens at the port.
    QTest::newRow("nick the server refuses") << "1bad" << false;
}

void TestHalvorod::connectionFailures()
{
    QFETCH(QString, nick);
    QFETCH(bool, closedPort);
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    writeFile(home(".config/halvoro/contacts"), "7 irc carol\n");
    QVERIFY(startDaemon());
    quint16 port = m_irc.port();
    // A port number nobody listens at, so the connection is refused at once instead of running
    // into a timeout.
    if (closedPort)
        port = IrcServer::freePort();
    const uint handle = addIrcAccount(nick, port);
    QVERIFY(handle != 0);
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // -3 is the answer when the connection could not be made, the same for both causes.
    QCOMPARE(accounts.statusChange(handle, 2).value(), -3);

    // No connection can be made: the answer says so with an empty connectionService.
    DeNorvacetHalvoroContactManagerInterface contacts(
        Halvoro::daemonService, Halvoro::contactManagerPath, QDBusConnection::sessionBus());
    // Contacting someone through an offline account makes the daemon try to connect again, and
    // this fails too. The call itself still counts as answered, so callers must look at
    // connectionService and not only for an error.
    const QDBusReply<Halvoro::ChannelInfo> info =
        contacts.contactContactUsingAccount(7, handle, 0, true);
    QVERIFY2(info.isValid(), qPrintable(info.error().message()));
    QVERIFY(info.value().connectionService.isEmpty());
    QVERIFY(m_logger.offers().isEmpty());
}

void TestHalvorod::managerFileNamesItsBus_data()
{
    QTest::addColumn<QByteArray>("connectionManagerGroup");
    QTest::addColumn<int>("result");
    // The file is called chat.manager but leads to telepathy-idle on the bus, so going online
    // succeeds with 0.
    QTest::newRow("bus name and path of another manager")
        << QByteArray("[ConnectionManager]\n"
                      "BusName = org.freedesktop.Telepathy.ConnectionManager.idle\n"
                      "ObjectPath = /org/freedesktop/Telepathy/ConnectionManager/idle\n")
        << 0;
    // Without a name the bus name is derived from the file's name, chat. Nothing on the bus has
    // that name, so the attempt ends with -3.
    QTest::newRow("no bus name: the file's name") << QByteArray("[ConnectionManager]\n") << -3;
    // A bus name may not have empty parts and an object path must begin with a slash. Both entries
    // are ignored, which leads to the same derived name and the same -3 as above.
    QTest::newRow("malformed names passed over")
        << QByteArray("[ConnectionManager]\nBusName = ..idle\nObjectPath = no/path\n") << -3;
}

// A manager reached under a bus name other than its file's name is still listed, and stored in
// accounts, under the file's name.
void TestHalvorod::managerFileNamesItsBus()
{
    QFETCH(QByteArray, connectionManagerGroup);
    QFETCH(int, result);
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    QFile idle(m_root->filePath("idle.manager"));
    QVERIFY(idle.open(QIODevice::ReadOnly));
    QByteArray protocols = idle.readAll();
    // Cuts off everything before the irc protocol, and with it the file's own [ConnectionManager]
    // group. The group from the row is put in its place, so the new file has just that one.
    protocols = protocols.mid(protocols.indexOf("[Protocol irc]"));
    writeFile(m_root->filePath("dirs2/telepathy/managers/chat.manager"),
              connectionManagerGroup + protocols);
    QVERIFY(startDaemon());
    DeNorvacetHalvoroProtocolManagerInterface managers(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(managers.connectionManagersForProtocol("irc").value(), QStringList({"chat", "idle"}));

    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    const QDBusReply<uint> handle = accounts.addAccount({{"protocol", "irc"},
                                                         {"manager", "chat"},
                                                         {"account", "renamed1"},
                                                         {"server", "127.0.0.1"},
                                                         {"port", QString::number(m_irc.port())}});
    QVERIFY(handle.isValid() && handle.value() != 0);
    // The account keeps the file's name. Were the bus name stored instead, a later change of
    // BusName in the file would not reach the account.
    QCOMPARE(accounts.queryAccount(int(handle.value())).value().value("manager").toString(),
             QStringLiteral("chat"));
    QCOMPARE(accounts.statusChange(handle.value(), 2).value(), result);
    if (result == 0) {
        IrcClient carol;
        QVERIFY(carol.logIn(m_irc.port(), "carol"));
        // The daemon's answer alone is not relied on: the server has to know the nick as well,
        // which shows that the account really went through telepathy-idle.
        carol.send("ISON renamed1");
        QVERIFY(carol.waitFor(" 303 carol :"));
        QVERIFY(carol.lines().join().contains(":renamed1"));
        QCOMPARE(accounts.statusChange(handle.value(), 1).value(), 0);
    }
}

void TestHalvorod::channelsToHandlers()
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
    // Telepathy serves a channel from the bus name of its connection, and the path of the channel
    // lies below that of the connection. Handle type 1 stands for a single contact.
    QCOMPARE(first.channelService, first.connectionService);
    QVERIFY(first.channelPath.path().startsWith(first.connectionPath.path() + '/'));
    QCOMPARE(first.targetHandleType, 1u);
    QVERIFY(first.targetHandleId != 0);
    // Offers are made separately from the reply to the call, so the record is waited for. Once it
    // is there, its details can be compared directly.
    QTRY_VERIFY(m_logger.offeredChannel(first.channelPath.path()));
    const Offered logged = m_logger.offers().constFirst();
    QCOMPARE(logged.connectionService, first.connectionService);
    QCOMPARE(logged.connectionPath, first.connectionPath.path());
    QCOMPARE(logged.channelService, first.connectionService);
    // The user's side asked for this channel, so it must not be reported as one that came in from
    // outside.
    QCOMPARE(logged.incoming, false);

    // Not suppressed: pongbot is offered it too. Offers go out in order, so once pongbot has the
    // second channel it would have had the first.
    const Halvoro::ChannelInfo second =
        contacts.contactContactUsingAccount(8, handle, 0, false).value();
    QVERIFY(!second.channelPath.path().isEmpty());
    QVERIFY(second.channelPath != first.channelPath);
    QTRY_VERIFY(m_pongbot.offeredChannel(second.channelPath.path()));
    QVERIFY(m_logger.offeredChannel(second.channelPath.path()));
    // The last argument of the first call was true, which keeps the channel from the handlers
    // while the logger still gets it. The missing offer means something only because pongbot
    // already has the later channel.
    QVERIFY(!m_pongbot.offeredChannel(first.channelPath.path()));

    // The same contact again: the open channel is handed back, not announced again.
    const Halvoro::ChannelInfo again =
        contacts.contactContactUsingAccount(8, handle, 0, false).value();
    QCOMPARE(again.channelPath, second.channelPath);

    // An incoming chat goes to both.
    IrcClient erin;
    QVERIFY(erin.logIn(m_irc.port(), "erin2"));
    erin.send("PRIVMSG dispatch1 :hello");
    // Two offers are the second channel and this one. The count also shows that handing back the
    // open channel above was not announced again, or there would be three.
    QTRY_VERIFY(m_pongbot.offers().size() == 2);
    QVERIFY(m_pongbot.offers().last().incoming);
    // One more than pongbot: the suppressed first channel, the second, and the incoming one.
    QTRY_COMPARE(m_logger.offers().size(), 3);
    QCOMPARE(m_logger.offers().last().channelPath, m_pongbot.offers().last().channelPath);
    QVERIFY(m_logger.offers().last().incoming);

    // A call is refused by idle, as not supported.
    const QDBusReply<Halvoro::ChannelInfo> call =
        contacts.contactContactUsingAccount(7, handle, 1, true);
    // Channel type 1 is a call. The daemon passes on the manager's refusal as an error of its own
    // instead of an empty answer.
    QCOMPARE(call.error().name(), QStringLiteral("de.norvacet.Halvoro.Daemon.Error.not_supported"));
}

void TestHalvorod::channelsOfferedByKind_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("handlers"); // the handlers file: "" none, "FIFO", "/dev/zero"
    QTest::addColumn<bool>("logged");
    QTest::addColumn<bool>("handled");
    const QString contactList =
        QStringLiteral("org.freedesktop.Telepathy.Channel.Type.ContactList");
    const QString roomList = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.RoomList");
    // Each line gives a kind, a service and an object path. Call1 and StreamedMedia are two
    // channel types for calls, and both come under the one kind "call".
    const QString both = "text de.norvacet.pongbot /TextChannelHandler\n"
                         "call de.norvacet.pongbot /TextChannelHandler\n";
    // Without a handlers file, text channels go to pongbot by default.
    QTest::newRow("text") << FakeTp::textType << QString() << true << true;
    QTest::newRow("Call1") << FakeTp::callType << both << true << true;
    QTest::newRow("StreamedMedia") << FakeTp::mediaType << both << true << true;
    QTest::newRow("contact list") << contactList << QString() << false << false;
    QTest::newRow("contact list, handlers for conversations")
        << contactList << both << false << false;
    // A kind can also be the full name of a channel type. Naming it there opens the way to the
    // logger as well, so both columns become true.
    QTest::newRow("contact list, named in the handlers file")
        << contactList << contactList + " de.norvacet.pongbot /TextChannelHandler\n"
        << true << true;
    QTest::newRow("room list, another kind named")
        << roomList << contactList + " de.norvacet.pongbot /TextChannelHandler\n"
        << false << false;
    // An unreadable handlers file names no handler; the logger still has every conversation.
    QTest::newRow("text, handlers file a FIFO") << FakeTp::textType << "FIFO" << true << false;
    // Differs from the first row although text is wanted in both: a file that exists but cannot be
    // read does not bring back the default handler, so pongbot is left out.
    QTest::newRow("text, handlers file a link to /dev/zero")
        << FakeTp::textType << "/dev/zero" << true << false;
}

// A channel reaches the logger and the handlers only when it is a conversation, or of a kind a
// line of the handlers file names. Channels come from the fake connection manager.
void TestHalvorod::channelsOfferedByKind()
{
    QFETCH(QString, type);
    QFETCH(QString, handlers);
    QFETCH(bool, logged);
    QFETCH(bool, handled);
    const QString handlersPath = home(".config/halvoro/handlers");
    QVERIFY(QDir().mkpath(QFileInfo(handlersPath).absolutePath()));
    // The FIFO and the link are made before the daemon starts, since the question is whether it
    // can get past them.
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
    // 0 and 1 both mean that the account is online; 1 only adds that no presence could be set,
    // which does not matter here.
    QVERIFY(accounts.statusChange(handle, 2).value() >= 0);
    QCOMPARE(fake.requestedConnections().size(), 1);
    const QString connection = fake.requestedConnections().first();

    FakeChannelSpec spec;
    spec.type = type;
    spec.targetHandleType =
        type == FakeTp::textType || type == FakeTp::callType || type == FakeTp::mediaType
            ? 1
            : 3; // a contact list's handle type: a list
    // The spec must be complete before addChannel(), which makes the channel appear on the
    // connection that the daemon has just requested.
    spec.targetId = QStringLiteral("subscribe");
    const QString channel = fake.addChannel(connection, spec);
    // A chat after it: once the logger has been offered that, it has been offered all before.
    FakeChannelSpec after;
    after.targetId = QStringLiteral("bob");
    const QString chat = fake.addChannel(connection, after);
    QTRY_VERIFY(m_logger.offeredChannel(chat));
    // No waiting is needed for a channel that was not offered: offers go out in order, and the
    // logger already has the later chat. The count then rules out any further offer.
    QCOMPARE(m_logger.offeredChannel(channel), logged);
    QCOMPARE(m_logger.offers().size(), logged ? 2 : 1);
    // Where pongbot handles text, the later chat serves as the same kind of marker for it. In the
    // rows whose file names only the contact list, pongbot does not get the chat, so there is
    // nothing to wait for.
    if (handled)
        QTRY_VERIFY(m_pongbot.offeredChannel(channel));
    else if (handlers.isEmpty() || handlers.startsWith("text"))
        QTRY_VERIFY(m_pongbot.offeredChannel(chat)); // the same order for the handler
    QCOMPARE(m_pongbot.offeredChannel(channel), handled);
    if (handlers == "FIFO" || handlers == "/dev/zero") {
        QVERIFY(waitForError(*m_daemon, m_seen, "Cannot read \"" + handlersPath.toUtf8()));
        QVERIFY(m_pongbot.offers().isEmpty());
        // The daemon must not have replaced the odd thing by an ordinary file.
        QVERIFY(QFileInfo(handlersPath).isSymLink() || !QFileInfo(handlersPath).isFile());
    }
}

void TestHalvorod::silentHandlerDoesNotBlock()
{
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    // The order of the lines is the order of asking: first a handler that gives no answer, then
    // one whose service does not exist, then pongbot. The broken line stands between them to show
    // that the lines after it still count.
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
    // The channel is still with the silent handler, so the next ones must not have been asked yet.
    QVERIFY(m_pongbot.offers().isEmpty());
    // After the silent one's time is up and the absent one fails, pongbot gets the channel.
    QTRY_VERIFY_WITH_TIMEOUT(m_pongbot.offers().size() == 1, 30000);
    // It has to be the very channel the silent handler was given, passed on and not lost or
    // replaced by another.
    QCOMPARE(m_pongbot.offers().first().channelPath, m_silent.offers().first().channelPath);
    // The logger has no line in the handlers file and is offered the channel regardless of it.
    QVERIFY(m_logger.offeredChannel(m_silent.offers().first().channelPath));
    QVERIFY(waitForError(*m_daemon, m_seen, "Ignoring a broken line"));
}

void TestHalvorod::endedConnectionsSeen_data()
{
    QTest::addColumn<bool>("managerKilled"); // else the IRC server goes away under the connection
    QTest::addColumn<bool>("byContact");     // else the account is brought back by statusChange
    // The two rows differ in both columns at once, so each way of losing a connection and each way
    // of getting it back is covered once.
    QTest::newRow("server gone, statusChange") << false << false;
    QTest::newRow("manager killed, contacting") << true << true;
}

void TestHalvorod::endedConnectionsSeen()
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
        // The bus started telepathy-idle, so the test has no process object for it and asks the
        // bus for the process number. SIGKILL gives the manager no chance to report a
        // disconnection; the daemon has to notice that it is gone.
        const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
            QStringLiteral("org.freedesktop.Telepathy.ConnectionManager.idle"));
        QVERIFY2(pid.isValid(), qPrintable(pid.error().message()));
        QCOMPARE(::kill(pid_t(pid.value()), SIGKILL), 0);
    } else {
        server.stop();
        // Started again at the same port, as the account has that port stored and must be able to
        // connect anew.
        QVERIFY2(server.start(&why, server.port()), qPrintable(why));
    }
    // The account has handle 1, being the first in a new home. The wait makes sure that the daemon
    // has seen the end of the old connection before it is asked for a new one.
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
        // Only the contact is asked for, with no statusChange before it. The daemon must not fall
        // back on the connection that has ended but make a new one, which a filled
        // connectionService shows.
        const QDBusReply<Halvoro::ChannelInfo> info =
            contacts.contactContactUsingAccount(7, handle, 0, true);
        QVERIFY2(info.isValid(), qPrintable(info.error().message()));
        QVERIFY(!info.value().connectionService.isEmpty());
    } else {
        QCOMPARE(accounts.statusChange(handle, 2).value(), 0);
    }
    // Whichever way was taken, the server itself has to see the nick again; an answer based on the
    // old connection would not pass here.
    QVERIFY(online("b"));
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestHalvorod)

#include "tst_halvorod.moc"
