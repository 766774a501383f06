// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod finding connection managers that have no .manager file on the bus: the fake manager
// (which answers only the old ListProtocols and GetParameters), a peer that never answers, and the
// real telepathy-haze, serving IRC next to telepathy-idle against a private ngircd.
#include "accountmanagerproxy.h"
#include "faketelepathy.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "hazepeer.h"
#include "ircclient.h"
#include "ircserver.h"
#include "protocolmanagerproxy.h"
#include "recordinghandler.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <functional>
#include <optional>

namespace {
const QString managerPrefix = QStringLiteral("org.freedesktop.Telepathy.ConnectionManager.");

// A peer on a bus connection of its own that owns
// org.freedesktop.Telepathy.ConnectionManager.<name> and answers each call as `answer` says: with
// no value, never. It answers from the test's thread, so the test waits for the daemon's answers
// with its event loop running.
class PeerManager : public QDBusVirtualObject
{
public:
    using Answer = std::function<std::optional<QVariantList>(const QDBusMessage &)>;
    PeerManager(const QString &name, Answer answer)
        : m_name(name)
        , m_answer(std::move(answer))
    {}
    ~PeerManager() override { QDBusConnection::disconnectFromBus(m_name); }

    bool start()
    {
        QDBusConnection peer = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name);
        return peer.registerVirtualObject("/org/freedesktop/Telepathy/ConnectionManager/" + m_name,
                                          this, QDBusConnection::SubPath)
               && peer.registerService(managerPrefix + m_name);
    }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return true;
        received << message.member();
        if (const std::optional<QVariantList> reply = m_answer(message))
            connection.send(message.createReply(*reply));
        return true;
    }
    QStringList received;

private:
    QString m_name;
    Answer m_answer;
};
} // namespace

class TestBusManagers : public QObject
{
    Q_OBJECT
public:
    explicit TestBusManagers(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void fakeManagerFound();
    void parametersFollowTheRules_data();
    void parametersFollowTheRules();
    void managerEndingAskedAgain();
    void newManagerSeen();
    void silentManagerPassedOver();
    void oddAnswersPassedOver();
    void filedManagerIsTheDefault();
    void hazeNextToIdle();
    void hazeServesIrc();

private:
    bool writeFile(const QString &path, const QByteArray &content);
    bool startDaemon();
    ToolResult stopDaemon();
    // The calls the daemon made to the fake manager `cm`.
    QStringList askedOf(const QString &cm) const;
    bool useHaze(); // false: skip, the reason in m_hazeProblem
    DeNorvacetHalvoroProtocolManagerInterface protocols() const
    {
        return {Halvoro::daemonService, Halvoro::protocolManagerPath,
                QDBusConnection::sessionBus()};
    }
    DeNorvacetHalvoroAccountManagerInterface accounts() const
    {
        return {Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus()};
    }

    QString m_serviceDir;
    std::unique_ptr<FakeTelepathy> m_fake;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<QProcess> m_daemon;
    QByteArray m_seen;
    HazePeer m_haze;
    QString m_hazeProblem;
    RecordingHandler m_logger{RecordingHandler::Decline}; // where the logger is offered channels
};

void TestBusManagers::initTestCase()
{
    Halvoro::registerTypes();
    m_hazeProblem = HazePeer::missing();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.registerObject(QStringLiteral("/ChannelHandler"), &m_logger,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(Halvoro::logService));
}

void TestBusManagers::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_fake = std::make_unique<FakeTelepathy>();
    m_logger.clear();
}

void TestBusManagers::cleanup()
{
    const bool running = bool(m_daemon);
    const ToolResult result = stopDaemon();
    if (QTest::currentTestFailed())
        qWarning("halvorod wrote:\n%s", result.standardError.constData());
    else if (running)
        QVERIFY2(result.exitedNormally && result.exitStatus == 0, result.standardError.constData());
    m_haze.uninstall();
    m_fake.reset();
}

bool TestBusManagers::writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
           && file.write(content) == content.size();
}

