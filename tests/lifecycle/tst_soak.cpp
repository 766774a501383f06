// SPDX-License-Identifier: LGPL-2.1-or-later
// A soak of the real chain: ngircd, telepathy-idle, halvorod and the logger as programs, opening
// and closing a thousand text channels on one account while a chat with a plain IRC client stays
// open the whole time and a second client reads the log as it grows. Nothing the logger was
// offered may be lost, and its memory must not grow with the channels it has seen. Skipped, with
// the reason, where ngircd or telepathy-idle are missing.
#include "halvoronames.h"
#include "halvorotypes.h"
#include "ircclient.h"
#include "ircserver.h"
#include "loggerrun.h"
#include "telepathy.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <csignal>
#include <functional>

namespace {
const int channelTarget = 1000;
// Channels are opened a few at a time, the way a busy user's programs would.
const int inFlight = 8;
// Opening stops here, whatever the count, so that the soak stays bounded on a slow machine.
const qint64 openingBudgetMs = 80000;
// The logger's memory is first read once this many channels have come and gone, when its heap
// has settled.
const int warmUp = 100;
// What the logger may grow by for each channel after that: the entry it keeps (some hundred
// bytes) with room for the heap's slack, but not the kilobytes that a channel object kept after
// its close would cost. AddressSanitizer's redzones about double every small allocation.
#ifdef __SANITIZE_ADDRESS__
const qint64 growthPerChannelBytes = 2048;
#else
const qint64 growthPerChannelBytes = 1024;
#endif

const QString handlerService = QStringLiteral("de.norvacet.Halvoro.Test.Soak");
const QString handlerPath = QStringLiteral("/Soak");
const QString logInterface = QStringLiteral("de.norvacet.Halvoro.Log");
const QString readerConnection = QStringLiteral("reader");

// VmRSS of a process in KiB; -1 when it cannot be read.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QDBusPendingCall asyncCall(QDBusConnection bus, const QString &service, const QString &path,
                           const QString &iface, const QString &member,
                           const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, iface, member);
    message.setArguments(arguments);
    return bus.asyncCall(message);
}

void whenDone(const QDBusPendingCall &call, QObject *context,
              std::function<void(const QDBusPendingCallWatcher &)> done)
{
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)] {
                         done(*watcher);
                         watcher->deleteLater();
                     });
}
} // namespace

// The application that the daemon hands the account's text channels to: it takes every one.
class SoakHandler : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "de.norvacet.Halvoro.ChannelHandler")
public Q_SLOTS:
    bool handleChannel(const QString &connectionService, const QDBusObjectPath &,
                       const QString &channelService, const QDBusObjectPath &channelPath,
                       bool incoming)
    {
        Q_EMIT offered(connectionService == channelService ? channelService : QString(),
                       channelPath.path(), incoming);
        return true;
    }

Q_SIGNALS:
    void offered(const QString &service, const QString &path, bool incoming);
};

// The second client of the log: it fetches every entry as soon as newEntry names it.
class LogReader : public QObject
{
    Q_OBJECT
public:
    QList<uint> positions;
    QMap<uint, QVariantList> entries;
    int failedReads = 0;

public Q_SLOTS:
    void onNewEntry(uint position)
    {
        positions.append(position);
        whenDone(asyncCall(QDBusConnection(readerConnection), Halvoro::logService, Halvoro::logPath,
                           logInterface, QStringLiteral("getEntry"), {position}),
                 this, [this, position](const QDBusPendingCallWatcher &call) {
                     const QDBusPendingReply<Halvoro::LogEntry> reply = call;
                     if (reply.isError())
                         ++failedReads;
                     else
                         entries.insert(position, fields(reply.value()));
                 });
    }
};

