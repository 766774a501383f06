// SPDX-License-Identifier: LGPL-2.1-or-later
// XMPP end to end: telepathy-haze's jabber protocol against a private prosody on 127.0.0.1, with a
// plain XMPP client as the person on the other side. The same cases run twice, on the daemon's own
// accounts and then on Mission Control's (halvorod --accounts=mission-control, the logger and
// pongbot started by Mission Control as its clients); the servers and haze serve both runs.
#include "halvoronames.h"
#include "halvorotypes.h"
#include "hazepeer.h"
#include "loggerrun.h"
#include "missioncontrol.h"
#include "testbus.h"
#include "toolrunner.h"
#include "xmppclient.h"
#include "xmppserver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>

namespace {
const QString password = QStringLiteral("s3cret pw");
const QString pongbotClient = QStringLiteral("org.freedesktop.Telepathy.Client.HalvoroPongbot");
const QString loggerClient = QStringLiteral("org.freedesktop.Telepathy.Client.HalvoroLogger");

QString jid(const QString &user)
{
    return user + QLatin1Char('@') + XmppServer::domain();
}

// What both runs share: the two servers (plain, and TLS with a certificate nobody pinned) and
// haze, activatable on the test's bus.
struct Peers
{
    XmppServer plain;
    XmppServer tls;
    HazePeer haze;
    QString problem; // why the peers cannot be used; empty when they can
    bool started = false;

    bool start(const QString &serviceDir)
    {
        if (started)
            return problem.isEmpty();
        started = true;
        problem = XmppServer::missingPeers();
        if (!problem.isEmpty())
            return false;
        for (const char *user : {"alice", "bob", "carol", "dave", "erin"})
            plain.addUser(QString::fromLatin1(user), password);
        plain.befriend(QStringLiteral("carol"), QStringLiteral("alice"));
        plain.befriend(QStringLiteral("carol"), QStringLiteral("bob"));
        tls.addUser(QStringLiteral("frank"), password);
        tls.addUser(QStringLiteral("grace"), password);
        QString why;
        if (!plain.start(&why) || !tls.start(&why, XmppServer::Encryption::Required)
            || !haze.install(serviceDir, &why)) {
            problem = QStringLiteral("the XMPP peers did not come up: ") + why;
            return false;
        }
        return true;
    }
};

// The names of haze's connections on the bus for `user`.
QStringList hazeConnectionsOf(const QString &user)
{
    QStringList found;
    const QStringList names =
        QDBusConnection::sessionBus().interface()->registeredServiceNames().value();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("org.freedesktop.Telepathy.Connection.haze."))
            && name.contains(user))
            found << name;
    }
    return found;
}

bool writeTestFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(content) == content.size();
}
} // namespace

class TestXmpp : public QObject
{
    Q_OBJECT
public:
    enum class Store { Own, MissionControl };
    TestXmpp(Store store, Peers *peers, const QString &serviceDir)
        : m_store(store)
        , m_peers(peers)
        , m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void online();
    void pongbot();
    void textdial();
    void presence_data();
    void presence();
    void refusedPresence();
    void pinnedCertificate();
    void logged();
    void failuresEndOffline();

private:
    // Adds an account of `user` through profileadd, on `server`; 0 when it is refused.
    uint addAccount(const QString &user, const XmppServer &server, const QStringList &extra = {});
    ToolResult statusChange(uint handle, int level, const QString &message = {});
    // The account's object path at Mission Control.
    QString mcPath(const QString &user) const
    {
        return QStringLiteral("/org/freedesktop/Telepathy/Account/haze/jabber/%1_40localhost0")
            .arg(user);
    }
    uint entries() const { return logProxy()->numberOfEntries().value(); }

    Store m_store;
    Peers *m_peers;
    QString m_serviceDir;
    MissionControl m_mc;
    std::unique_ptr<QProcess> m_daemon;
    QByteArray m_seen;
    std::unique_ptr<QProcess> m_logger;
    std::unique_ptr<QProcess> m_pongbot;
    XmppClient m_carol;
    uint m_alice = 0;
    uint m_bob = 0;
    uint m_entriesBefore = 0;
    uint m_startTime = 0;
};

