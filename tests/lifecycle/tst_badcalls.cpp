// SPDX-License-Identifier: LGPL-2.1-or-later
// Bad calls on every object that the three services export: wrong signatures, unknown methods and
// objects, megabyte-long strings and paths, and channels on connections that do not exist or never
// answer. Each gets an error or a refusal in bounded time, and the service answers afterwards.
#include "abstractclient.h"
#include "halvoronames.h"
#include "loggerrun.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {
// Names are written out here for pongbot and for the interfaces, because this test calls them with
// bare messages and no generated proxy. The daemon's and the logger's bus names and paths come
// from halvoronames.h.
const QString pongService = QStringLiteral("de.norvacet.pongbot");
const QString pongPath = QStringLiteral("/TextChannelHandler");
const QString accountsIface = QStringLiteral("de.norvacet.Halvoro.AccountManager");
const QString protocolsIface = QStringLiteral("de.norvacet.Halvoro.ProtocolManager");
const QString contactsIface = QStringLiteral("de.norvacet.Halvoro.ContactManager");
const QString logIface = QStringLiteral("de.norvacet.Halvoro.Log");
const QString handlerIface = QStringLiteral("de.norvacet.Halvoro.ChannelHandler");

// Expected for a method that does not exist and also for a known one called with the wrong
// argument types, since the signature takes part in finding the method. Seeing it means that the
// service's own code was not reached.
const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString unknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
// The logger's and pongbot's handlers are expected to use this daemon error name too, so one
// constant serves the rows of all three services.
const QString noSuchConnection =
    QStringLiteral("de.norvacet.Halvoro.Daemon.Error.no_such_connection");
const QString invalidValue = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.invalid_value");
const QString noSuchAccount = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.no_such_account");

// A connection's bus name that a peer of this test owns and never answers on.
const QString muteConnection =
    QStringLiteral("org.freedesktop.Telepathy.Connection.mute.irc.nobody");
// A name inside this process for the mute peer's QDBusConnection, not a name on the bus.
// cleanupTestCase() needs the same one to close the connection.
const QString muteBus = QStringLiteral("mute");
// A connection's bus name that nobody owns.
const QString absentConnection =
    QStringLiteral("org.freedesktop.Telepathy.Connection.absent.irc.nobody");

// Longer than a service should ever take over a call it cannot serve; a call that runs into it
// hangs the caller.
const int answerWithinMs = 15000;

// 1 << 20 is 1,048,576 characters, each one byte on the wire. Letters are also valid in an object
// path, so "/" followed by this text can still be sent as a path.
const QString megabyte(1 << 20, QLatin1Char('x'));

// Gives the argument the D-Bus type of an object path. A plain QString would go out as a string,
// and the call would fail on its signature before the handler looked at the values.
QVariant path(const QString &text)
{
    return QVariant::fromValue(QDBusObjectPath(text));
}

// handleChannel's arguments for a channel on `service`.
QVariantList offer(const QString &service, const QString &connectionPath = QStringLiteral("/c"))
{
    // For service "a" and the default path this gives "a", /c, "a", /c/t, true. The same service
    // stands in both places and the channel lies below its connection, so a refusal is about the
    // connection and not about arguments that contradict each other.
    return {service, path(connectionPath), service, path(connectionPath + QStringLiteral("/t")),
            true};
}

// Swallows every call and never answers, like a peer that hangs.
class MutePeer : public QDBusVirtualObject
{
public:
    // Compared before and after a call in badCall(), to prove that a handler really asked this
    // peer.
    int calls = 0;
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        // Returning true tells QtDBus that the message is dealt with, so it sends no error of its
        // own. With false the caller would get an immediate error, and nothing would be left
        // hanging.
        ++calls;
        return true;
    }
};

// Where a call is sent: bus name, object path and interface. Kept as one value so that each row
// names its object in a single column.
struct Target
{
    QString service;
    QString path;
    QString iface;
};
} // namespace
// Lets QtTest carry a Target in a data column. The macro specialises a template of the global
// namespace, so it has to stand outside the unnamed one.
Q_DECLARE_METATYPE(Target)

