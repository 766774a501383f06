// SPDX-License-Identifier: LGPL-2.1-or-later
// Clients that send calls and never read the replies, against the logger (batches of entries)
// and halvorod (accounts), run as processes on the test's private bus: past a bound the greedy
// client is answered with LimitsExceeded, every other client is answered meanwhile, and once the
// greedy client reads again it is served again. HALVORO_GREEDY_SCALE multiplies the number of
// calls (scripts/test runs the large case).
#include "accountmanagerproxy.h"
#include "greedyclient.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {
const QString limitsExceeded = QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded");
const QString logReader = QStringLiteral("de.norvacet.Halvoro.LogReader");
const QString accountManager = QStringLiteral("de.norvacet.Halvoro.AccountManager");
// Long enough for the services' confirmation pings (sent within a fifth of a second) to arrive.
const int quietMs = 1500;
} // namespace

class TestGreedyClients : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void unreadRepliesBounded_data();
    void unreadRepliesBounded();

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_service;
    QByteArray m_seen;
};

void TestGreedyClients::initTestCase()
{
    Halvoro::registerTypes();
}

void TestGreedyClients::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

void TestGreedyClients::cleanup()
{
    if (!m_service)
        return;
    const ToolResult result = endProgram(*m_service, SIGTERM, m_seen);
    m_service.reset();
    if (QTest::currentTestFailed())
        qWarning("the service wrote:\n%s", result.standardError.constData());
    else
        QVERIFY2(result.exitedNormally && result.exitStatus == 0, result.standardError.constData());
}

void TestGreedyClients::unreadRepliesBounded_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("member");
    QTest::addColumn<int>("calls");
    // 2,000 entries make a batch of about 120 KB; one entry with a long name about 8 KB; one
    // account's settings about 300 bytes.
    QTest::newRow("logger, getEntries") << "logger"
                                        << "getEntries" << 200;
    QTest::newRow("logger, getEntry") << "logger"
                                      << "getEntry" << 3000;
    QTest::newRow("halvorod, queryAccount") << "halvorod"
                                            << "queryAccount" << 10000;
}

void TestGreedyClients::unreadRepliesBounded()
{
    QFETCH(QString, program);
    QFETCH(QString, member);
    QFETCH(int, calls);
    calls *= qMax(1, qEnvironmentVariableIntValue("HALVORO_GREEDY_SCALE"));
    QProcessEnvironment environment =
        withXdgFolders(toolEnvironment(Bus::Private), m_home->filePath("home"));
    environment.insert(QStringLiteral("HOME"), m_home->filePath("home"));
    QString service, path, interface;
    QByteArray signature;
    QList<quint32> arguments;
    if (program == "logger") {
        const bool batches = member == "getEntries";
        const QByteArray name = batches ? QByteArray("contact") : QByteArray(8000, 'c');
        QByteArray log;
        for (int i = 0; i < (batches ? 2000 : 10); ++i)
            log += QByteArray::number(1700000000 + i) + ':' + QByteArray::number(1700000001 + i)
                   + ':' + QByteArray::number(1700000002 + i) + ":irc:1:" + name
                   + QByteArray::number(i) + "@irc.example.org\n";
        QVERIFY(writeFile(m_home->filePath("home/.Halvoro/channel.log"), log));
        m_service = startService(program, Halvoro::logService, environment);
        QVERIFY(m_service);
        service = Halvoro::logService;
        path = Halvoro::logPath;
        interface = batches ? logReader : Halvoro::logService;
        signature = batches ? "uu" : "u";
        arguments = batches ? QList<quint32>{0, 10000} : QList<quint32>{0};
    } else {
        QVERIFY(writeFile(m_home->filePath("home/system/telepathy/managers/bench.manager"),
                          "[Protocol irc]\nparam-account=s required\nparam-server=s\n"
                          "param-password=s secret\n"));
        m_service = startProgram(program, {}, environment);
        QVERIFY(waitForError(*m_service, m_seen, "halvorod ready"));
        DeNorvacetHalvoroAccountManagerInterface accounts(
            Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
        QCOMPARE(accounts
                     .addAccount({{"protocol", "irc"},
                                  {"account", "anna"},
                                  {"server", "irc.example.org"},
                                  {"password", "s3cr3t"}})
                     .value(),
                 1u);
        service = Halvoro::daemonService;
        path = Halvoro::accountManagerPath;
        interface = accountManager;
        signature = "i";
        arguments = {1};
    }

    GreedyClient greedy;
    QVERIFY(greedy.connectToBus());
    for (int i = 0; i < calls; ++i)
        QVERIFY(greedy.call(service, path, interface, member, signature, arguments));

    // Another client is answered while the greedy one reads nothing.
    QDBusMessage otherCall = QDBusMessage::createMethodCall(service, path, interface, member);
    otherCall.setArguments(member == "getEntries" ? QVariantList{0u, 1u}
                           : member == "getEntry" ? QVariantList{0u}
                                                  : QVariantList{1});
    const QDBusMessage answer = QDBusConnection::sessionBus().call(otherCall);
    QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);

    // The greedy client had its first calls answered, then LimitsExceeded: never more than its
    // bound of unread replies. Every call is answered (Hello's reply too).
    GreedyClient::Received received;
    while (received.replies + received.errorNames.size() < calls + 1) {
        const GreedyClient::Received more = greedy.readAll(quietMs);
        QVERIFY2(more.replies + more.errorNames.size() > 0, "calls left unanswered");
        received.replies += more.replies;
        received.errorNames += more.errorNames;
        received.pings += more.pings;
    }
    QCOMPARE(received.replies + received.errorNames.size(), calls + 1);
    QVERIFY2(received.replies > 1, QByteArray::number(received.replies).constData());
    QVERIFY2(received.replies < calls / 2, QByteArray::number(received.replies).constData());
    QVERIFY(!received.errorNames.isEmpty());
    QCOMPARE(received.errorNames.count(limitsExceeded), received.errorNames.size());
    QVERIFY(received.pings > 0);

    // Having read everything and answered the service's pings, it is served again. A call that
    // reaches the service before the answer to its last ping is refused once more, with another
    // ping.
    GreedyClient::Received again;
    for (int attempt = 0; attempt < 3 && again.replies == 0; ++attempt) {
        QVERIFY(greedy.call(service, path, interface, member, signature, arguments));
        again = greedy.readAll(quietMs);
        QCOMPARE(again.replies + again.errorNames.size(), 1);
    }
    QCOMPARE(again.replies, 1);
}

// The test's private bus has the limits of a session bus (Debian's session.conf), not
// dbus-daemon's built-in ones, which let a connection wait for 128 replies at most and so would
// refuse a greedy client's calls before they reach the services.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("bus.conf")));
    if (!dir.isValid() || !config.open(QIODevice::WriteOnly))
        return 1;
    config.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
                 + QFile::encodeName(dir.path()) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
</busconfig>
)");
    config.close();
    QProcess bus;
    bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
               QStringLiteral("--config-file=") + config.fileName()});
    if (!bus.waitForStarted(10000) || !bus.waitForReadyRead(10000))
        return 1;
    while (!bus.canReadLine() && bus.waitForReadyRead(10000)) {
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
    int status = 0;
    {
        TestGreedyClients test;
        status = QTest::qExec(&test, argc, argv);
    }
    bus.terminate();
    bus.waitForFinished(5000);
    return status;
}

#include "tst_greedyclients.moc"