void TestXmpp::initTestCase()
{
    Halvoro::registerTypes();
    if (!m_peers->start(m_serviceDir))
        QSKIP(qPrintable(m_peers->problem));
    m_startTime = uint(QDateTime::currentSecsSinceEpoch());
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/halvoro/");
    QVERIFY(writeTestFile(config + QStringLiteral("contacts"),
                          "7 jabber carol@localhost\n8 jabber nobody@localhost\n"));
    QStringList arguments;
    if (m_store == Store::Own) {
        const QProcessEnvironment environment = toolEnvironment(Bus::Private);
        m_logger = startService(QStringLiteral("logger"), Halvoro::logService, environment);
        QVERIFY(m_logger);
        m_pongbot = startService(QStringLiteral("pongbot"), QStringLiteral("de.norvacet.pongbot"),
                                 environment);
        QVERIFY(m_pongbot);
    } else {
        // Installed as a user installs them: Mission Control starts both from these files. pongbot
        // takes bob's chats only.
        const QString clients =
            qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/telepathy/clients/");
        QVERIFY(QDir().mkpath(clients));
        for (const QString &client :
             {QStringLiteral("HalvoroLogger"), QStringLiteral("HalvoroPongbot")}) {
            QFile::remove(clients + client + QStringLiteral(".client"));
            QVERIFY(QFile::copy(QStringLiteral(HALVORO_SOURCE_DIR "/dist/") + client
                                    + QStringLiteral(".client"),
                                clients + client + QStringLiteral(".client")));
        }
        const QList<std::pair<QString, QString>> services = {
            {loggerClient, QStringLiteral("logger")},
            {Halvoro::logService, QStringLiteral("logger")},
            {pongbotClient, QStringLiteral("pongbot")}};
        for (const auto &[name, program] : services)
            QVERIFY(
                writeTestFile(m_serviceDir + QLatin1Char('/') + name + QStringLiteral(".service"),
                              "[D-BUS Service]\nName=" + name.toUtf8()
                                  + "\nExec=" + programPath(program).toUtf8() + "\n"));
        QVERIFY(writeTestFile(config + QStringLiteral("pongbot-accounts"),
                              mcPath(QStringLiteral("bob")).toUtf8() + "\n"));
        HALVORO_START_MISSION_CONTROL(m_mc);
        arguments << QStringLiteral("--accounts=mission-control");
    }
    m_daemon = startProgram(QStringLiteral("halvorod"), arguments);
    QVERIFY(waitForError(*m_daemon, m_seen, "halvorod ready"));
    QVERIFY(m_carol.logIn(m_peers->plain.port(), QStringLiteral("carol"), password));
}

void TestXmpp::cleanupTestCase()
{
    m_carol.logOut();
    if (m_daemon) {
        const ToolResult daemon = endProgram(*m_daemon, SIGTERM, m_seen);
        QVERIFY2(daemon.exitedNormally && daemon.exitStatus == 0, daemon.standardError.constData());
    }
    for (std::unique_ptr<QProcess> *service : {&m_pongbot, &m_logger}) {
        if (!*service)
            continue;
        const ToolResult ended = endProgram(**service, SIGTERM);
        QVERIFY2(ended.exitedNormally && ended.exitStatus == 0, ended.standardError.constData());
    }
    if (m_store == Store::MissionControl) {
        // What Mission Control started ends with it; the next run starts them again.
        for (const QString &account : MissionControl::validAccounts())
            MissionControl::remove(account);
        m_mc.stop();
        for (const QString &name : {pongbotClient, loggerClient}) {
            const uint pid = QDBusConnection::sessionBus().interface()->servicePid(name).value();
            if (pid > 0)
                ::kill(pid_t(pid), SIGTERM);
        }
    }
}

void TestXmpp::cleanup()
{
    if (QTest::currentTestFailed() && m_daemon)
        qWarning("halvorod wrote:\n%s", (m_seen + m_daemon->readAllStandardError()).constData());
}

uint TestXmpp::addAccount(const QString &user, const XmppServer &server, const QStringList &extra)
{
    const QStringList settings = {
        QStringLiteral("protocol=s:jabber"), QStringLiteral("manager=s:haze"),
        QStringLiteral("account=s:") + jid(user), QStringLiteral("server=s:127.0.0.1"),
        QStringLiteral("port=i:%1").arg(server.port())};
    return handleFrom(runTool(QStringLiteral("profileadd"), settings + extra));
}

ToolResult TestXmpp::statusChange(uint handle, int level, const QString &message)
{
    QStringList arguments{QString::number(handle), QString::number(level)};
    if (!message.isEmpty())
        arguments << message;
    return runTool(QStringLiteral("statuschange"), arguments, toolEnvironment(Bus::Private), 40000);
}