bool TestBusManagers::startDaemon()
{
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.insert(QStringLiteral("HOME"), m_root->filePath("home"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_root->filePath("home/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root->filePath("home/.config"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), m_root->filePath("system"));
    m_seen.clear();
    m_daemon = startProgram(QStringLiteral("halvorod"), {}, environment);
    return waitForError(*m_daemon, m_seen, "halvorod ready");
}

ToolResult TestBusManagers::stopDaemon()
{
    if (!m_daemon)
        return {};
    const ToolResult result = endProgram(*m_daemon, SIGTERM, m_seen);
    m_daemon.reset();
    return result;
}

QStringList TestBusManagers::askedOf(const QString &cm) const
{
    QStringList members;
    const QString path = QStringLiteral("/org/freedesktop/Telepathy/ConnectionManager/") + cm;
    for (const FakeCall &call : m_fake->calls())
        if (call.path == path)
            members << call.member;
    return members;
}

bool TestBusManagers::useHaze()
{
    if (!m_hazeProblem.isEmpty())
        return false;
    QString why;
    if (!m_haze.install(m_serviceDir, &why)) {
        m_hazeProblem = why;
        return false;
    }
    return true;
}

void TestBusManagers::fakeManagerFound()
{
    QList<FakeParameter> jabber = {{"account", 1, "s", {}}};
    m_fake->addManager(
        "fake",
        {{"irc", FakeTelepathy::ircParameters()}, {"jabber", jabber}, {"Bad:Name", jabber}});
    // A file of the same name wins over what the manager itself says.
    m_fake->addManager("filed", {{"irc", FakeTelepathy::ircParameters()}});
    QVERIFY(writeFile(m_root->filePath("system/telepathy/managers/filed.manager"),
                      "[Protocol local-xmpp]\nparam-first-name=s required\n"));
    // So does a file that names the manager's bus name, as rakia.manager names sofiasip.
    m_fake->addManager("sofiasip", {{"sip", {{"account", 1, "s", {}}}}});
    QVERIFY(writeFile(m_root->filePath("system/telepathy/managers/rakia.manager"),
                      "[ConnectionManager]\n"
                      "BusName=org.freedesktop.Telepathy.ConnectionManager.sofiasip\n"
                      "ObjectPath=/org/freedesktop/Telepathy/ConnectionManager/sofiasip\n"
                      "[Protocol sip]\nparam-account=s required\n"));
    QVERIFY(startDaemon());

    QCOMPARE(protocols().allConnectionManagers().value(), QStringList({"fake", "filed", "rakia"}));
    QCOMPARE(protocols().supportedProtocols().value(),
             QStringList({"irc", "jabber", "local-xmpp", "sip"}));
    QCOMPARE(protocols().connectionManagersForProtocol("irc").value(), QStringList{"fake"});
    QCOMPARE(protocols().defaultConnectionManagerForProtocol("jabber").value(),
             QStringLiteral("fake"));
    QCOMPARE(protocols().setDefaultConnectionManagerForProtocol("irc", "fake").value(), true);
    // Asked once, through the old methods since the fake has no Protocols property; the manager
    // that has a file not at all.
    QCOMPARE(askedOf("fake"),
             QStringList({"Get", "ListProtocols", "GetParameters", "GetParameters"}));
    QCOMPARE(askedOf("filed"), QStringList());
    QCOMPARE(askedOf("sofiasip"), QStringList());
}

void TestBusManagers::parametersFollowTheRules_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<bool>("accepted");
    const QVariantMap irc{
        {"protocol", "irc"}, {"manager", "fake"}, {"account", "anna"}, {"server", "127.0.0.1"}};
    auto with = [irc](const QString &key, const QVariant &value) {
        QVariantMap settings = irc;
        settings.insert(key, value);
        return settings;
    };
    QTest::newRow("all required") << irc << true;
    QTest::newRow("typed from text") << with("port", "6697") << true;
    QTest::newRow("required missing")
        << QVariantMap{{"protocol", "irc"}, {"account", "anna"}} << false;
    QTest::newRow("not a parameter") << with("colour", "red") << false;
    QTest::newRow("out of range for q") << with("port", "70000") << false;
    QTest::newRow("not a boolean") << with("use-ssl", "maybe") << false;
}

void TestBusManagers::parametersFollowTheRules()
{
    QFETCH(QVariantMap, settings);
    QFETCH(bool, accepted);
    m_fake->addManager("fake", {{"irc", FakeTelepathy::ircParameters()
                                            + QList<FakeParameter>{{"token", 8, "s", {}}}}});
    QVERIFY(startDaemon());
    const QDBusReply<uint> handle = accounts().addAccount(settings);
    QVERIFY2(handle.isValid(), qPrintable(handle.error().message()));
    QCOMPARE(handle.value() != 0, accepted);
    if (!accepted)
        return;
    // A secret the manager declares is never shown; the account connects through the manager,
    // with each value of the type it declares.
    QVERIFY(QDBusReply<uint>(accounts().addAccount({{"protocol", "irc"},
                                                    {"account", "bert"},
                                                    {"server", "127.0.0.1"},
                                                    {"token", "t0ps3cret"}}))
                .value()
            != 0);
    QCOMPARE(accounts().queryAccount(int(handle.value()) + 1).value().value("token").toString(),
             QStringLiteral("********"));
    m_fake->clearRecords();
    QVERIFY(accounts().statusChange(handle.value(), 2).value() >= 0);
    QCOMPARE(m_fake->requestedConnections().size(), 1);
}

// A manager that ends as the request reaches it leaves the bus without answering, as haze does a
// few seconds after its last connection: the daemon asks once more, and only once.
void TestBusManagers::managerEndingAskedAgain()
{
    m_fake->addManager("fake", {{"irc", FakeTelepathy::ircParameters()}});
    QVERIFY(startDaemon());
    const QDBusReply<uint> handle = accounts().addAccount(
        {{"protocol", "irc"}, {"manager", "fake"}, {"account", "anna"}, {"server", "127.0.0.1"}});
    QVERIFY2(handle.isValid() && handle.value() != 0, qPrintable(handle.error().message()));
    const QString noReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
    const QString disconnected =
        QStringLiteral("Message recipient disconnected from message bus without replying");
    m_fake->clearRecords();
    m_fake->failNext(QStringLiteral("RequestConnection"), noReply, disconnected);
    QVERIFY(accounts().statusChange(handle.value(), 2).value() >= 0);
    QCOMPARE(askedOf("fake").count("RequestConnection"), 2);
    QCOMPARE(m_fake->requestedConnections().size(), 1);

    // Twice in a row is a manager that does not work: the account stays offline.
    QCOMPARE(accounts().statusChange(handle.value(), 1).value(), 0);
    m_fake->clearRecords();
    const qsizetype made = m_fake->requestedConnections().size();
    m_fake->failNext(QStringLiteral("RequestConnection"), noReply, disconnected);
    m_fake->failNext(QStringLiteral("RequestConnection"), noReply, disconnected);
    QCOMPARE(accounts().statusChange(handle.value(), 2).value(), -3);
    QCOMPARE(askedOf("fake").count("RequestConnection"), 2);
    QCOMPARE(m_fake->requestedConnections().size(), made);
}

void TestBusManagers::newManagerSeen()
{
    QVERIFY(startDaemon());
    QCOMPARE(protocols().allConnectionManagers().value(), QStringList());
    // The bus tells the daemon of the new name before it passes on the next call.
    m_fake->addManager("later", {{"irc", FakeTelepathy::ircParameters()}});
    QCOMPARE(protocols().connectionManagersForProtocol("irc").value(), QStringList{"later"});
    QCOMPARE(askedOf("later").count("ListProtocols"), 1);
    protocols().supportedProtocols().waitForFinished();
    QCOMPARE(askedOf("later").count("ListProtocols"), 1);
    // Gone from the bus, and not activatable: gone from the lists; back, and asked again.
    m_fake->removeManager("later");
    QCOMPARE(protocols().allConnectionManagers().value(), QStringList());
    m_fake->addManager("later", {{"jabber", {{"account", 1, "s", {}}}}});
    QCOMPARE(protocols().supportedProtocols().value(), QStringList{"jabber"});
    QCOMPARE(askedOf("later").count("ListProtocols"), 2);
}

void TestBusManagers::silentManagerPassedOver()
{
    m_fake->addManager("fake", {{"irc", FakeTelepathy::ircParameters()}});
    PeerManager silent("silent", [](const QDBusMessage &) { return std::nullopt; });
    QVERIFY(silent.start());
    QVERIFY(startDaemon());

    // The protocol call waits for the silent manager; the daemon answers others meanwhile.
    QDBusPendingReply<QStringList> managers = protocols().allConnectionManagers();
    QVERIFY(QDBusReply<QList<uint>>(accounts().listAccounts()).isValid());
    QVERIFY(!managers.isFinished());
    QTRY_VERIFY_WITH_TIMEOUT(managers.isFinished(), 15000);
    QVERIFY2(managers.isValid(), qPrintable(managers.error().message()));
    QCOMPARE(managers.value(), QStringList{"fake"});
    QVERIFY(waitForError(*m_daemon, m_seen,
                         "Passing over connection manager \"silent\" : \"it did not answer"));
    // Passed over once: not asked again at the next calls.
    QCOMPARE(protocols().connectionManagersForProtocol("irc").value(), QStringList{"fake"});
    QCOMPARE(silent.received, QStringList{"Get"});
}

// Answers of the wrong types, and names that cannot be protocols, are passed over.
void TestBusManagers::oddAnswersPassedOver()
{
    PeerManager odd("odd", [](const QDBusMessage &call) -> std::optional<QVariantList> {
        if (call.member() == "Get") // Protocols, as a list of names
            return QVariantList{QVariant::fromValue(QDBusVariant(QStringList{"irc"}))};
        if (call.member() == "ListProtocols")
            return QVariantList{QStringList{"chat", "Bad Name", "x:y"}};
        return QVariantList{QStringLiteral("parameters?")};
    });
    QVERIFY(odd.start());
    QVERIFY(startDaemon());
    QDBusPendingReply<QStringList> supported = protocols().supportedProtocols();
    QTRY_VERIFY_WITH_TIMEOUT(supported.isFinished(), 15000);
    QCOMPARE(supported.value(), QStringList{"chat"});
    QCOMPARE(odd.received, QStringList({"Get", "ListProtocols", "GetParameters"}));
    // A protocol without parameters takes no settings but the daemon's own.
    QVERIFY(QDBusReply<uint>(accounts().addAccount({{"protocol", "chat"}})).value() != 0);
    QCOMPARE(
        QDBusReply<uint>(accounts().addAccount({{"protocol", "chat"}, {"account", "a"}})).value(),
        0u);
}

// Without a choice of the user's, a manager with a .manager file is the default before one found
// only on the bus, whatever their names; a choice wins over both.
void TestBusManagers::filedManagerIsTheDefault()
{
    m_fake->addManager("aaa", {{"irc", FakeTelepathy::ircParameters()}});
    QVERIFY(writeFile(m_root->filePath("system/telepathy/managers/zzz.manager"),
                      "[Protocol irc]\nparam-account=s required\n"));
    QVERIFY(writeFile(m_root->filePath("system/telepathy/managers/zyx.manager"),
                      "[Protocol irc]\nparam-account=s required\n"));
    QVERIFY(startDaemon());
    QCOMPARE(protocols().connectionManagersForProtocol("irc").value(),
             QStringList({"aaa", "zyx", "zzz"}));
    QCOMPARE(protocols().defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("zyx"));

    QCOMPARE(protocols().setDefaultConnectionManagerForProtocol("irc", "aaa").value(), true);
    QCOMPARE(protocols().defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("aaa"));
    QCOMPARE(stopDaemon().exitStatus, 0);
    QVERIFY(startDaemon());
    QCOMPARE(protocols().defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("aaa"));
}

// haze has no .manager file: it is found among the activatable names, also when its activation
// file arrives while the daemon runs, and serves irc next to idle. As the fallback it is nobody's
// default unless chosen: idle stays irc's, rakia (a file naming the bus name sofiasip) sip's.
void TestBusManagers::hazeNextToIdle()
{
    QVERIFY(writeFile(m_root->filePath("system/telepathy/managers/idle.manager"),
                      "[Protocol irc]\nparam-account=s required\nparam-server=s required\n"));
    QVERIFY(writeFile(m_root->filePath("system/telepathy/managers/rakia.manager"),
                      "[ConnectionManager]\n"
                      "BusName=org.freedesktop.Telepathy.ConnectionManager.sofiasip\n"
                      "ObjectPath=/org/freedesktop/Telepathy/ConnectionManager/sofiasip\n"
                      "[Protocol sip]\nparam-account=s required\n"));
    QVERIFY(startDaemon());
    QCOMPARE(runTool("backendsof", {"irc"}).standardError, QByteArray("\"idle\" \n"));
    if (!useHaze())
        QSKIP(qPrintable(m_hazeProblem));
    QTRY_COMPARE_WITH_TIMEOUT(runTool("backendsof", {"irc"}).standardError,
                              QByteArray("\"haze\" \n\"idle\" \n"), 15000);
    QCOMPARE(runTool("backendsof", {"sip"}).standardError, QByteArray("\"haze\" \n\"rakia\" \n"));
    QVERIFY(runTool("protocollist", {}).standardError.contains("\"jabber\""));
    QCOMPARE(runTool("preferredbackend", {"irc"}).standardError, QByteArray("\"idle\" \n"));
    QCOMPARE(runTool("preferredbackend", {"sip"}).standardError, QByteArray("\"rakia\" \n"));
    // Only haze serves jabber here: the fallback is still a default.
    QCOMPARE(runTool("preferredbackend", {"jabber"}).standardError, QByteArray("\"haze\" \n"));
    const ToolResult preferred = runTool("preferbackend", {"irc", "haze"});
    QCOMPARE(preferred.standardError, QByteArray("true \n"));
    QCOMPARE(runTool("preferredbackend", {"irc"}).standardError, QByteArray("\"haze\" \n"));
}

// An IRC account through haze comes online against ngircd; textdial reaches the IRC client, and
// pongbot answers through haze. The contact lists haze opens at every connect are offered to
// nobody: the logger has the two chats only.
void TestBusManagers::hazeServesIrc()
{
    if (!useHaze())
        QSKIP(qPrintable(m_hazeProblem));
    IrcServer irc;
    HALVORO_START_IRC(irc);
    QVERIFY(writeFile(m_root->filePath("home/.config/halvoro/contacts"), "7 irc carol\n"));
    QVERIFY(startDaemon());
    std::unique_ptr<QProcess> pongbot = startProgram("pongbot");
    QVERIFY(QTest::qWaitFor(
        [] {
            return QDBusConnection::sessionBus()
                .interface()
                ->isServiceRegistered("de.norvacet.pongbot")
                .value();
        },
        15000));

    const QStringList common = {"protocol=s:irc", "manager=s:haze", "server=s:127.0.0.1",
                                QStringLiteral("port=i:%1").arg(irc.port())};
    const uint alice = handleFrom(runTool("profileadd", QStringList{"account=s:alice"} + common));
    const uint bob = handleFrom(runTool("profileadd", QStringList{"account=s:bob"} + common));
    QVERIFY(alice != 0 && bob != 0);
    for (uint handle : {alice, bob}) {
        const ToolResult online = runTool("statuschange", {QString::number(handle), "2"});
        QVERIFY2(online.exitStatus == 0, online.standardError.constData());
    }
    IrcClient carol;
    QVERIFY(carol.logIn(irc.port(), "carol"));
    carol.send("ISON alice bob");
    QVERIFY(carol.waitFor(" 303 carol :"));
    QVERIFY(carol.lines().join().contains(":alice bob"));

    std::unique_ptr<QProcess> dial = startProgram("textdial", {QString::number(alice), "7"});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QVERIFY(carol.waitFor("ping from Halvoro!"));
    QCOMPARE(carol.messagesFrom("alice"), QByteArrayList{"ping from Halvoro!"});
    endProgram(*dial, SIGTERM, dialed);

    carol.send("PRIVMSG bob :ping?");
    QVERIFY(carol.waitFor("pong!"));
    QCOMPARE(carol.messagesFrom("bob"), QByteArrayList{"pong!"});
    endProgram(*pongbot, SIGTERM);
    for (uint handle : {alice, bob})
        QCOMPARE(runTool("statuschange", {QString::number(handle), "1"}).exitStatus, 0);
    // The offers come in the order the channels appeared, the contact lists' before the chats'.
    QTRY_VERIFY(m_logger.offers().size() >= 2);
    QCOMPARE(m_logger.offers().size(), 2);
    QCOMPARE(m_logger.offers().at(0).incoming, false);
    QCOMPARE(m_logger.offers().at(1).incoming, true);

    // haze wrote into folders of its own (its TMPDIR's haze-XXXXXX, GStreamer's cache), which go
    // with it.
    const QString hazeRoot = QFileInfo(m_haze.home()).path();
    QDirIterator written(hazeRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
    QStringList entries;
    while (written.hasNext())
        entries << written.next().mid(hazeRoot.size());
    QVERIFY2(entries.join(' ').contains("/tmp/haze-"), qPrintable(entries.join(' ')));
    m_haze.uninstall();
    QVERIFY(!QFileInfo::exists(hazeRoot));
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(HazePeer::busName()));
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestBusManagers)

#include "tst_busmanagers.moc"