class TestSoak : public QObject
{
    Q_OBJECT
public:
    explicit TestSoak(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void thousandChannels();

private:
    QDBusMessage accountCall(const QString &member, const QVariantList &arguments);
    void openNext();

    QString m_serviceDir;
    IrcServer m_irc;
    LoggerHome m_home;
    LoggerRun m_logger;
    std::unique_ptr<QProcess> m_daemon;
    QByteArray m_daemonSeen;
    SoakHandler m_handler;
    LogReader m_reader;

    uint m_account = 0;
    QElapsedTimer m_clock;
    int m_opened = 0;         // contactContactUsingAccount calls made
    int m_closed = 0;         // channels closed without an error
    QStringList m_failures;   // every call that failed, with its error
    QSet<QString> m_outgoing; // the channels offered to the handler that the soak opened
    QString m_chat;           // the chat with carol, open the whole time
    qint64 m_warmKiB = -1;
};

QDBusMessage TestSoak::accountCall(const QString &member, const QVariantList &arguments)
{
    return busCall(Halvoro::daemonService, Halvoro::accountManagerPath,
                   QStringLiteral("de.norvacet.Halvoro.AccountManager"), member, arguments);
}

void TestSoak::initTestCase()
{
    Halvoro::registerTypes();
    HALVORO_START_IRC(m_irc);

    QVERIFY(IrcServer::installIdle(m_home.path() + "/system", m_serviceDir));
    QByteArray contacts;
    for (int id = 1; id <= channelTarget; ++id)
        contacts += QByteArray::number(id) + " irc u" + QByteArray::number(id) + '\n';
    QVERIFY(writeFile(m_home.path() + "/.config/halvoro/contacts", contacts));
    QVERIFY(writeFile(m_home.path() + "/.config/halvoro/handlers",
                      "text " + handlerService.toUtf8() + ' ' + handlerPath.toUtf8() + '\n'));
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.registerObject(handlerPath, &m_handler, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(handlerService));
    QDBusConnection reader = QDBusConnection::connectToBus(
        qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), readerConnection);
    QVERIFY(reader.isConnected());
    QVERIFY(reader.connect(Halvoro::logService, Halvoro::logPath, logInterface,
                           QStringLiteral("newEntry"), &m_reader, SLOT(onNewEntry(uint))));

    // Under AddressSanitizer freed memory is held back to catch its later use; the logger here
    // gives it back at once, so that its resident size shows what it still holds.
    QProcessEnvironment loggerEnvironment = m_home.environment();
    const QString asan = loggerEnvironment.value(QStringLiteral("ASAN_OPTIONS"));
    loggerEnvironment.insert(QStringLiteral("ASAN_OPTIONS"),
                             asan + (asan.isEmpty() ? "" : ":")
                                 + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    QVERIFY(m_logger.start(loggerEnvironment));
    QProcessEnvironment environment = m_home.environment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + "/.local/share");
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + "/.config");
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), m_home.path() + "/system");
    m_daemon = startProgram(QStringLiteral("halvorod"), {}, environment);
    QVERIFY(waitForError(*m_daemon, m_daemonSeen, "halvorod ready"));
}

void TestSoak::cleanupTestCase()
{
    if (m_daemon) {
        const ToolResult daemon = endProgram(*m_daemon, SIGTERM, m_daemonSeen);
        QVERIFY2(daemon.exitedNormally && daemon.exitStatus == 0, daemon.standardError.constData());
    }
    if (m_logger.pid()) {
        const ToolResult logger = m_logger.stop(SIGTERM);
        QVERIFY2(logger.exitedNormally && logger.exitStatus == 0,
                 logger.standardError.right(2000).constData());
    }
    QDBusConnection::disconnectFromBus(readerConnection);
}

// Opens the next channel while the budget lasts; the handler closes it once the logger has it.
void TestSoak::openNext()
{
    if (m_opened >= channelTarget || m_clock.elapsed() > openingBudgetMs)
        return;
    const uint contact = uint(++m_opened);
    whenDone(
        asyncCall(QDBusConnection::sessionBus(), Halvoro::daemonService,
                  Halvoro::contactManagerPath, QStringLiteral("de.norvacet.Halvoro.ContactManager"),
                  QStringLiteral("contactContactUsingAccount"), {contact, m_account, 0, false}),
        this, [this, contact](const QDBusPendingCallWatcher &call) {
            if (call.isError()) {
                m_failures.append(
                    QStringLiteral("contact %1: %2").arg(contact).arg(call.error().message()));
                openNext();
            }
        });
}

