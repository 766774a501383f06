// SPDX-License-Identifier: LGPL-2.1-or-later
// SIP through the whole chain: halvorod, the logger and pongbot as programs on a private bus,
// telepathy-rakia started by the bus, the SIP peer of tests/sip on 127.0.0.1, and the tools. This
// test program is the `call` handler, and plays the media side of each call. Skipped, with the
// reason, where telepathy-rakia or python3 is missing.
#include "channelhandler.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "loggerrun.h"
#include "qttapioca.h"
#include "sippeer.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTest>

#include <csignal>

namespace {
// The handlers file written in initTestCase names this service and path, and the test registers
// itself under them; the daemon can deliver calls only if both agree.
const QString callHandlerService = QStringLiteral("org.example.CallHandler");
const QString callHandlerPath = QStringLiteral("/CallHandler");
const QString rakiaManagerFile = QStringLiteral("/usr/share/telepathy/managers/rakia.manager");

// Takes every call it is offered, as a call application would.
class CallHandler : public Halvoro::ChannelHandler
{
    Q_OBJECT
public:
    using Halvoro::ChannelHandler::ChannelHandler;
    // Each call adds one element to both lists, so calls and flags match by index. Returning true
    // accepts the channel. One that is not a call would be stored as null, which the tests catch
    // when they check the result of nextCall().
    bool processChannel(QtTapioca::Connection *, QtTapioca::Channel *channel,
                        bool incoming) override
    {
        calls.append(qobject_cast<QtTapioca::CallChannel *>(channel));
        flags.append(incoming);
        return true;
    }
    QList<QPointer<QtTapioca::CallChannel>> calls;
    QList<bool> flags;
};

} // namespace