class TestBadCalls : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void badCall_data();
    void badCall();
    void strangersDispatch_data();
    void strangersDispatch();

private:
    // HOME and XDG folders for the daemon and pongbot; the logger has m_loggerHome. Both are
    // declared before the processes and so are destroyed after them, which keeps the folders in
    // place while a process may still use them.
    QTemporaryDir m_home;
    LoggerHome m_loggerHome;
    LoggerRun m_logger;
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_pongbot;
    // Filled by waitForError() during the start and handed to endProgram() at the end.
    QByteArray m_daemonSeen;
    MutePeer m_mute;
};

// Brings up the mute peer first, then the logger, the daemon and pongbot, each confirmed before
// the next step. The test functions share these processes, so a row also runs against whatever the
// rows before it left behind.
void TestBadCalls::initTestCase()
{
    QDBusConnection mute =
        QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), muteBus);
    // SubPath makes the one object take calls for any path below "/", such as the /c and /c/t that
    // offer() names. It is registered before the name is claimed, so a caller that finds the name
    // also finds the object.
    QVERIFY(mute.registerVirtualObject(QStringLiteral("/"), &m_mute, QDBusConnection::SubPath));
    QVERIFY(mute.registerService(muteConnection));

    QVERIFY(m_logger.start(m_loggerHome.environment()));
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    // The home starts empty, so the daemon knows no accounts. The rows that expect no_such_account
    // for accounts 7 and 99 depend on that.
    environment.insert(QStringLiteral("HOME"), m_home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       m_home.filePath(QStringLiteral("config")));
    // Replaces the machine's data folders by one that nothing in this test creates, so that what
    // is installed on the machine does not change the expected replies.
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), m_home.filePath(QStringLiteral("system")));
    m_daemon = startProgram(QStringLiteral("halvorod"), {}, environment);
    QVERIFY(waitForError(*m_daemon, m_daemonSeen, "halvorod ready"));
    m_pongbot = startProgram(QStringLiteral("pongbot"), {}, environment);
    // Pongbot is taken as ready once it owns its bus name; for the daemon, its line on standard
    // error is awaited instead.
    QVERIFY(QTest::qWaitFor(
        [] {
            return QDBusConnection::sessionBus()
                .interface()
                ->isServiceRegistered(pongService)
                .value();
        },
        15000));
}

void TestBadCalls::cleanupTestCase()
{
    // Every service ends as it should after all that: in order, and under the sanitizers without
    // a leak.
    if (m_daemon) {
        // The pointer is null when initTestCase() failed before starting the daemon, as
        // cleanupTestCase() runs in that case too.
        const ToolResult daemon = endProgram(*m_daemon, SIGTERM, m_daemonSeen);
        QVERIFY2(daemon.exitedNormally && daemon.exitStatus == 0, daemon.standardError.constData());
    }
    if (m_pongbot) {
        const ToolResult pongbot = endProgram(*m_pongbot, SIGTERM);
        QVERIFY2(pongbot.exitedNormally && pongbot.exitStatus == 0,
                 pongbot.standardError.constData());
    }
    if (m_logger.pid()) {
        const ToolResult logger = m_logger.stop(SIGTERM);
        QVERIFY2(logger.exitedNormally && logger.exitStatus == 0, logger.standardError.constData());
    }
    // The variable in initTestCase() was only a handle: the connection stays open under its name
    // until this call. It comes last, so the mute peer is still on the bus while the services
    // stop.
    QDBusConnection::disconnectFromBus(muteBus);
}

