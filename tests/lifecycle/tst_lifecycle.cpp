// SPDX-License-Identifier: LGPL-2.1-or-later
// How the three services begin and end: a name already owned, the session bus going away under
// them, and the stop signals. Each service runs as a process in a home of its own.
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircserver.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

namespace {
const QString pongService = QStringLiteral("de.norvacet.pongbot");
const QByteArray busClosed = "The session bus connection closed; stopping. \n";
const QByteArray daemonStopping = "Stopping: disconnecting the accounts that are online \n";

// A home and XDG folders of their own, empty, so that no service reads anything of the user's.
QProcessEnvironment serviceEnvironment(const QTemporaryDir &home, const QString &busAddress)
{
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), home.filePath(QStringLiteral("system")));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    return environment;
}

// A daemon (or logger) that takes every call and answers none, and counts them; with `count`
// set, a logger that answers numberOfEntries with it and then falls silent.
class SilentDaemon : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &bus) override
    {
        if (count && message.member() == QLatin1String("numberOfEntries"))
            return bus.send(message.createReply(QVariant::fromValue(*count)));
        ++calls;
        return true;
    }
    std::optional<uint> count;
    int calls = 0;
};

// A logger whose getEntries calls are held until the test answers them.
class HeldLogger : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &bus) override
    {
        if (message.member() == QLatin1String("numberOfEntries")) {
            asker = message.service();
            return bus.send(message.createReply(QVariant::fromValue(count)));
        }
        if (message.member() != QLatin1String("getEntries"))
            return false;
        held.append(message);
        return true;
    }
    // Answers the held call that asks for `first`, and true when there was one.
    bool answer(const QDBusConnection &bus, uint first)
    {
        for (qsizetype i = 0; i < held.size(); ++i) {
            const QList<QVariant> arguments = held.at(i).arguments();
            if (arguments.value(0).toUInt() != first)
                continue;
            QList<Halvoro::LogEntry> entries;
            for (uint pos = first; pos < qMin(count, first + arguments.value(1).toUInt()); ++pos) {
                Halvoro::LogEntry entry;
                entry.startTime = entry.endTime = 1700000000 + pos;
                entry.protocol = QStringLiteral("irc");
                entry.contacts = QStringList{QStringLiteral("peer%1").arg(pos)};
                entries.append(entry);
            }
            bus.send(held.takeAt(i).createReply(QVariant::fromValue(entries)));
            return true;
        }
        return false;
    }
    uint count = 0;
    QList<QDBusMessage> held;
    QString asker; // the connection that asked numberOfEntries, on which announcements arrive
};

bool owned(QDBusConnection bus, const QString &service)
{
    return bus.interface()->isServiceRegistered(service).value();
}

void addServices()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("service");
    QTest::newRow("halvorod") << QStringLiteral("halvorod") << Halvoro::daemonService;
    QTest::newRow("logger") << QStringLiteral("logger") << Halvoro::logService;
    QTest::newRow("pongbot") << QStringLiteral("pongbot") << pongService;
}
} // namespace

class TestLifecycle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void nameTaken_data();
    void nameTaken();
    void busGoesAway_data();
    void busGoesAway();
    void busGoesAwayWithAccountOnline();
    void pongbotStopSignals_data();
    void pongbotStopSignals();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void testBusEndsWhatItStarted();
    void toolBusGoesAway_data();
    void toolBusGoesAway();
    void channellogAnnouncedWhileReading();
};

void TestLifecycle::nameTaken_data()
{
    addServices();
}

