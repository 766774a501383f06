// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger and pongbot on a Telepathy desktop: the real Mission Control on the test's bus, with
// IRC accounts through telepathy-idle and a private ngircd, starts both from their .client and
// activation files; the logger records every chat it observes, pongbot answers the chats of the
// accounts it is given and refuses the others.
#include "abstractclient.h"
#include "callchannel.h"
#include "channel.h"
#include "clientregistrar.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircclient.h"
#include "ircserver.h"
#include "loggerrun.h"
#include "missioncontrol.h"
#include "sippeer.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QTest>

#include <csignal>

namespace {
// The part after "Client." equals the base name of the .client file that initTestCase installs,
// here HalvoroLogger. The same string names the activation file and is what owned() and ownerPid()
// look up, so all of these have to change together.
const QString loggerClient = QStringLiteral("org.freedesktop.Telepathy.Client.HalvoroLogger");
const QString pongbotClient = QStringLiteral("org.freedesktop.Telepathy.Client.HalvoroPongbot");
const QString textType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text");
// Used twice, and both uses must agree: registerClient() takes it to put the handler on the bus,
// and request() turns it into the full bus name that CreateChannel gets as its preferred handler.
const QString chatHandlerName = QStringLiteral("TestChat");

// The user's chat program: takes the channels it asked for and closes them when told.
class ChatHandler : public QtTapioca::AbstractHandler
{
public:
    // An empty filter matches no channel, so Mission Control gives this handler only the channels
    // whose request names it. Without that, the chats carol opens would land here too, and the
    // tests that need an unhandled chat would prove nothing.
    QList<QVariantMap> handlerFilter() const override { return {}; }
    bool bypassApproval() const override { return true; }
    bool acceptChannels(const QtTapioca::DispatchDetails &) override { return true; }
    // The channel is stored before it may be destroyed, so a test can wait for the list to fill
    // and then act on its first element. With closeAtOnce set, the chat ends while it is still
    // being handed over.
    void handleChannels(const QtTapioca::DispatchDetails &, QtTapioca::Connection *,
                        const QList<QtTapioca::Channel *> &list) override
    {
        for (QtTapioca::Channel *channel : list) {
            channels.append(channel);
            if (closeAtOnce)
                destroy(channel->serviceName(), channel->objectPath());
        }
    }
    // Destroy is used and not Close, because in Telepathy a text channel closed with
    // unacknowledged messages may come back. Chats nobody handled, like the one in incomingChat,
    // still hold such a message. It is static and takes plain names, so channels that never
    // reached the handler can be ended as well.
    static void destroy(const QString &service, const QString &path)
    {
        busCall(service, path,
                QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Destroyable"),
                QStringLiteral("Destroy"));
    }
    // Guarded pointers, since a channel object can be deleted while a test still looks at it; they
    // then read as null. The tests clear the list before a request, so first() is the channel of
    // that request and not one left from an earlier test.
    QList<QPointer<QtTapioca::Channel>> channels;
    bool closeAtOnce = false;
};

QString fileOf(const QString &source)
{
    return QStringLiteral(HALVORO_SOURCE_DIR "/dist/") + source;
}

// QFile::copy does not overwrite, so an old target is removed first. The result of remove() is
// ignored because the target usually does not exist yet; a source that is missing still shows up
// as a false return.
bool copy(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    QFile::remove(to);
    return QFile::copy(from, to);
}

// Replaces the whole content of an existing file. Comparing the written size with the content's
// size makes a partial write count as a failure.
bool writeTestFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(content) == content.size();
}