void TestBadCalls::badCall_data()
{
    // The values of a row are streamed in the order in which the columns are added here, and
    // badCall() fetches them by these names.
    QTest::addColumn<Target>("target");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariantList>("arguments");
    // The error the call must end with; empty when it must be answered, with `reply`.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QVariantList>("reply");

    const Target accounts{Halvoro::daemonService, Halvoro::accountManagerPath, accountsIface};
    const Target protocols{Halvoro::daemonService, Halvoro::protocolManagerPath, protocolsIface};
    const Target contacts{Halvoro::daemonService, Halvoro::contactManagerPath, contactsIface};
    const Target log{Halvoro::logService, Halvoro::logPath, logIface};
    const Target loggerHandler{Halvoro::logService, Halvoro::channelHandlerPath, handlerIface};
    const Target pongHandler{pongService, pongPath, handlerIface};

    // The method takes a map, so a lone string has the wrong signature and addAccount itself does
    // not run.
    QTest::newRow("AccountManager: addAccount of a string")
        << accounts << "addAccount" << QVariantList{QStringLiteral("irc")} << unknownMethod
        << QVariantList();
    QTest::newRow("AccountManager: statusChange short of an argument")
        << accounts << "statusChange" << QVariantList{1u} << unknownMethod << QVariantList();
    QTest::newRow("AccountManager: queryAccount of a string")
        << accounts << "queryAccount" << QVariantList{QStringLiteral("1")} << unknownMethod
        << QVariantList();
    QTest::newRow("AccountManager: unknown method")
        << accounts << "dropEverything" << QVariantList() << unknownMethod << QVariantList();
    // Here the signature is right, so the daemon's own code has to judge the value. Its refusal is
    // an ordinary reply of 0, which is no account id, and not a D-Bus error.
    QTest::newRow("AccountManager: megabyte protocol")
        << accounts << "addAccount"
        << QVariantList{QVariantMap{{QStringLiteral("protocol"), megabyte}}} << QString()
        << QVariantList{0u};
    QTest::newRow("AccountManager: megabyte key")
        << accounts << "addAccount"
        << QVariantList{QVariantMap{{QStringLiteral("protocol"), QStringLiteral("irc")},
                                    {megabyte, QStringLiteral("x")}}}
        << QString() << QVariantList{0u};
    // The types match, so the call gets as far as the account lookup and ends there, because there
    // is no account 7. The long message has still been received whole.
    QTest::newRow("AccountManager: megabyte presence message")
        << accounts << "statusChangeAndMessage" << QVariantList{7u, 2, megabyte} << noSuchAccount
        << QVariantList();

    QTest::newRow("ProtocolManager: managers of a number")
        << protocols << "connectionManagersForProtocol" << QVariantList{1} << unknownMethod
        << QVariantList();
    QTest::newRow("ProtocolManager: unknown method")
        << protocols << "removeProtocol" << QVariantList{QStringLiteral("irc")} << unknownMethod
        << QVariantList();
    // An unknown protocol is no error for these queries: the three megabyte rows expect an empty
    // list, an empty string and false.
    QTest::newRow("ProtocolManager: managers of a megabyte protocol")
        << protocols << "connectionManagersForProtocol" << QVariantList{megabyte} << QString()
        << QVariantList{QStringList()};
    QTest::newRow("ProtocolManager: default of a megabyte protocol")
        << protocols << "defaultConnectionManagerForProtocol" << QVariantList{megabyte} << QString()
        << QVariantList{QString()};
    QTest::newRow("ProtocolManager: megabyte default")
        << protocols << "setDefaultConnectionManagerForProtocol" << QVariantList{megabyte, megabyte}
        << QString() << QVariantList{false};

    QTest::newRow("ContactManager: contact of strings")
        << contacts << "contactContactUsingAccount"
        << QVariantList{QStringLiteral("7"), QStringLiteral("1"), 0, true} << unknownMethod
        << QVariantList();
    QTest::newRow("ContactManager: unknown method")
        << contacts << "contactEveryone" << QVariantList() << unknownMethod << QVariantList();
    // Unlike the row with strings, this has the right types, and the refusal must name account 99
    // as the reason.
    QTest::newRow("ContactManager: unknown account")
        << contacts << "contactContactUsingAccount" << QVariantList{7u, 99u, 0, true}
        << noSuchAccount << QVariantList();

    QTest::newRow("Log: entry of a string")
        << log << "getEntry" << QVariantList{QStringLiteral("0")} << unknownMethod
        << QVariantList();
    QTest::newRow("Log: count with an argument")
        << log << "numberOfEntries" << QVariantList{1u} << unknownMethod << QVariantList();
    QTest::newRow("Log: unknown method")
        << log << "dropEntry" << QVariantList{0u} << unknownMethod << QVariantList();
    // 4294967295 is 2^32 - 1, the largest uint. Adding one to it wraps to 0, so a range check that
    // computes position + 1 would let it through.
    QTest::newRow("Log: last possible position")
        << log << "getEntry" << QVariantList{4294967295u} << invalidValue << QVariantList();

    for (const auto &[name, handler] :
         {std::pair{"logger", loggerHandler}, std::pair{"pongbot", pongHandler}}) {
        // Keeps the tags of the two passes apart, as in "logger handler: unknown method". QtTest
        // copies the tag, so a temporary string is enough.
        const QByteArray prefix = QByteArray(name) + " handler: ";
        QTest::newRow(prefix + "offer of one string")
            << handler << "handleChannel" << QVariantList{QStringLiteral("x")} << unknownMethod
            << QVariantList();
        QTest::newRow(prefix + "unknown method")
            << handler << "dropChannel" << QVariantList() << unknownMethod << QVariantList();
        QTest::newRow(prefix + "connection nobody owns")
            << handler << "handleChannel" << offer(absentConnection) << noSuchConnection
            << QVariantList();
        // The service name is an ordinary string argument, so it travels although D-Bus allows no
        // bus name of that length. The handler has to turn it into the same refusal as for a name
        // nobody owns.
        QTest::newRow(prefix + "megabyte service name")
            << handler << "handleChannel" << offer(megabyte) << noSuchConnection << QVariantList();
        QTest::newRow(prefix + "megabyte connection path")
            << handler << "handleChannel" << offer(absentConnection, QStringLiteral("/") + megabyte)
            << noSuchConnection << QVariantList();
        // Nobody owns the connection's name here either, yet invalid_value is expected: the two
        // differing services must be noticed before the connection is looked up.
        QTest::newRow(prefix + "channel of another service")
            << handler << "handleChannel"
            << QVariantList{absentConnection, path(QStringLiteral("/c")), muteConnection,
                            path(QStringLiteral("/c/t")), true}
            << invalidValue << QVariantList();
        // The handler must give up on the silent peer by itself within answerWithinMs. If it
        // waited longer, this call would end with a timeout error, whose name does not match.
        QTest::newRow(prefix + "connection that never answers")
            << handler << "handleChannel" << offer(muteConnection) << noSuchConnection
            << QVariantList();
    }

    // One object for each of the three services is enough, because the path decides the outcome:
    // nothing is exported at /Nothing, so neither interface nor method matters.
    for (const Target &target : {accounts, log, pongHandler}) {
        QTest::addRow("%s: no object", qPrintable(target.service))
            << Target{target.service, QStringLiteral("/Nothing"), target.iface} << "anything"
            << QVariantList() << unknownObject << QVariantList();
    }
}