void TestLifecycle::nameTaken()
{
    QFETCH(QString, program);
    QFETCH(QString, service);
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.registerService(service));
    QTemporaryDir home;
    std::unique_ptr<QProcess> process = startProgram(
        program, {}, serviceEnvironment(home, qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")));
    const ToolResult result = waitForEnd(*process);
    QVERIFY(bus.unregisterService(service));

    QVERIFY2(result.exitedNormally, result.standardError.constData());
    QCOMPARE(result.exitStatus, 2);
    const QByteArray said =
        "Cannot claim \"" + service.toUtf8() + "\" : \"another program owns it\" \n";
    QVERIFY2(result.standardError.endsWith(said), result.standardError.constData());
}

void TestLifecycle::busGoesAway_data()
{
    addServices();
}

void TestLifecycle::busGoesAway()
{
    QFETCH(QString, program);
    QFETCH(QString, service);
    // A bus of this test row only, so that killing it leaves the test's own bus alone.
    TestBus doomed;
    QVERIFY(doomed.launch());
    QTemporaryDir home;
    std::unique_ptr<QProcess> process =
        startProgram(program, {}, serviceEnvironment(home, doomed.address()));
    {
        QDBusConnection watcher =
            QDBusConnection::connectToBus(doomed.address(), QStringLiteral("doomed"));
        QVERIFY(QTest::qWaitFor([&] { return owned(watcher, service); }, 15000));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("doomed"));
    doomed.kill();

    const ToolResult result = waitForEnd(*process);
    QVERIFY2(result.exitedNormally, result.standardError.constData());
    QCOMPARE(result.exitStatus, 0);
    // The same orderly stop as on SIGTERM, said to be for the bus.
    const QByteArray tail =
        program == QLatin1String("halvorod") ? busClosed + daemonStopping : busClosed;
    QVERIFY2(result.standardError.endsWith(tail), result.standardError.constData());
}

void TestLifecycle::busGoesAwayWithAccountOnline()
{
    IrcServer irc;
    HALVORO_START_IRC(irc);
    TestBus doomed;
    QVERIFY(doomed.launch());
    QTemporaryDir home;
    QVERIFY(IrcServer::installIdle(home.filePath(QStringLiteral("system")), doomed.serviceDir()));
    std::unique_ptr<QProcess> daemon =
        startProgram(QStringLiteral("halvorod"), {}, serviceEnvironment(home, doomed.address()));
    QByteArray seen;
    QVERIFY(waitForError(*daemon, seen, "halvorod ready"));
    {
        QDBusConnection bus =
            QDBusConnection::connectToBus(doomed.address(), QStringLiteral("doomed"));
        const auto call = [&](const QString &member, const QVariantList &arguments) {
            QDBusMessage message = QDBusMessage::createMethodCall(
                Halvoro::daemonService, Halvoro::accountManagerPath,
                QStringLiteral("de.norvacet.Halvoro.AccountManager"), member);
            message.setArguments(arguments);
            return bus.call(message).arguments().value(0);
        };
        const uint account =
            call(QStringLiteral("addAccount"),
                 {QVariantMap{{QStringLiteral("protocol"), QStringLiteral("irc")},
                              {QStringLiteral("account"), QStringLiteral("alice")},
                              {QStringLiteral("server"), QStringLiteral("127.0.0.1")},
                              {QStringLiteral("port"), int(irc.port())}}})
                .toUInt();
        QVERIFY(account != 0);
        QCOMPARE(call(QStringLiteral("statusChange"), {account, 2}).toInt(), 0);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("doomed"));
    doomed.kill();

    // The connection to disconnect is out of reach with the bus: the stop does not wait for it.
    const ToolResult result = waitForEnd(*daemon, seen);
    QVERIFY2(result.exitedNormally, result.standardError.constData());
    QCOMPARE(result.exitStatus, 0);
    QVERIFY2(result.standardError.contains(busClosed + daemonStopping),
             result.standardError.constData());
}

void TestLifecycle::pongbotStopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestLifecycle::pongbotStopSignals()
{
    QFETCH(int, signal);
    QDBusConnection bus = QDBusConnection::sessionBus();
    QTemporaryDir home;
    std::unique_ptr<QProcess> pongbot =
        startProgram(QStringLiteral("pongbot"), {},
                     serviceEnvironment(home, qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")));
    QVERIFY(QTest::qWaitFor([&] { return owned(bus, pongService); }, 15000));
    const ToolResult result = endProgram(*pongbot, signal);
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.exitStatus, 0);
    QCOMPARE(result.standardError, QByteArray());
    QTRY_VERIFY(!owned(bus, pongService));
}

void TestLifecycle::closedStandardDescriptors_data()
{
    addServices();
}

void TestLifecycle::closedStandardDescriptors()
{
    // Started with its standard descriptors closed, a service must not let its own descriptors
    // (the event loop's, the bus socket, the log file) take their numbers, or its diagnostics
    // would be written into them.
    QFETCH(QString, program);
    QFETCH(QString, service);
    QTemporaryDir home;
    QProcess shell;
    shell.setProcessEnvironment(
        serviceEnvironment(home, qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")));
    shell.start(
        QStringLiteral("bash"),
        {QStringLiteral("-c"), QStringLiteral("exec \"$0\" <&- >&- 2>&-"), programPath(program)});
    QVERIFY(shell.waitForStarted());
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(QTest::qWaitFor([&] { return owned(bus, service); }, 15000));
    const QString fds = QStringLiteral("/proc/%1/fd/").arg(shell.processId());
    for (const char *fd : {"0", "1", "2"})
        QCOMPARE(QFile::symLinkTarget(fds + QLatin1String(fd)), QStringLiteral("/dev/null"));
    ::kill(pid_t(shell.processId()), SIGTERM);
    QVERIFY(shell.waitForFinished(15000));
    QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
    QCOMPARE(shell.exitCode(), 0);
}

void TestLifecycle::testBusEndsWhatItStarted()
{
    // A service the bus starts just before it ends never sees it leave (it connects to nothing
    // and runs on, unreachable); the test's bus must end it, or it holds the test's output open.
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    qint64 pid = 0;
    {
        TestBus doomed;
        QVERIFY(doomed.launch());
        QFile service(doomed.serviceDir() + QStringLiteral("/org.example.Stray.service"));
        QVERIFY(service.open(QIODevice::WriteOnly));
        service.write("[D-BUS Service]\nName=org.example.Stray\nExec=/bin/sh -c 'echo $$ > "
                      + pidFile.toUtf8() + "; exec sleep 600'\n");
        service.close();
        {
            QDBusConnection bus =
                QDBusConnection::connectToBus(doomed.address(), QStringLiteral("stray"));
            bus.asyncCall(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                         QStringLiteral("/org/freedesktop/DBus"),
                                                         QStringLiteral("org.freedesktop.DBus"),
                                                         QStringLiteral("StartServiceByName"))
                          << QStringLiteral("org.example.Stray") << 0u);
            QVERIFY(QTest::qWaitFor(
                [&] {
                    QFile file(pidFile);
                    return file.open(QIODevice::ReadOnly)
                           && (pid = file.readAll().trimmed().toLongLong()) > 0;
                },
                15000));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("stray"));
    }
    // Gone, or a zombie nobody has reaped yet.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    const bool alive = stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
    if (alive)
        ::kill(pid_t(pid), SIGKILL);
    QVERIFY2(!alive, "a service the bus started outlived the test's bus");
}

void TestLifecycle::toolBusGoesAway_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("service");
    QTest::addColumn<bool>("countAnswered"); // the logger answers numberOfEntries, then no more
    QTest::addColumn<QByteArray>("said");
    const QByteArray closed = " 14 : \"Not connected to D-Bus server\" \n";
    QTest::newRow("profilelist") << "profilelist" << QStringList() << Halvoro::daemonService
                                 << false << "DBus Error while getting account list:" + closed;
    QTest::newRow("statuschange") << "statuschange" << QStringList{"1", "2"}
                                  << Halvoro::daemonService << false
                                  << "DBus Error while setting presence:" + closed;
    QTest::newRow("textdial") << "textdial" << QStringList{"1", "2"} << Halvoro::daemonService
                              << false << "DBus Error while contacting a contact:" + closed;
    QTest::newRow("protocollist") << "protocollist" << QStringList() << Halvoro::daemonService
                                  << false
                                  << "DBus Error while getting list of supported protocols:"
                                         + closed;
    const QByteArray logGone = "channellog: cannot read the log from de.norvacet.Halvoro.Log: "
                               "org.freedesktop.DBus.Error.Disconnected: "
                               "Not connected to D-Bus server\n";
    QTest::newRow("channellog") << "channellog" << QStringList() << Halvoro::logService << false
                                << logGone;
    QTest::newRow("channellog --follow")
        << "channellog" << QStringList{"--follow"} << Halvoro::logService << false << logGone;
    QTest::newRow("channellog, in a batch")
        << "channellog" << QStringList() << Halvoro::logService << true << logGone;
}

void TestLifecycle::toolBusGoesAway()
{
    // The daemon (or the logger) takes the call and the bus goes away before any answer: the
    // tool reports the call's bus error and ends, as for a bus gone before the call, instead of
    // waiting for good.
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QString, service);
    QFETCH(bool, countAnswered);
    QFETCH(QByteArray, said);
    TestBus doomed;
    QVERIFY(doomed.launch());
    SilentDaemon daemon;
    if (countAnswered)
        daemon.count = 5;
    std::unique_ptr<QProcess> process;
    {
        QDBusConnection bus =
            QDBusConnection::connectToBus(doomed.address(), QStringLiteral("silent"));
        QVERIFY(bus.registerVirtualObject(QStringLiteral("/"), &daemon, QDBusConnection::SubPath));
        QVERIFY(bus.registerService(service));
        QTemporaryDir home;
        process = startProgram(tool, arguments, serviceEnvironment(home, doomed.address()));
        QVERIFY(QTest::qWaitFor([&] { return daemon.calls > 0; }, 15000));
    }
    doomed.kill();
    QDBusConnection::disconnectFromBus(QStringLiteral("silent"));

    const ToolResult result = waitForEnd(*process);
    QVERIFY2(result.exitedNormally, result.standardError.constData());
    QCOMPARE(result.exitStatus, 3);
    QVERIFY2(result.standardError.endsWith(said), result.standardError.constData());
}

void TestLifecycle::channellogAnnouncedWhileReading()
{
    // channellog waits for its replies in the event loop: an entry announced while a batch is
    // awaited is written after that batch, once, in order, at the start and while following.
    Halvoro::registerTypes();
    Halvoro::registerLogEntryList();
    TestBus bus;
    QVERIFY(bus.launch());
    HeldLogger logger;
    logger.count = 2;
    QDBusConnection connection =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("held"));
    QVERIFY(connection.registerVirtualObject(Halvoro::logPath, &logger));
    QVERIFY(connection.registerService(Halvoro::logService));
    QTemporaryDir home;
    std::unique_ptr<QProcess> channellog =
        startProgram(QStringLiteral("channellog"), {"--follow", "--format=csv"},
                     serviceEnvironment(home, bus.address()));
    const auto announce = [&](uint position) {
        logger.count = position + 1;
        connection.send(QDBusMessage::createSignal(Halvoro::logPath,
                                                   QStringLiteral("de.norvacet.Halvoro.Log"),
                                                   QStringLiteral("newEntry"))
                        << position);
        // A round trip to the connection it goes to: the announcement has reached channellog
        // once the answer is back.
        const QDBusMessage pong = connection.call(
            QDBusMessage::createMethodCall(logger.asker, QStringLiteral("/"),
                                           QStringLiteral("org.freedesktop.DBus.Peer"),
                                           QStringLiteral("Ping")),
            QDBus::Block, 20000);
        return pong.type() == QDBusMessage::ReplyMessage;
    };
    QByteArray out;
    const auto linesOut = [&](qsizetype lines) {
        return QTest::qWaitFor(
            [&] {
                out += channellog->readAllStandardOutput();
                return out.count('\n') >= lines;
            },
            15000);
    };
    // The first listing, and then two entries announced each while the one before is read.
    for (uint first : {0u, 2u, 3u}) {
        QVERIFY2(QTest::qWaitFor([&] { return !logger.held.isEmpty(); }, 15000),
                 qPrintable(QStringLiteral("no getEntries from %1").arg(first)));
        if (first < 3)
            QVERIFY(announce(first == 0 ? 2 : 3)); // reaches channellog during its wait
        QVERIFY(logger.answer(connection, first));
    }
    QVERIFY(linesOut(5));
    // One more entry, announced after all the others: once it is out, anything the earlier
    // announcements would have written twice is out before it.
    QVERIFY(QTest::qWaitFor([&] { return logger.held.isEmpty(); }, 15000));
    QVERIFY(announce(4));
    QVERIFY(QTest::qWaitFor([&] { return !logger.held.isEmpty(); }, 15000));
    QVERIFY(logger.answer(connection, 4));
    QVERIFY(linesOut(6));
    QList<QByteArray> positions;
    for (const QByteArray &line : out.split('\n').mid(1))
        if (!line.isEmpty())
            positions.append(line.left(line.indexOf(',')));
    QCOMPARE(positions, (QList<QByteArray>{"0", "1", "2", "3", "4"}));
    QVERIFY(logger.held.isEmpty());
    const ToolResult result = endProgram(*channellog, SIGTERM);
    QCOMPARE(result.exitStatus, 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("held"));
}

HALVORO_TEST_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