// The text channels a connection announces and closes, heard from its own signals, from before
// anything is sent to its account on: a channel that Mission Control closes as soon as no handler
// takes it is seen all the same.
class ChannelWatch : public QObject
{
    Q_OBJECT
public:
    // Listens to the connection of the account at `connectionPath`; true once the bus routes its
    // signals here.
    bool follow(const QString &connectionPath)
    {
        const QString service = connectionPath.mid(1).replace(QLatin1Char('/'), QLatin1Char('.'));
        const QString requests =
            QStringLiteral("org.freedesktop.Telepathy.Connection.Interface.Requests");
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.connect(service, connectionPath, requests, QStringLiteral("NewChannels"), this,
                         SLOT(newChannels(QDBusMessage)))
            || !bus.connect(service, connectionPath, requests, QStringLiteral("ChannelClosed"),
                            this, SLOT(channelClosed(QDBusMessage))))
            return false;
        // A call to the bus after the subscriptions: they are in force once it has answered.
        return bus.interface()->isServiceRegistered(service).value();
    }
    // The first channel announced with `target`, or empty.
    QString channelTo(const QString &target) const { return m_opened.value(target); }
    bool isClosed(const QString &path) const { return m_closed.contains(path); }

private Q_SLOTS:
    void newChannels(const QDBusMessage &message)
    {
        const QList<QtTapioca::ChannelDetails> channels =
            qdbus_cast<QList<QtTapioca::ChannelDetails>>(message.arguments().value(0));
        for (const QtTapioca::ChannelDetails &channel : channels)
            if (!m_opened.contains(channel.targetId()))
                m_opened.insert(channel.targetId(), channel.objectPath);
    }
    void channelClosed(const QDBusMessage &message)
    {
        m_closed.append(message.arguments().value(0).value<QDBusObjectPath>().path());
    }

private:
    QHash<QString, QString> m_opened; // target id: channel path
    QStringList m_closed;
};

// Returns 0 when the name has no owner. Callers must test for that before they pass the result to
// kill(), where a pid of 0 means the whole process group of the caller, this test included.
uint ownerPid(const QString &name)
{
    const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(name);
    return pid.isValid() ? pid.value() : 0;
}

// Only asks the bus whether the name has an owner. Unlike a method call to the name, the question
// does not make the bus start the program, so a test can watch for the moment Mission Control does
// it.
bool owned(const QString &name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}
} // namespace