// Sends the row's call, compares the outcome, and then checks that the service still works and
// that all three processes are alive. A crash is thus reported on the row that caused it.
void TestBadCalls::badCall()
{
    QFETCH(Target, target);
    QFETCH(QString, member);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, error);
    QFETCH(QVariantList, reply);

    // A bare message goes out with whatever member and arguments the row holds; nothing on this
    // side checks them against the service's interface.
    QDBusMessage message =
        QDBusMessage::createMethodCall(target.service, target.path, target.iface, member);
    message.setArguments(arguments);
    const int muteCallsBefore = m_mute.calls;
    // Waited for with the event loop running, so that the mute peer takes its calls.
    const QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message, answerWithinMs);
    // Waits 20 s for a call that times out after 15 s. A service that hangs therefore shows up
    // below as a wrong error name, not as a wait that ran out.
    QVERIFY(QTest::qWaitFor([&] { return call.isFinished(); }, answerWithinMs + 5000));
    const QDBusMessage answer = call.reply();
    if (error.isEmpty()) {
        QVERIFY2(answer.type() == QDBusMessage::ReplyMessage, qPrintable(answer.errorMessage()));
        QCOMPARE(answer.arguments(), reply);
    } else {
        QCOMPARE(answer.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(answer.errorName(), error);
    }

    // An offer on the mute connection was refused after asking it, not before.
    if (arguments.value(0) == muteConnection)
        QVERIFY(m_mute.calls > muteCallsBefore);

    // The service is still there, and its own code answers a call it can serve.
    QDBusMessage probe;
    // The daemon and the logger get a harmless query. Pongbot is offered a channel on a connection
    // nobody owns, and its refusal shows that its own code ran.
    if (target.service == Halvoro::daemonService)
        probe = busCall(target.service, Halvoro::protocolManagerPath, protocolsIface,
                        QStringLiteral("supportedProtocols"));
    else if (target.service == Halvoro::logService)
        probe =
            busCall(target.service, Halvoro::logPath, logIface, QStringLiteral("numberOfEntries"));
    else
        probe = busCall(target.service, pongPath, handlerIface, QStringLiteral("handleChannel"),
                        offer(absentConnection));
    // Only a reply or that refusal will do: a timeout, a vanished name or an unknown method fails
    // the row.
    QVERIFY2(probe.type() == QDBusMessage::ReplyMessage || probe.errorName() == noSuchConnection,
             qPrintable(probe.errorMessage()));
    for (QProcess *process : {m_daemon.get(), m_pongbot.get()})
        QCOMPARE(process->state(), QProcess::Running);
    QVERIFY(m_logger.pid() != 0);
}