// All tests use the one SIP account, daemon and logger that initTestCase sets up, and their calls
// pile up in m_handler and in the log. m_callsSeen separates calls already looked at from new
// ones, so each call must be fetched through nextCall() exactly once. keptAcrossRestart comes last
// because it lives on the entries the call tests have left.
class TestSipCalls : public QObject
{
    Q_OBJECT
public:
    explicit TestSipCalls(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void outgoingCall_data();
    void outgoingCall();
    void incomingCall_data();
    void incomingCall();
    void text();
    void keptAcrossRestart();

private:
    // Starts a service of ours on the test's bus, under the test's HOME and XDG folders.
    std::unique_ptr<QProcess> startService(const QString &program, const QString &service)
    {
        return ::startService(program, service,
                              withXdgFolders(m_home.environment(), m_home.path()));
    }
    // The next call the handler is given, once it has it.
    QtTapioca::CallChannel *nextCall();
    // Closes an ended call (rakia keeps it open) and returns the logger's entry for it.
    bool closeAndLog(QtTapioca::CallChannel *call, Halvoro::LogEntry *entry);

    QString m_serviceDir;
    SipPeer m_peer;
    LoggerHome m_home;
    LoggerRun m_logger;
    // Has no QObject parent because it is a member: a parent would try to delete it as well.
    CallHandler m_handler{nullptr};
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_pongbot;
    std::unique_ptr<LogProxy> m_log;
    // Handle that profileadd returned; 0 means no account was made, and cleanupTestCase then skips
    // taking it offline.
    uint m_account = 0;
    qsizetype m_callsSeen = 0;
};

void TestSipCalls::initTestCase()
{
    Halvoro::registerTypes();
    QString missing = SipPeer::missingPeers();
    // Looked at only when nothing else is missing, so the skip message keeps the first reason
    // found.
    if (missing.isEmpty() && !QFile::exists(rakiaManagerFile))
        missing = rakiaManagerFile + QStringLiteral(" is missing (Debian package telepathy-rakia)");
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    QString why;
    QVERIFY2(m_peer.start(&why), qPrintable(why));

    // Only rakia's own .manager file, and rakia started by the bus as in a desktop session.
    QFile manager(rakiaManagerFile);
    QVERIFY(manager.open(QIODevice::ReadOnly));
    QVERIFY(
        writeFile(m_home.path() + "/system/telepathy/managers/rakia.manager", manager.readAll()));
    QVERIFY(writeFile(m_serviceDir + "/sofiasip.service",
                      "[D-BUS Service]\nName=org.freedesktop.Telepathy.ConnectionManager.sofiasip\n"
                      "Exec="
                          + SipPeer::rakiaProgram().toUtf8() + "\n"));
    // A line holds a number, a protocol and an address. The 8 is what voicedial and textdial are
    // given later to reach bob.
    QVERIFY(writeFile(m_home.path() + "/.config/halvoro/contacts",
                      "8 sip " + m_peer.uri(QStringLiteral("bob")).toUtf8() + "\n"));
    // One line per channel type, with the service and object path that take it: text goes to
    // pongbot, calls come to this test program.
    QVERIFY(writeFile(m_home.path() + "/.config/halvoro/handlers",
                      "text de.norvacet.pongbot /TextChannelHandler\ncall "
                          + callHandlerService.toUtf8() + ' ' + callHandlerPath.toUtf8() + '\n'));
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is exported before the name is taken, so whoever sees the name on the bus also
    // finds the handler behind it.
    QVERIFY(bus.registerObject(callHandlerPath, &m_handler, QDBusConnection::ExportAdaptors));
    QVERIFY(bus.registerService(callHandlerService));

    // The logger and both handlers are in place before the daemon starts, and the account is added
    // last, so no channel can turn up before there is someone to take it.
    QVERIFY(m_logger.start(m_home.environment()));
    m_pongbot = startService(QStringLiteral("pongbot"), QStringLiteral("de.norvacet.pongbot"));
    QVERIFY(m_pongbot);
    m_daemon = startService(QStringLiteral("halvorod"), Halvoro::daemonService);
    QVERIFY(m_daemon);
    m_log = logProxy();

    QCOMPARE(runTool(QStringLiteral("preferredbackend"), {QStringLiteral("sip")}).standardError,
             QByteArray("\"rakia\" \n"));
    m_account = handleFrom(runTool(
        QStringLiteral("profileadd"),
        {QStringLiteral("protocol=s:sip"), QStringLiteral("account=s:sip:alice@127.0.0.1"),
         QStringLiteral("proxy-host=s:127.0.0.1"), QStringLiteral("port=i:%1").arg(m_peer.port()),
         QStringLiteral("local-ip-address=s:127.0.0.1")}));
    QVERIFY(m_account != 0);
    // rakia has no SimplePresence: level 2 without a message is done (0), and says nothing.
    const ToolResult online =
        runTool(QStringLiteral("statuschange"), {QString::number(m_account), QStringLiteral("2")});
    QCOMPARE(online.exitStatus, 0);
    QCOMPARE(online.standardError, QByteArray());
    // The registration seen by the peer proves that the account has reached it; the calls and
    // messages below depend on that.
    QVERIFY(!m_peer.waitFor("REGISTER sip:alice@127.0.0.1 ").isNull());
}

void TestSipCalls::cleanupTestCase()
{
    // Goes first because the tool needs the daemon still running. This function also runs when
    // initTestCase was skipped or failed half way, hence the checks of the members before they are
    // used.
    if (m_account)
        runTool(QStringLiteral("statuschange"), {QString::number(m_account), "1"});
    if (m_daemon) {
        const ToolResult daemon = endProgram(*m_daemon, SIGTERM);
        QVERIFY2(daemon.exitedNormally && daemon.exitStatus == 0, daemon.standardError.constData());
    }
    if (m_pongbot)
        endProgram(*m_pongbot, SIGTERM);
    const ToolResult logger = m_logger.stop(SIGTERM);
    QVERIFY2(logger.exitedNormally && logger.exitStatus == 0, logger.standardError.constData());
    QDBusConnection::sessionBus().unregisterService(callHandlerService);
    QDBusConnection::sessionBus().unregisterObject(callHandlerPath);
}

QtTapioca::CallChannel *TestSipCalls::nextCall()
{
    // With two calls already seen, this waits for a third and returns calls.at(2). The counter
    // moves on only when a call has come, so after a timeout the next attempt waits for the same
    // one. The result can also be null if the call object has been deleted since, so callers check
    // it.
    if (!QTest::qWaitFor([&] { return m_handler.calls.size() > m_callsSeen; }, 15000))
        return nullptr;
    return m_handler.calls.at(m_callsSeen++);
}

bool TestSipCalls::closeAndLog(QtTapioca::CallChannel *call, Halvoro::LogEntry *entry)
{
    // Counted right before the close, so this number is also the index of the entry the close
    // adds. The output is filled in even when the reply is an error; use it only if the function
    // returns true.
    const uint before = m_log->numberOfEntries().value();
    busCall(call->serviceName(), call->objectPath(),
            QStringLiteral("org.freedesktop.Telepathy.Channel"), QStringLiteral("Close"));
    if (!QTest::qWaitFor([&] { return m_log->numberOfEntries().value() == before + 1; }, 15000))
        return false;
    const QDBusReply<Halvoro::LogEntry> reply = m_log->getEntry(before);
    *entry = reply.value();
    return reply.isValid();
}

void TestSipCalls::outgoingCall_data()
{
    // policy is what the peer does with the INVITE, and response is the SIP request that shows it
    // how the call ended: BYE ends an established call, CANCEL withdraws one that still rings, and
    // ACK confirms a final refusal such as busy.
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QByteArray>("response"); // what the peer reports of the call's end
    QTest::addColumn<bool>("answered");
    QTest::newRow("answered, hung up") << QByteArray("answer") << QByteArray("BYE") << true;
    QTest::newRow("busy") << QByteArray("busy") << QByteArray("ACK") << false;
    QTest::newRow("declined") << QByteArray("decline") << QByteArray("ACK") << false;
    QTest::newRow("hung up while ringing") << QByteArray("ring") << QByteArray("CANCEL") << false;
}

void TestSipCalls::outgoingCall()
{
    QFETCH(QByteArray, policy);
    QFETCH(QByteArray, response);
    QFETCH(bool, answered);
    QVERIFY(m_peer.command("invite-policy " + policy));
    const uint start = uint(QDateTime::currentSecsSinceEpoch());
    std::unique_ptr<QProcess> dial =
        startProgram(QStringLiteral("voicedial"), {QString::number(m_account), "8"});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Got a Channel."), dialed.constData());
    // Compares all the tool has printed so far, so an additional or reordered line fails too.
    // dialed keeps collecting and is passed on to endProgram() at the end.
    QCOMPARE(dialed, QByteArray("D-Bus set up. \ncontacting: \"de.norvacet.Halvoro.Daemon\" "
                                "\"/ContactManager\" \nContactManager acquired. \nGot my reply. \n"
                                "Reply is valid. \nGot a Channel. \n"));

    QtTapioca::CallChannel *call = nextCall();
    QVERIFY(call);
    QCOMPARE(m_handler.flags.last(), false);
    QCOMPARE(call->target()->uri(), m_peer.uri(QStringLiteral("bob")));
    QString why;
    QVERIFY2(playMediaSide(call->serviceName(), call->objectPath(), &why), qPrintable(why));
    QVERIFY(!m_peer.waitFor("INVITE sip:alice@127.0.0.1 " + m_peer.uri("bob").toUtf8()).isNull());
    if (answered)
        QTRY_COMPARE(call->state(), uint(QtTapioca::CallChannel::Active));
    // With "busy" and "decline" the peer has ended the call itself; with "answer" and "ring" it
    // goes on until this side hangs up.
    if (policy != "busy" && policy != "decline")
        call->hangup();
    QVERIFY(!m_peer.waitFor(response).isNull());
    QTRY_COMPARE(call->state(), uint(QtTapioca::CallChannel::Ended));
    // Taken before closeAndLog(), whose wait could move the time on, so it stays a close upper
    // limit for the connect time.
    const uint ended = uint(QDateTime::currentSecsSinceEpoch());

    Halvoro::LogEntry entry;
    QVERIFY(closeAndLog(call, &entry));
    QCOMPARE(entry.protocol, QStringLiteral("sip"));
    QCOMPARE(entry.contacts, QStringList{m_peer.uri(QStringLiteral("bob"))});
    QCOMPARE(entry.incoming, false);
    QVERIFY(start <= entry.startTime && entry.startTime <= entry.endTime);
    if (answered) {
        // The moment the call became active: after the start, before the end.
        QVERIFY(entry.startTime <= entry.connectTime && entry.connectTime <= ended);
        QVERIFY(entry.connectTime <= entry.endTime);
    } else {
        QCOMPARE(entry.connectTime, 0u);
    }
    endProgram(*dial, SIGTERM, dialed);
}

void TestSipCalls::incomingCall_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("answered, the caller hangs up") << true;
    QTest::newRow("missed: the caller gives up") << false;
}