class TestDesktopClients : public QObject
{
    Q_OBJECT
public:
    explicit TestDesktopClients(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void incomingChat();
    void outgoingChat();
    void room();
    void closedAtOnce();
    void pongbotAnswers();
    void pongbotRefusesOthers();
    void restartedByActivation();
    void callAnswered();
    void callRefused();

private:
    QString addAccount(const QString &nick);
    // Waits for the log to hold more than `count` entries and returns the one at `count`.
    QVariantList entryAfter(uint count);
    uint entries();
    // The channel dispatcher's CreateChannel and Proceed, for the test's chat handler.
    bool request(const QString &account, const QVariantMap &properties);
    QString connectionOf(const QString &account);
    // Starts the SIP peer and brings a SIP account through telepathy-rakia online, once.
    void startSip();

    // Folder for D-Bus activation files, handed in by the test's main; initTestCase writes the
    // files for rakia, the logger and pongbot into it.
    QString m_serviceDir;
    IrcServer m_irc;
    MissionControl m_mc;
    IrcClient m_carol;
    // Object paths of the two IRC accounts. Only alice's is ever written to pongbot's accounts
    // file; bob's is the account the bot has to leave alone.
    QString m_alice;
    QString m_bob;
    ChatHandler m_chat;
    SipPeer m_peer;
    // Path of the SIP account, set as the last step of startSip(). While it is empty, startSip()
    // still has its work to do and cleanupTestCase() has no SIP account to take offline.
    QString m_sip;
    // Declared after m_chat, so it is destroyed before the handler it was given a pointer to.
    // cleanupTestCase() already lets go of it earlier.
    std::unique_ptr<QtTapioca::ClientRegistrar> m_registrar;
};

void TestDesktopClients::initTestCase()
{
    // QtDBus has to know the log entry type before a reply can be read as Halvoro::LogEntry, so
    // this precedes all calls to the logger.
    Halvoro::registerTypes();
    HALVORO_START_IRC(m_irc);
    QVERIFY(IrcServer::installIdle(qEnvironmentVariable("XDG_DATA_DIRS"), m_serviceDir));
    // Installed as a user installs them: Mission Control reads them when it starts.
    const QString clients =
        qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/telepathy/clients/");
    QVERIFY(copy(fileOf(QStringLiteral("HalvoroLogger.client")), clients + "HalvoroLogger.client"));
    QVERIFY(
        copy(fileOf(QStringLiteral("HalvoroPongbot.client")), clients + "HalvoroPongbot.client"));
    // rakia is started by the bus as on a desktop; it owns the name of its .manager file's
    // BusName.
    QVERIFY(writeTestFile(m_serviceDir + "/sofiasip.service",
                          "[D-BUS Service]\nName=org.freedesktop.Telepathy.ConnectionManager."
                          "sofiasip\nExec="
                              + SipPeer::rakiaProgram().toUtf8() + "\n"));
    // File name and Name= line both carry the client's bus name, and Exec points into
    // HALVORO_BIN_DIR, so activation starts the programs of this build and not ones installed on
    // the system.
    const QList<std::pair<QString, QString>> services = {
        {loggerClient, QStringLiteral("logger")}, {pongbotClient, QStringLiteral("pongbot")}};
    for (const auto &[name, program] : services)
        QVERIFY(writeTestFile(m_serviceDir + QLatin1Char('/') + name + QStringLiteral(".service"),
                              "[D-BUS Service]\nName=" + name.toUtf8()
                                  + "\nExec=" HALVORO_BIN_DIR "/" + program.toUtf8() + "\n"));
    HALVORO_START_MISSION_CONTROL(m_mc);

    m_registrar = std::make_unique<QtTapioca::ClientRegistrar>(QDBusConnection::sessionBus());
    // Registered before any test calls request(), which names this handler as the one to receive
    // the channel.
    QVERIFY(m_registrar->registerClient(&m_chat, chatHandlerName));
    m_alice = addAccount(QStringLiteral("alice"));
    QVERIFY(!m_alice.isEmpty());
    m_bob = addAccount(QStringLiteral("bob"));
    QVERIFY(!m_bob.isEmpty());
    QVERIFY(m_carol.logIn(m_irc.port(), "carol"));
}

void TestDesktopClients::cleanupTestCase()
{
    // The bus started these programs, so there is no QProcess to end them with; their pids come
    // from the names they own. A program that is not running gives 0 and is left out.
    for (const QString &name : {loggerClient, pongbotClient}) {
        if (const uint pid = ownerPid(name))
            ::kill(pid_t(pid), SIGTERM);
    }
    // Asked while Mission Control still runs, since it is the one that carries out the change of
    // presence. m_sip is empty when the SIP tests did not bring their account up.
    if (!m_sip.isEmpty())
        MissionControl::requestPresence(m_sip, QStringLiteral("offline"));
    m_registrar.reset();
    m_mc.stop();
}

// Returns the account's path only once it is connected, so a caller can ask for channels straight
// away; an empty string means one of the steps failed. The parameters are written as
// type:name=value, and the type counts: the port goes in as "uint:port=...", not as a string.
QString TestDesktopClients::addAccount(const QString &nick)
{
    QString why;
    const QString account = MissionControl::addAccount(
        QStringLiteral("idle/irc"), nick,
        {QStringLiteral("string:account=") + nick, QStringLiteral("string:server=127.0.0.1"),
         QStringLiteral("uint:port=%1").arg(m_irc.port())},
        &why);
    // The steps run from left to right and stop at the first failure: an account has to exist and
    // be enabled before a presence can bring it online. Status 0 is Telepathy's "connected".
    if (account.isEmpty() || !MissionControl::enable(account)
        || !MissionControl::requestPresence(account, QStringLiteral("available"))
        || !MissionControl::waitForConnectionStatus(account, 0)) {
        qWarning() << "account" << nick << "not online:" << why;
        return {};
    }
    return account;
}

// Counts 0 as long as the log's name has no owner or the call fails. The first test can therefore
// take its starting count before the logger has ever run, and a wait on this simply goes on until
// the logger is there.
uint TestDesktopClients::entries()
{
    if (!owned(Halvoro::logService))
        return 0;
    const QDBusReply<uint> count = logProxy()->numberOfEntries();
    return count.isValid() ? count.value() : 0;
}

// Indexes start at 0, so the old count is the index of the next entry: with 3 entries noted
// before, this waits for a fourth and returns getEntry(3). The list holds start, connect and end
// time, then protocol, incoming flag and contacts. After 20 seconds without a new entry, or on a
// failed reply, it is empty, so check that before using at().
QVariantList TestDesktopClients::entryAfter(uint count)
{
    if (!QTest::qWaitFor([&] { return entries() > count; }, 20000))
        return {};
    const QDBusReply<Halvoro::LogEntry> entry = logProxy()->getEntry(count);
    return entry.isValid() ? fields(entry.value()) : QVariantList{};
}

QString TestDesktopClients::connectionOf(const QString &account)
{
    return MissionControl::accountProperty(account, QStringLiteral("Connection"))
        .value<QDBusObjectPath>()
        .path();
}

// True means only that the request was accepted. The channel arrives later through
// ChatHandler::handleChannels, so callers wait for m_chat.channels to fill. The 0 is the user
// action time, for a request that no user action caused; the last argument makes the test's
// handler the preferred one.
bool TestDesktopClients::request(const QString &account, const QVariantMap &properties)
{
    const QDBusMessage reply =
        busCall(QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher"),
                QStringLiteral("/org/freedesktop/Telepathy/ChannelDispatcher"),
                QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher"),
                QStringLiteral("CreateChannel"),
                {QVariant::fromValue(QDBusObjectPath(account)), properties, qlonglong(0),
                 QtTapioca::ClientRegistrar::busName(chatHandlerName)});
    if (reply.type() != QDBusMessage::ReplyMessage)
        return false;
    // CreateChannel only prepares a request object and returns its path; the dispatcher begins to
    // work on it when Proceed is called there.
    const QString requestPath = reply.arguments().value(0).value<QDBusObjectPath>().path();
    // The handler runs in this process: Proceed is sent without waiting on it.
    QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher"), requestPath,
        QStringLiteral("org.freedesktop.Telepathy.ChannelRequest"), QStringLiteral("Proceed")));
    return true;
}