namespace {
// The resident memory of a process, in bytes; -1 when it cannot be read.
qint64 residentBytes(qint64 pid)
{
    // A line such as "VmRSS:   12345 kB" loses its first 6 characters and its outer blanks, is
    // split at the space and gives 12345 * 1024 = 12641280 bytes.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    // Reached when the file has no such line, as for a process that has ended but is not yet
    // reaped.
    return -1;
}

// A dispatch of 100,000 channels, as the channel dispatcher would send it.
QVariant hugeChannelList()
{
    // Built on the first call and kept, so both rows and all repeats send the same list without
    // making 100,000 maps again. The types are registered first because QtDBus cannot marshal a
    // custom type it does not know.
    static const QVariant channels = [] {
        qDBusRegisterMetaType<QtTapioca::ChannelDetails>();
        qDBusRegisterMetaType<QList<QtTapioca::ChannelDetails>>();
        const QString connection =
            QStringLiteral("/org/freedesktop/Telepathy/Connection/idle/irc/x");
        QList<QtTapioca::ChannelDetails> list;
        list.reserve(100000);
        // Entry 7, for example, has a path ending in /chan7 and the target contact7. Path and
        // target differ in each entry, so the list cannot shrink to shared strings when it is
        // read.
        for (int i = 0; i < 100000; ++i)
            list.append(
                {connection + QStringLiteral("/chan%1").arg(i),
                 {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"),
                   QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text")},
                  {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u},
                  {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID"),
                   QStringLiteral("contact%1").arg(i)}}});
        return QVariant::fromValue(list);
    }();
    return channels;
}
} // namespace

void TestBadCalls::strangersDispatch_data()
{
    // The client column is the last part of both the bus name and the object path; the member
    // decides the interface and the argument list.
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("member");
    QTest::newRow("logger, ObserveChannels") << Halvoro::logService << "HalvoroLogger"
                                             << "ObserveChannels";
    QTest::newRow("pongbot, HandleChannels") << pongService << "HalvoroPongbot"
                                             << "HandleChannels";
}