void TestSipCalls::incomingCall()
{
    QFETCH(bool, answered);
    // The peer places a call to alice in carol's name, which the daemon has to pass on to
    // m_handler like the outgoing ones.
    QVERIFY(m_peer.command("invite carol"));
    QtTapioca::CallChannel *call = nextCall();
    QVERIFY(call);
    QCOMPARE(m_handler.flags.last(), true);
    QCOMPARE(call->target()->uri(), m_peer.uri(QStringLiteral("carol")));
    if (answered) {
        QString why;
        QVERIFY2(playMediaSide(call->serviceName(), call->objectPath(), &why), qPrintable(why));
        // 200 is SIP's success status, so the peer has seen its INVITE answered before it sends
        // the BYE.
        QVERIFY(!m_peer.waitFor("RESPONSE 200 INVITE").isNull());
        QTRY_COMPARE(call->state(), uint(QtTapioca::CallChannel::Active));
        QVERIFY(m_peer.command("bye"));
    } else {
        QVERIFY(m_peer.command("cancel"));
        // 487, "Request Terminated", is the final answer to an INVITE that its caller has
        // cancelled.
        QVERIFY(!m_peer.waitFor("RESPONSE 487 INVITE").isNull());
    }
    QTRY_COMPARE(call->state(), uint(QtTapioca::CallChannel::Ended));

    Halvoro::LogEntry entry;
    QVERIFY(closeAndLog(call, &entry));
    QCOMPARE(fields(entry).mid(3),
             (QVariantList{QStringLiteral("sip"), true,
                           QStringList{m_peer.uri(QStringLiteral("carol"))}}));
    if (answered)
        QVERIFY(entry.startTime <= entry.connectTime && entry.connectTime <= entry.endTime);
    else
        QCOMPARE(entry.connectTime, 0u);
}