void TestDesktopClients::incomingChat()
{
    const uint before = entries();
    const uint start = uint(QDateTime::currentSecsSinceEpoch());
    ChannelWatch watch;
    QVERIFY(watch.follow(connectionOf(m_alice)));
    m_carol.send("PRIVMSG alice :hello there");
    // Mission Control starts the logger for the channel; nobody here handles it.
    QVERIFY(QTest::qWaitFor([&] { return owned(loggerClient); }, 20000));
    QString channel;
    QVERIFY(
        QTest::qWaitFor([&] { return !(channel = watch.channelTo("carol")).isEmpty(); }, 20000));
    // Without its accounts file the bot takes nothing: no handler holds the channel, and Mission
    // Control closes it.
    QVERIFY(QTest::qWaitFor([&] { return watch.isClosed(channel); }, 20000));
    const QVariantList entry = entryAfter(before);
    QVERIFY(!entry.isEmpty());
    QVERIFY(entry.at(0).toUInt() >= start);
    QVERIFY(entry.at(2).toUInt() >= entry.at(0).toUInt());
    QCOMPARE(entry.at(3).toString(), QStringLiteral("irc"));
    QCOMPARE(entry.at(4).toBool(), true);
    QCOMPARE(entry.at(5).toStringList(), QStringList{QStringLiteral("carol")});
}