// Channels handed over by someone who is not the channel dispatcher are refused before they are
// read: the service does not hold on to what a huge call would have made of them.
void TestBadCalls::strangersDispatch()
{
    QFETCH(QString, service);
    QFETCH(QString, client);
    QFETCH(QString, member);
    const qint64 pid = service == Halvoro::logService ? m_logger.pid() : m_pongbot->processId();
    const QString clientService = QStringLiteral("org.freedesktop.Telepathy.Client.") + client;
    const QString clientPath = QStringLiteral("/org/freedesktop/Telepathy/Client/") + client;
    const bool observer = member == QLatin1String("ObserveChannels");
    const QString iface = QStringLiteral("org.freedesktop.Telepathy.Client.")
                          + (observer ? QStringLiteral("Observer") : QStringLiteral("Handler"));
    QDBusMessage message = QDBusMessage::createMethodCall(clientService, clientPath, iface, member);
    const QVariant account = path(QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/x"));
    const QVariant connection =
        path(QStringLiteral("/org/freedesktop/Telepathy/Connection/idle/irc/x"));
    // An empty list, but a typed one: it must go out as an array of object paths. A QVariantList
    // would change the signature, and the call would fail for that and not for its sender.
    const QVariant requests = QVariant::fromValue(QList<QDBusObjectPath>());
    // The two methods differ after the channels: the observer takes one more object path before
    // the requests, the handler a 64-bit number after them, hence qulonglong(0) and not a plain 0.
    if (observer)
        message.setArguments({account, connection, hugeChannelList(), path(QStringLiteral("/")),
                              requests, QVariantMap()});
    else
        message.setArguments(
            {account, connection, hugeChannelList(), requests, qulonglong(0), QVariantMap()});
    // What the service reads of its client object, answered once every earlier call is done.
    const auto roundTrip = [&] {
        return busCall(clientService, clientPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                       QStringLiteral("GetAll"),
                       {QStringLiteral("org.freedesktop.Telepathy.Client")})
            .type();
    };
    // Run once before measuring, so that the memory a first request costs the service is already
    // part of `before`.
    QCOMPARE(roundTrip(), QDBusMessage::ReplyMessage);
    const qint64 before = residentBytes(pid);
    QVERIFY(before > 0);
    // Repeated so that leftovers add up: if more than 8 MB stayed behind from each call, three
    // calls would pass the 24 MB allowed below.
    for (int i = 0; i < 3; ++i) {
        const QDBusPendingCall call =
            QDBusConnection::sessionBus().asyncCall(message, answerWithinMs);
        QVERIFY(QTest::qWaitFor([&] { return call.isFinished(); }, answerWithinMs + 5000));
        QCOMPARE(call.error().name(),
                 QStringLiteral("org.freedesktop.Telepathy.Error.PermissionDenied"));
        // Comes after the refused call on the same connection, so its reply shows that the service
        // is through with that call and still serves its client object.
        QCOMPARE(roundTrip(), QDBusMessage::ReplyMessage);
    }
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator keeps what is freed in quarantine: the size says nothing.
    return;
#endif
    // The call itself is some 30 MB on the bus, and what its channels would have become many
    // times that: once the service has let it go, it is not that much larger than before.
    const qint64 bound = qint64(24) << 20;
    // Updated by each poll of the wait below, so that the closing message prints the last
    // measurement. Polling is needed because freed memory may go back to the system only some time
    // after the answer.
    qint64 after = residentBytes(pid);
    QVERIFY2(
        QTest::qWaitFor([&] { return (after = residentBytes(pid)) - before < bound; }, 20000),
        qPrintable(QStringLiteral("%1 MB before, %2 MB after").arg(before >> 20).arg(after >> 20)));
    qInfo("%s: %lld MB resident before, %lld MB after", qPrintable(service), before >> 20,
          after >> 20);
}

HALVORO_TEST_MAIN(TestBadCalls)

#include "tst_badcalls.moc"