// Two accounts through haze, on a server without TLS: the password may go in the clear there.
void TestXmpp::online()
{
    m_entriesBefore = entries();
    const QStringList plainServer = {QStringLiteral("password=s:") + password,
                                     QStringLiteral("require-encryption=s:false"),
                                     QStringLiteral("auth-plain-in-clear=s:true")};
    m_alice = addAccount(QStringLiteral("alice"), m_peers->plain, plainServer);
    m_bob = addAccount(QStringLiteral("bob"), m_peers->plain, plainServer);
    QVERIFY(m_alice != 0 && m_bob != 0);
    for (uint handle : {m_alice, m_bob}) {
        const ToolResult online = statusChange(handle, 2);
        QVERIFY2(online.exitStatus == 0, online.standardError.constData());
        QCOMPARE(online.standardError, QByteArray());
    }
    // carol sees both come online.
    QVERIFY(m_carol.waitForPresence(jid(QStringLiteral("alice")), {}, {}));
    QVERIFY(m_carol.waitForPresence(jid(QStringLiteral("bob")), {}, {}));
    // The password is never shown.
    const ToolResult listed = runTool(QStringLiteral("profilelist"), {});
    QCOMPARE(listed.exitStatus, 0);
    QVERIFY2(!listed.standardError.contains(password.toUtf8()), listed.standardError.constData());
    QVERIFY(listed.standardError.contains("\"alice@localhost\""));
    if (m_store == Store::MissionControl) {
        for (const QString &user : {QStringLiteral("alice"), QStringLiteral("bob")}) {
            QVERIFY2(MissionControl::validAccounts().contains(mcPath(user)),
                     qPrintable(MissionControl::validAccounts().join(' ')));
            QCOMPARE(MissionControl::accountProperty(mcPath(user), "ConnectionStatus").toUInt(),
                     0u);
        }
    }
}

void TestXmpp::textdial()
{
    QVERIFY(m_alice != 0);
    std::unique_ptr<QProcess> dial =
        startProgram(QStringLiteral("textdial"), {QString::number(m_alice), QStringLiteral("7")});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QVERIFY(m_carol.waitForMessage(jid(QStringLiteral("alice")), "ping from Halvoro!"));
    QCOMPARE(m_carol.messagesFrom(jid(QStringLiteral("alice"))).size(), 1);
    endProgram(*dial, SIGTERM, dialed);
}

// pongbot answers the chats of bob; on the desktop it is given bob's account only, and alice's
// chat, refused by pongbot and taken by nobody, is closed by Mission Control unanswered.
void TestXmpp::pongbot()
{
    QVERIFY(m_bob != 0);
    const uint before = entries();
    if (m_store == Store::MissionControl)
        m_carol.sendChat(jid(QStringLiteral("alice")), QStringLiteral("ping?"));
    m_carol.sendChat(jid(QStringLiteral("bob")), QStringLiteral("ping?"));
    QVERIFY(m_carol.waitForMessage(jid(QStringLiteral("bob")), QStringLiteral("pong!")));
    QCOMPARE(m_carol.messagesFrom(jid(QStringLiteral("bob"))).size(), 1);
    if (m_store == Store::Own)
        return;
    const QDBusMessage handled =
        busCall(pongbotClient, QStringLiteral("/org/freedesktop/Telepathy/Client/HalvoroPongbot"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                {QStringLiteral("org.freedesktop.Telepathy.Client.Handler"),
                 QStringLiteral("HandledChannels")});
    QCOMPARE(handled.type(), QDBusMessage::ReplyMessage);
    const QDBusArgument list =
        handled.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    const QList<QDBusObjectPath> paths = qdbus_cast<QList<QDBusObjectPath>>(list);
    QCOMPARE(paths.size(), 1);
    QVERIFY2(paths.first().path().contains(QLatin1String("/bob_40localhost/")),
             qPrintable(paths.first().path()));
    // alice's chat is logged when Mission Control closes it; by then a bot that took it would
    // have answered.
    QVERIFY(QTest::qWaitFor([&] { return entries() > before; }, 20000));
    const QDBusReply<Halvoro::LogEntry> closed = logProxy()->getEntry(before);
    QVERIFY(closed.isValid());
    QVERIFY(closed.value().incoming);
    QCOMPARE(closed.value().contacts, QStringList{jid(QStringLiteral("carol"))});
    QVERIFY(m_carol.messagesFrom(jid(QStringLiteral("alice"))).isEmpty());
}

void TestXmpp::presence_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("show"); // as the peer sees it
    QTest::newRow("away") << 3 << QStringLiteral("back at 5") << QStringLiteral("away");
    QTest::newRow("extended away") << 4 << QStringLiteral("on holiday") << QStringLiteral("xa");
    QTest::newRow("busy") << 6 << QStringLiteral("in a meeting") << QStringLiteral("dnd");
    QTest::newRow("available, a message")
        << 2 << QStringLiteral("hello \u00e9t\u00e9 \u263a") << QString();
    QTest::newRow("available") << 2 << QString() << QString();
}