void TestDesktopClients::outgoingChat()
{
    const uint before = entries();
    m_chat.channels.clear();
    // Handle type 1 is a contact, whose TargetID is a nick; room() passes 2 for a chat room. The
    // values must be unsigned, hence 1u, as the property has the D-Bus type u.
    QVERIFY(request(
        m_alice,
        {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), textType},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID"), QStringLiteral("carol")}}));
    QVERIFY(QTest::qWaitFor([&] { return !m_chat.channels.isEmpty(); }, 20000));
    QPointer<QtTapioca::Channel> channel = m_chat.channels.first();
    QVERIFY(channel);
    ChatHandler::destroy(channel->serviceName(), channel->objectPath());
    const QVariantList entry = entryAfter(before);
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.at(3).toString(), QStringLiteral("irc"));
    // False because this side asked for the channel; carol wrote nothing here.
    QCOMPARE(entry.at(4).toBool(), false);
    QCOMPARE(entry.at(5).toStringList(), QStringList{QStringLiteral("carol")});
    // One entry for the one channel.
    QCOMPARE(entries(), before + 1);
}

void TestDesktopClients::room()
{
    const uint before = entries();
    m_chat.channels.clear();
    QVERIFY(request(
        m_alice,
        {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), textType},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 2u},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID"), QStringLiteral("#desk")}}));
    QVERIFY(QTest::qWaitFor([&] { return !m_chat.channels.isEmpty(); }, 20000));
    QPointer<QtTapioca::Channel> channel = m_chat.channels.first();
    QVERIFY(channel);
    // Sent only once alice's channel exists, so carol's arrival is a change in a room that is
    // already open.
    m_carol.send("JOIN #desk");
    // The room's members change before it is left; the logger hears both in that order.
    QVERIFY(QTest::qWaitFor([&] {
        // Members counts alice herself, so the list has one element while she is alone and reaches
        // 2 when carol is in. Leaving earlier could end the chat before carol was ever seen in it.
        const QDBusMessage members =
            busCall(channel->serviceName(), channel->objectPath(),
                    QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                    {QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Group"),
                     QStringLiteral("Members")});
        return qdbus_cast<QList<uint>>(members.arguments().value(0).value<QDBusVariant>().variant())
                   .size()
               >= 2;
    }));
    ChatHandler::destroy(channel->serviceName(), channel->objectPath());
    const QVariantList entry = entryAfter(before);
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.at(4).toBool(), false);
    QVERIFY2(entry.at(5).toStringList().contains(QStringLiteral("carol")),
             qPrintable(entry.at(5).toStringList().join(',')));
    // Since the start time is not 0, this also rules out a connect time of 0, the value for a chat
    // that never counted as connected.
    QVERIFY(entry.at(1).toUInt() >= entry.at(0).toUInt());
    m_carol.send("PART #desk");
}

void TestDesktopClients::closedAtOnce()
{
    const uint before = entries();
    m_chat.channels.clear();
    // Makes the handler destroy the chat as soon as it gets it, so the logger has to write a full
    // entry for a channel that may be gone before it can ask about it.
    m_chat.closeAtOnce = true;
    QVERIFY(request(
        m_alice,
        {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), textType},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID"), QStringLiteral("dave")}}));
    const QVariantList entry = entryAfter(before);
    // Reset before the checks: a failing QVERIFY leaves the method at once, and the flag would
    // then close the chats of the tests that follow.
    m_chat.closeAtOnce = false;
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.at(5).toStringList(), QStringList{QStringLiteral("dave")});
    QCOMPARE(entry.at(4).toBool(), false);
}

void TestDesktopClients::pongbotAnswers()
{
    // One account path per line. The first names an account this test does not create, so the bot
    // must also heed the lines after the first to find alice.
    QVERIFY(writeTestFile(qEnvironmentVariable("XDG_CONFIG_HOME") + "/halvoro/pongbot-accounts",
                          "/org/freedesktop/Telepathy/Account/idle/irc/other0\n" + m_alice.toUtf8()
                              + "\n"));
    // A message pending before the bot has the channel is answered too.
    m_carol.clear();
    m_carol.send("PRIVMSG alice :ping?");
    QVERIFY(m_carol.waitFor("pong!", 20000));
    QVERIFY(owned(pongbotClient));
    // And one that comes while it has the channel.
    m_carol.clear();
    m_carol.send("PRIVMSG alice :ping?");
    QVERIFY(m_carol.waitFor("pong!", 20000));
    // The second clear() dropped the first answer, so exactly one "pong!" in the list means the
    // second message was answered once and not twice.
    QCOMPARE(m_carol.messagesFrom("alice"), QByteArrayList{"pong!"});
}