void TestSoak::thousandChannels()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // One account, online, and a chat that carol opens and that stays open to the end.
    const QDBusMessage added =
        accountCall(QStringLiteral("addAccount"),
                    {QVariantMap{{QStringLiteral("protocol"), QStringLiteral("irc")},
                                 {QStringLiteral("account"), QStringLiteral("soaker")},
                                 {QStringLiteral("server"), QStringLiteral("127.0.0.1")},
                                 {QStringLiteral("port"), int(m_irc.port())}}});
    m_account = added.arguments().value(0).toUInt();
    QVERIFY2(m_account != 0, qPrintable(added.errorMessage()));
    const QDBusMessage online = accountCall(QStringLiteral("statusChange"), {m_account, 2});
    QCOMPARE(online.arguments().value(0).toInt(), 0);

    connect(&m_handler, &SoakHandler::offered, this,
            [this, bus](const QString &service, const QString &path, bool incoming) {
                if (incoming) {
                    m_chat = path;
                    return;
                }
                m_outgoing.insert(path);
                // The logger serves one call at a time, in the order they reach it: once it has
                // answered this one, it has taken the offer that the daemon sent before ours,
                // and closing the channel now cannot overtake it.
                whenDone(asyncCall(bus, Halvoro::logService, Halvoro::logPath, logInterface,
                                   QStringLiteral("numberOfEntries")),
                         this, [this, bus, service, path](const QDBusPendingCallWatcher &) {
                             whenDone(asyncCall(bus, service, path, Telepathy::channelInterface,
                                                QStringLiteral("Close")),
                                      this, [this, path](const QDBusPendingCallWatcher &call) {
                                          if (call.isError())
                                              m_failures.append(path + ": "
                                                                + call.error().message());
                                          else
                                              ++m_closed;
                                          if (m_closed == warmUp)
                                              m_warmKiB = residentKiB(m_logger.pid());
                                          openNext();
                                      });
                         });
            });

    IrcClient carol;
    QVERIFY(carol.logIn(m_irc.port(), "carol"));
    carol.send("PRIVMSG soaker :are you there?");
    QTRY_VERIFY_WITH_TIMEOUT(!m_chat.isEmpty(), 15000);

    std::unique_ptr<LogProxy> log = logProxy();
    m_clock.start();
    for (int i = 0; i < inFlight; ++i)
        openNext();
    // Every channel opened is closed or has failed, and its entry has been read.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return m_closed + m_failures.size() == m_opened
                            && (m_opened == channelTarget || m_clock.elapsed() > openingBudgetMs)
                            && m_reader.entries.size() + m_reader.failedReads >= m_closed;
                 },
                 openingBudgetMs + 30000),
             qPrintable(QStringLiteral("opened %1, closed %2, read %3")
                            .arg(m_opened)
                            .arg(m_closed)
                            .arg(m_reader.entries.size())));
    const qint64 endKiB = residentKiB(m_logger.pid());
    qInfo("soak: %d text channels opened and closed in %lld ms beside one open chat; the logger "
          "held %lld KiB after %d of them and %lld KiB at the end",
          m_closed, m_clock.elapsed(), m_warmKiB, warmUp, endKiB);
    QVERIFY2(m_failures.isEmpty(), qPrintable(m_failures.mid(0, 5).join(QLatin1Char('\n'))));
    QCOMPARE(m_outgoing.size(), m_opened);

    // Offline closes the chat, which is logged last.
    QCOMPARE(
        accountCall(QStringLiteral("statusChange"), {m_account, 1}).arguments().value(0).toInt(),
        0);
    QTRY_COMPARE_WITH_TIMEOUT(m_reader.entries.size(), m_closed + 1, 15000);
    QCOMPARE(m_reader.failedReads, 0);

    // The reader saw every position once, in order, and what it read is what the log serves and
    // what the file holds.
    QList<uint> consecutive;
    for (uint i = 0; i < uint(m_closed) + 1; ++i)
        consecutive.append(i);
    QCOMPARE(m_reader.positions, consecutive);
    const QList<QVariantList> served = servedEntries(*log);
    QCOMPARE(served, m_reader.entries.values());
    QByteArray file;
    QMultiMap<QString, bool> who;
    for (uint i = 0; i < uint(served.size()); ++i) {
        const Halvoro::LogEntry entry = log->getEntry(i).value();
        file += fileLine(entry);
        QCOMPARE(entry.protocol, QStringLiteral("irc"));
        QCOMPARE(entry.contacts.size(), 1);
        who.insert(entry.contacts.value(0), entry.incoming);
    }
    QCOMPARE(m_home.read(), file);
    // Each contact dialled once, and carol's chat, the one that came in, last.
    QMultiMap<QString, bool> expected;
    for (int id = 1; id <= m_opened; ++id)
        expected.insert(QStringLiteral("u%1").arg(id), false);
    expected.insert(QStringLiteral("carol"), true);
    QCOMPARE(who, expected);
    QCOMPARE(served.last().value(5).toStringList(), QStringList{QStringLiteral("carol")});

    // Closed channels are let go: the logger ends about where it was after the warm-up.
    if (m_closed <= warmUp)
        QSKIP("Too few channels in the time given to judge the logger's memory");
    QVERIFY(m_warmKiB > 0 && endKiB > 0);
    QVERIFY2((endKiB - m_warmKiB) * 1024 <= (m_closed - warmUp) * growthPerChannelBytes,
             qPrintable(QStringLiteral("the logger grew from %1 KiB to %2 KiB over %3 channels")
                            .arg(m_warmKiB)
                            .arg(endKiB)
                            .arg(m_closed - warmUp)));
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestSoak)

#include "tst_soak.moc"