void TestXmpp::presence()
{
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(QString, show);
    QVERIFY(m_alice != 0);
    const ToolResult changed = statusChange(m_alice, level, message);
    QVERIFY2(changed.exitStatus == 0, changed.standardError.constData());
    QCOMPARE(changed.standardError, QByteArray());
    const std::optional<XmppClient::Presence> seen =
        m_carol.presenceOf(jid(QStringLiteral("alice")));
    QVERIFY2(m_carol.waitForPresence(jid(QStringLiteral("alice")), show, message),
             seen ? qPrintable(seen->show + QLatin1Char(' ') + seen->status) : "no presence");
}

// haze's jabber has no status for invisible: the daemon says it failed, and the peer still sees
// the presence of before.
void TestXmpp::refusedPresence()
{
    QVERIFY(m_alice != 0);
    QVERIFY(statusChange(m_alice, 3, QStringLiteral("before")).exitStatus == 0);
    QVERIFY(m_carol.waitForPresence(jid(QStringLiteral("alice")), QStringLiteral("away"),
                                    QStringLiteral("before")));
    const qsizetype before = m_carol.presencesFrom(jid(QStringLiteral("alice"))).size();
    const ToolResult refused = statusChange(m_alice, 5, QStringLiteral("hidden"));
    QCOMPARE(refused.exitStatus, 12);
    QVERIFY2(refused.standardError.contains("Failed to set presence: Returned code was -4"),
             refused.standardError.constData());
    // Still online, with the presence of before: Mission Control shows a status of its choice for
    // a moment (haze's XMPP "busy" for "hidden"), which is put back before the answer's next
    // change.
    QVERIFY(statusChange(m_alice, 4, QStringLiteral("after")).exitStatus == 0);
    QVERIFY(m_carol.waitForPresence(jid(QStringLiteral("alice")), QStringLiteral("xa"),
                                    QStringLiteral("after")));
    const QList<XmppClient::Presence> since =
        m_carol.presencesFrom(jid(QStringLiteral("alice"))).mid(before);
    if (m_store == Store::Own)
        QCOMPARE(since.size(), 1);
    QVERIFY(since.size() == 1
            || (since.at(since.size() - 2).show == QLatin1String("away")
                && since.at(since.size() - 2).status == QLatin1String("before")));
}

// A server whose certificate no authority signed is trusted once it is pinned where libpurple
// looks, under the name of the host dialled, in the folder haze made at its start.
void TestXmpp::pinnedCertificate()
{
    const uint grace = addAccount(
        QStringLiteral("grace"), m_peers->tls,
        {QStringLiteral("password=s:") + password, QStringLiteral("require-encryption=s:true")});
    QVERIFY(grace != 0);
    // haze runs (alice is online); each start of it made a haze-XXXXXX folder of its own.
    const QDir tmp(QFileInfo(m_peers->haze.home()).path() + QStringLiteral("/tmp"));
    const QStringList folders = tmp.entryList({QStringLiteral("haze-*")}, QDir::Dirs);
    QVERIFY(!folders.isEmpty());
    for (const QString &folder : folders)
        QVERIFY(writeTestFile(tmp.filePath(folder) + "/certificates/x509/tls_peers/127.0.0.1",
                              m_peers->tls.certificate()));
    const ToolResult online = statusChange(grace, 2);
    QVERIFY2(online.exitStatus == 0, online.standardError.constData());
    QCOMPARE(hazeConnectionsOf(QStringLiteral("grace")).size(), 1);
    QCOMPARE(statusChange(grace, 1).exitStatus, 0);
}