void TestDesktopClients::pongbotRefusesOthers()
{
    // bob is nobody's bot: his chat goes to no handler, and nothing answers.
    const uint before = entries();
    ChannelWatch watch;
    QVERIFY(watch.follow(connectionOf(m_bob)));
    m_carol.clear();
    m_carol.send("PRIVMSG bob :ping?");
    QString channel;
    QVERIFY(
        QTest::qWaitFor([&] { return !(channel = watch.channelTo("carol")).isEmpty(); }, 20000));
    // No handler holds the chat, the bot included: Mission Control closes it, which it does
    // only once every handler has refused it. A bot that had taken it would hold it open.
    QVERIFY(QTest::qWaitFor([&] { return watch.isClosed(channel); }, 20000));
    // The bot's list holds no channel of bob.
    const QDBusMessage handled =
        busCall(pongbotClient, QStringLiteral("/org/freedesktop/Telepathy/Client/HalvoroPongbot"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                {QStringLiteral("org.freedesktop.Telepathy.Client.Handler"),
                 QStringLiteral("HandledChannels")});
    QCOMPARE(handled.type(), QDBusMessage::ReplyMessage);
    const QDBusArgument list =
        handled.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(list))
        QVERIFY2(!path.path().startsWith(connectionOf(m_bob)), qPrintable(path.path()));
    QCOMPARE(entryAfter(before).value(5).toStringList(), QStringList{QStringLiteral("carol")});
}

void TestDesktopClients::restartedByActivation()
{
    // A chat that stays open while the logger and the bot die.
    m_chat.channels.clear();
    QVERIFY(request(
        m_bob,
        {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), textType},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID"), QStringLiteral("erin")}}));
    QVERIFY(QTest::qWaitFor([&] { return !m_chat.channels.isEmpty(); }, 20000));
    QPointer<QtTapioca::Channel> open = m_chat.channels.first();
    QList<uint> killed;
    for (const QString &name : {pongbotClient, loggerClient}) {
        const uint pid = ownerPid(name);
        QVERIFY(pid);
        killed.append(pid);
        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(QTest::qWaitFor([&] { return ownerPid(name) != pid; }, 20000));
    }
    const uint killedAt = uint(QDateTime::currentSecsSinceEpoch());
    // The next chat brings both back, started anew by Mission Control: the bot answers it, and
    // the logger, recovering, also follows the chat that was open all along.
    m_carol.clear();
    m_carol.send("PRIVMSG alice :ping?");
    QVERIFY(m_carol.waitFor("pong!", 20000));
    QVERIFY(ownerPid(pongbotClient) && !killed.contains(ownerPid(pongbotClient)));
    QVERIFY(QTest::qWaitFor([&] { return ownerPid(loggerClient) != 0; }, 20000));
    QVERIFY(!killed.contains(ownerPid(loggerClient)));
    const uint loaded = entries();
    QVERIFY(open);
    ChatHandler::destroy(open->serviceName(), open->objectPath());
    const QVariantList entry = entryAfter(loaded);
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.at(5).toStringList(), QStringList{QStringLiteral("erin")});
    QCOMPARE(entry.at(4).toBool(), false);
    // Its start is when the new logger took it up.
    QVERIFY(entry.at(0).toUInt() >= killedAt);
}