void TestSipCalls::text()
{
    std::unique_ptr<QProcess> dial =
        startProgram(QStringLiteral("textdial"), {QString::number(m_account), "8"});
    QByteArray dialed;
    QVERIFY2(waitForError(*dial, dialed, "Ping send!"), dialed.constData());
    QVERIFY(!m_peer.waitFor("MESSAGE sip:alice@127.0.0.1 ping from Halvoro!").isNull());

    // A chat that dave opens reaches pongbot through the daemon.
    QVERIFY(m_peer.command("message dave ping?"));
    QVERIFY(!m_peer.waitFor("MESSAGE sip:alice@127.0.0.1 pong!").isNull());
    endProgram(*dial, SIGTERM, dialed);
}

void TestSipCalls::keptAcrossRestart()
{
    // Every entry is in the file as the logger serves it, and comes back, SIP addresses and all,
    // when the logger starts again.
    const QList<QVariantList> served = servedEntries(*m_log);
    // The four outgoing and two incoming rows leave one entry each, so this test cannot pass when
    // run on its own.
    QVERIFY(served.size() >= 5);
    QByteArray lines;
    for (uint i = 0; i < uint(served.size()); ++i)
        lines += fileLine(m_log->getEntry(i).value());
    QCOMPARE(m_home.read(), lines);
    // The old logger must have ended without an error before the new one starts, so that the
    // entries read below come from the file and not from the first process's memory.
    QCOMPARE(m_logger.stop(SIGTERM).exitStatus, 0);
    QVERIFY(m_logger.start(m_home.environment()));
    m_log = logProxy();
    // Channels still open at the stop may add entries of their own after these.
    QCOMPARE(servedEntries(*m_log).mid(0, served.size()), served);
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestSipCalls)

#include "tst_sipcalls.moc"