// Offline closes the chats; each is one entry with the bare Jabber ID of the peer.
void TestXmpp::logged()
{
    QVERIFY(m_alice != 0 && m_bob != 0);
    for (uint handle : {m_alice, m_bob})
        QCOMPARE(statusChange(handle, 1).exitStatus, 0);
    QVERIFY(m_carol.waitForPresence(jid(QStringLiteral("alice")), {}, {}, false));
    // alice's chat to carol, carol's to bob, and on the desktop carol's to alice.
    const uint expected = m_store == Store::Own ? 2 : 3;
    QVERIFY2(QTest::qWaitFor([&] { return entries() >= m_entriesBefore + expected; }, 20000),
             qPrintable(QString::number(entries() - m_entriesBefore)));
    const uint after = uint(QDateTime::currentSecsSinceEpoch());
    QCOMPARE(entries(), m_entriesBefore + expected);
    QList<Halvoro::LogEntry> logged;
    for (uint i = m_entriesBefore; i < m_entriesBefore + expected; ++i) {
        const QDBusReply<Halvoro::LogEntry> reply = logProxy()->getEntry(i);
        QVERIFY2(reply.isValid(), qPrintable(reply.error().message()));
        logged << reply.value();
    }
    int incoming = 0;
    for (const Halvoro::LogEntry &entry : std::as_const(logged)) {
        QCOMPARE(entry.protocol, QStringLiteral("jabber"));
        QCOMPARE(entry.contacts, QStringList{jid(QStringLiteral("carol"))});
        QVERIFY(m_startTime <= entry.startTime && entry.startTime <= entry.endTime);
        QVERIFY(entry.endTime <= after);
        // A one-to-one chat has no members to wait for: never connected.
        QCOMPARE(entry.connectTime, 0u);
        incoming += entry.incoming ? 1 : 0;
    }
    // alice's textdial chat is the only one opened from here.
    QCOMPARE(incoming, int(expected) - 1);
    // channellog shows the chats as in and out, none as missed.
    QProcess channellog;
    channellog.setProcessEnvironment(toolEnvironment(Bus::Private));
    channellog.start(programPath(QStringLiteral("channellog")),
                     {QStringLiteral("--last=%1").arg(expected), QStringLiteral("--format=csv")});
    QVERIFY(channellog.waitForFinished(30000));
    const QByteArray csv = channellog.readAllStandardOutput();
    QCOMPARE(csv.count(",jabber,incoming,false,carol@localhost\r\n"), qsizetype(incoming));
    QCOMPARE(csv.count(",jabber,outgoing,false,carol@localhost\r\n"), qsizetype(1));
}

// A wrong password, no password and a certificate nobody pinned: each ends statuschange with an
// error within the daemon's bound and leaves the account offline. The three run at once.
void TestXmpp::failuresEndOffline()
{
    const QStringList plain = {QStringLiteral("require-encryption=s:false"),
                               QStringLiteral("auth-plain-in-clear=s:true")};
    struct Case
    {
        QString user;
        uint handle;
        std::unique_ptr<QProcess> change;
        QByteArray seen;
    };
    Case cases[] = {
        {QStringLiteral("dave"),
         addAccount(QStringLiteral("dave"), m_peers->plain,
                    plain + QStringList{QStringLiteral("password=s:wrong")}),
         {},
         {}},
        {QStringLiteral("erin"), addAccount(QStringLiteral("erin"), m_peers->plain, plain), {}, {}},
        {QStringLiteral("frank"),
         // Dialled as "localhost": the certificate pinned for 127.0.0.1 is not for this name.
         addAccount(QStringLiteral("frank"), m_peers->tls,
                    {QStringLiteral("password=s:") + password,
                     QStringLiteral("require-encryption=s:true"),
                     QStringLiteral("server=s:localhost")}),
         {},
         {}},
    };
    for (Case &failing : cases) {
        QVERIFY(failing.handle != 0);
        failing.change = startProgram(QStringLiteral("statuschange"),
                                      {QString::number(failing.handle), QStringLiteral("2")});
    }
    for (Case &failing : cases) {
        // The daemon's bound is 20 seconds; the tool's own call would wait 25.
        const ToolResult result = waitForEnd(*failing.change, failing.seen, 40000);
        QVERIFY2(result.exitedNormally, qPrintable(failing.user));
        QCOMPARE(result.exitStatus, 12);
        QVERIFY2(result.standardError.contains("Failed to set presence: Returned code was -3"),
                 result.standardError.constData());
    }
    for (Case &failing : cases) {
        QTRY_COMPARE_WITH_TIMEOUT(hazeConnectionsOf(failing.user), QStringList(), 15000);
        if (m_store == Store::MissionControl) {
            QTRY_COMPARE_WITH_TIMEOUT(
                MissionControl::accountProperty(mcPath(failing.user), "ConnectionStatus").toUInt(),
                2u, 15000);
        }
    }
}

int main(int argc, char **argv)
{
    DesktopHome home;
    if (!home.isValid())
        return 1;
    QCoreApplication app(argc, argv);
    TestBus bus;
    if (!bus.start())
        return 1;
    int failed = 0;
    {
        Peers peers;
        {
            TestXmpp own(TestXmpp::Store::Own, &peers, bus.serviceDir());
            failed += QTest::qExec(&own, argc, argv);
        }
        {
            TestXmpp desktop(TestXmpp::Store::MissionControl, &peers, bus.serviceDir());
            failed += QTest::qExec(&desktop, argc, argv);
        }
    }
    return failed;
}

#include "tst_xmpp.moc"