void TestDesktopClients::startSip()
{
    if (!m_sip.isEmpty())
        return;
    const QString missing = SipPeer::missingPeers();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    QString why;
    QVERIFY2(m_peer.start(&why), qPrintable(why));
    // proxy-host and port lead the account's traffic to the test's own SIP peer, and every address
    // stays on the loopback interface.
    const QString account =
        MissionControl::addAccount(QStringLiteral("sofiasip/sip"), QStringLiteral("Alice"),
                                   {QStringLiteral("string:account=sip:alice@127.0.0.1"),
                                    QStringLiteral("string:proxy-host=127.0.0.1"),
                                    QStringLiteral("uint:port=%1").arg(m_peer.port()),
                                    QStringLiteral("string:local-ip-address=127.0.0.1")},
                                   &why);
    QVERIFY2(!account.isEmpty(), qPrintable(why));
    QVERIFY(MissionControl::enable(account));
    QVERIFY(MissionControl::requestPresence(account, QStringLiteral("available")));
    QVERIFY(MissionControl::waitForConnectionStatus(account, 0));
    m_sip = account;
}

void TestDesktopClients::callAnswered()
{
    startSip();
    // The peer has to know how to treat the INVITE before the call is made; here it picks up.
    QVERIFY(m_peer.command("invite-policy answer"));
    const uint before = entries();
    m_chat.channels.clear();
    const QString bob = m_peer.uri(QStringLiteral("bob"));
    QVERIFY(request(
        m_sip,
        {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"),
          QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Call1")},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID"), bob},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Call1.InitialAudio"), true}}));
    QVERIFY(QTest::qWaitFor([&] { return !m_chat.channels.isEmpty(); }, 20000));
    QPointer<QtTapioca::CallChannel> call =
        qobject_cast<QtTapioca::CallChannel *>(m_chat.channels.first());
    QVERIFY(call);
    QString why;
    QVERIFY2(playMediaSide(call->serviceName(), call->objectPath(), &why), qPrintable(why));
    // The hangup has to wait for the active state, because the entry is to show a call that was
    // connected.
    QTRY_COMPARE_WITH_TIMEOUT(call->state(), uint(QtTapioca::CallChannel::Active), 15000);
    // Read after the call is seen active and before it is hung up, which gives an upper limit for
    // the logged connect time.
    const uint active = uint(QDateTime::currentSecsSinceEpoch());
    call->hangup();
    QVERIFY(!m_peer.waitFor("BYE").isNull());
    // An ended call is logged although its channel stays open.
    const QVariantList entry = entryAfter(before);
    QVERIFY(!entry.isEmpty());
    QVERIFY(call);
    // mid(3) leaves out the three times, which differ from run to run, and compares protocol,
    // incoming flag and contacts in one go.
    QCOMPARE(entry.mid(3), (QVariantList{QStringLiteral("sip"), false, QStringList{bob}}));
    QVERIFY(entry.at(0).toUInt() <= entry.at(1).toUInt());
    QVERIFY(entry.at(1).toUInt() <= active && entry.at(1).toUInt() <= entry.at(2).toUInt());
    busCall(call->serviceName(), call->objectPath(),
            QStringLiteral("org.freedesktop.Telepathy.Channel"), QStringLiteral("Close"));
    // The guarded pointer turns null when the channel object is deleted. Counting the entries
    // before that could miss one added by the close.
    QTRY_VERIFY(!call);
    // Its close adds nothing.
    QCOMPARE(entries(), before + 1);
}

void TestDesktopClients::callRefused()
{
    // Nobody here takes calls: Mission Control ends an incoming one at once; the logger has seen
    // it.
    startSip();
    const uint before = entries();
    QVERIFY(m_peer.command("invite carol"));
    // The text stops after the first digit of the status, so a refusal with whichever 4xx code
    // will do.
    QVERIFY(!m_peer.waitFor("RESPONSE 4").isNull());
    const QVariantList entry = entryAfter(before);
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.mid(3), (QVariantList{QStringLiteral("sip"), true,
                                         QStringList{m_peer.uri(QStringLiteral("carol"))}}));
    // 0 stands for a call that never became active.
    QCOMPARE(entry.at(1).toUInt(), 0u);
}

HALVORO_DESKTOP_TEST_MAIN(TestDesktopClients)
#include "tst_desktopclients.moc"
