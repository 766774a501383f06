// The Telepathy client layer against a real connection manager: telepathy-idle, activated on the
// private bus, with two connections to an ngircd of our own on 127.0.0.1. Skipped when either is
// not installed.
#include "qttapioca.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace QtTapioca;

namespace {
const QString idleBinary = QStringLiteral("/usr/lib/telepathy/telepathy-idle");
const QString tp = QStringLiteral("org.freedesktop.Telepathy");
const QString connectionIface = tp + QStringLiteral(".Connection");
const QString key = tp + QStringLiteral(".Channel.");

// A port on 127.0.0.1 that nothing listens on right now.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

QDBusMessage call(const QString &service, const QString &path, const QString &iface,
                  const QString &member, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, iface, member);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message);
}

uint status(const QString &service, const QString &path)
{
    const QDBusMessage reply =
        call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
             QStringLiteral("Get"), {connectionIface, "Status"});
    return reply.type() == QDBusMessage::ReplyMessage
               ? reply.arguments().value(0).value<QDBusVariant>().variant().toUInt()
               : 2u;
}

// The open channel of `connection` with the target `id`, if any.
Channel *channelWith(Connection &connection, const QString &id)
{
    const QList<Channel *> channels = connection.openChannels();
    for (Channel *channel : channels)
        if (channel->target()->uri() == id)
            return channel;
    return nullptr;
}

QStringList uris(const QList<Contact *> &contacts)
{
    QStringList list;
    for (Contact *contact : contacts)
        list.append(contact->uri());
    return list;
}
} // namespace

class TestIdleInterop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void privateChat();
    void room();
    void disconnect();

private:
    // A new idle connection for `nick`, connected; its bus name and path.
    bool connectAs(const QString &nick, QString *service, QString *path);
    QString createChannel(const QString &service, const QString &path, uint handleType,
                          const QString &id);

    QTemporaryDir m_dir;
    QProcess m_ircd;
    QProcess m_idle;
    quint16 m_port = 0;
    QString m_aliceService, m_alicePath, m_bobService, m_bobPath;
    std::unique_ptr<Connection> m_alice, m_bob;
};

void TestIdleInterop::initTestCase()
{
    if (!QFile::exists(idleBinary))
        QSKIP("telepathy-idle is not installed (Debian package telepathy-idle)");
    const QString ngircd =
        QStandardPaths::findExecutable(QStringLiteral("ngircd"), {"/usr/sbin", "/usr/bin"});
    if (ngircd.isEmpty())
        QSKIP("ngircd is not installed (Debian package ngircd)");

    // An IRC server of our own, on loopback, never the system's.
    m_port = freePort();
    QVERIFY(m_port);
    QVERIFY(m_dir.isValid());
    QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ReadOther
                                            | QFile::WriteOther | QFile::ExeOther);
    const QString config = m_dir.filePath(QStringLiteral("ngircd.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[Global]\n\tName = irc.test.local\n\tInfo = interop test server\n"
                              "\tAdminInfo1 = test\n\tAdminInfo2 = test\n"
                              "\tAdminEMail = test@localhost\n\tListen = 127.0.0.1\n"
                              "\tPorts = %1\n\tMotdPhrase = test\n\tPidFile = %2\n"
                              "[Limits]\n\tMaxConnectionsIP = 0\n\tMaxNickLength = 30\n"
                              "[Options]\n\tDNS = no\n\tIdent = no\n\tPAM = no\n")
                   .arg(m_port)
                   .arg(m_dir.filePath(QStringLiteral("ngircd.pid")))
                   .toUtf8());
    file.close();
    m_ircd.setProcessChannelMode(QProcess::MergedChannels);
    m_ircd.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_ircd.start(ngircd, {"-n", "-f", config});
    QByteArray log;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     log += m_ircd.readAll();
                     return log.contains(" ready.") || m_ircd.state() == QProcess::NotRunning;
                 },
                 15000)
                 && log.contains(" ready."),
             log.constData());

    // The manager, started by us on the private bus and kept running while it has no
    // connection.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("IDLE_PERSIST"), QStringLiteral("1"));
    m_idle.setProcessEnvironment(environment);
    m_idle.setProcessChannelMode(QProcess::ForwardedChannels);
    m_idle.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_idle.start(idleBinary, {});
    QVERIFY(QTest::qWaitFor(
        [] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                tp + QStringLiteral(".ConnectionManager.idle"));
        },
        15000));

    QVERIFY(connectAs(QStringLiteral("Alice"), &m_aliceService, &m_alicePath));
    QVERIFY(connectAs(QStringLiteral("bob"), &m_bobService, &m_bobPath));
    m_alice = std::make_unique<Connection>(m_aliceService, m_alicePath);
    m_bob = std::make_unique<Connection>(m_bobService, m_bobPath);
}

void TestIdleInterop::cleanupTestCase()
{
    for (const auto &[service, path] :
         {std::pair{m_aliceService, m_alicePath}, std::pair{m_bobService, m_bobPath}})
        if (!service.isEmpty())
            call(service, path, connectionIface, QStringLiteral("Disconnect"));
    m_alice.reset();
    m_bob.reset();
    for (QProcess *process : {&m_idle, &m_ircd}) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(10000))
                process->kill();
        }
    }
}

bool TestIdleInterop::connectAs(const QString &nick, QString *service, QString *path)
{
    const QVariantMap parameters{
        {"account", nick}, {"server", QStringLiteral("127.0.0.1")}, {"port", uint(m_port)}};
    const QDBusMessage reply =
        call(tp + QStringLiteral(".ConnectionManager.idle"),
             QStringLiteral("/org/freedesktop/Telepathy/ConnectionManager/idle"),
             tp + QStringLiteral(".ConnectionManager"), QStringLiteral("RequestConnection"),
             {QStringLiteral("irc"), parameters});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("RequestConnection: %s", qPrintable(reply.errorMessage()));
        return false;
    }
    *service = reply.arguments().at(0).toString();
    *path = reply.arguments().at(1).value<QDBusObjectPath>().path();
    call(*service, *path, connectionIface, QStringLiteral("Connect"));
    return QTest::qWaitFor([&] { return status(*service, *path) == 0; }, 20000);
}

QString TestIdleInterop::createChannel(const QString &service, const QString &path, uint handleType,
                                       const QString &id)
{
    const QVariantMap request{{key + "ChannelType", key + "Type.Text"},
                              {key + "TargetHandleType", handleType},
                              {key + "TargetID", id}};
    const QDBusMessage reply = call(service, path, connectionIface + ".Interface.Requests",
                                    QStringLiteral("CreateChannel"), {request});
    return reply.type() == QDBusMessage::ReplyMessage
               ? reply.arguments().value(0).value<QDBusObjectPath>().path()
               : QString();
}

void TestIdleInterop::privateChat()
{
    // One process serves both connections under one unique name.
    QCOMPARE(m_alice->protocol(), QStringLiteral("irc"));
    QVERIFY(m_alice->userContact());
    QCOMPARE(m_alice->userContact()->uri(), QStringLiteral("alice"));
    QCOMPARE(m_bob->userContact()->uri(), QStringLiteral("bob"));

    const QString path = createChannel(m_aliceService, m_alicePath, 1, QStringLiteral("bob"));
    QVERIFY(!path.isEmpty());
    auto *toBob = qobject_cast<TextChannel *>(m_alice->channel(path));
    QVERIFY(toBob);
    QCOMPARE(toBob->serviceName(), m_aliceService);
    QCOMPARE(toBob->target()->handle()->type(), 1u);
    QCOMPARE(toBob->target()->uri(), QStringLiteral("bob"));
    QVERIFY(!toBob->hasGroupSupport());
    // bob as alice's connection knows him is not bob's own contact.
    auto *bobTarget = qobject_cast<Contact *>(toBob->target());
    QVERIFY(bobTarget);
    QVERIFY(*bobTarget != *m_bob->userContact());

    toBob->sendMessage(QStringLiteral("hello bob"));
    TextChannel *fromAlice = nullptr;
    QTRY_VERIFY((fromAlice = qobject_cast<TextChannel *>(channelWith(*m_bob, "alice"))));
    QList<TextChannel::Message> pending;
    QTRY_COMPARE((pending = fromAlice->pendingMessages()).size(), 1);
    QCOMPARE(pending.first().text(), QStringLiteral("hello bob"));
    QCOMPARE(pending.first().type(), 0u);
    fromAlice->acknowledge(pending.first());
    QVERIFY(fromAlice->pendingMessages().isEmpty());

    // idle sends each message as Received and MessageReceived: one messageReceived each.
    QSignalSpy received(fromAlice, &TextChannel::messageReceived);
    toBob->sendMessage(QStringLiteral("ping?"));
    QTRY_COMPARE(received.size(), 1);
    toBob->sendMessage(QStringLiteral("marker"));
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(received.at(0).first().value<TextChannel::Message>().text(), QStringLiteral("ping?"));
    QCOMPARE(received.at(1).first().value<TextChannel::Message>().text(), QStringLiteral("marker"));
    pending = fromAlice->pendingMessages();
    QCOMPARE(pending.size(), 2);
    QCOMPARE(pending.at(0).text(), QStringLiteral("ping?"));
    QCOMPARE(pending.at(0).id(), received.at(0).first().value<TextChannel::Message>().id());
    for (const TextChannel::Message &message : pending)
        fromAlice->acknowledge(message);
    QVERIFY(fromAlice->pendingMessages().isEmpty());
}

void TestIdleInterop::room()
{
    const QString alicePath =
        createChannel(m_aliceService, m_alicePath, 2, QStringLiteral("#Test"));
    QVERIFY(!alicePath.isEmpty());
    Channel *room = m_alice->channel(alicePath);
    QVERIFY(room);
    QVERIFY(qobject_cast<TextChannel *>(room));
    QCOMPARE(room->target()->handle()->type(), 2u);
    QCOMPARE(room->target()->uri(), QStringLiteral("#test"));
    QVERIFY(room->hasGroupSupport());
    ContactGroup *group = room->contactGroup();
    QVERIFY(group);
    QCOMPARE(group->channel(), room);
    QTRY_COMPARE(uris(group->contacts()), QStringList{"alice"});

    // bob joins: one contactEntered, though idle sends both member signals.
    QSignalSpy entered(group, &ContactGroup::contactEntered);
    QVERIFY(!createChannel(m_bobService, m_bobPath, 2, QStringLiteral("#test")).isEmpty());
    QTRY_COMPARE(uris(group->contacts()), (QStringList{"alice", "bob"}));
    QTRY_COMPARE(entered.size(), 1);
    Contact *bob = entered.first().first().value<Contact *>();
    QCOMPARE(bob->uri(), QStringLiteral("bob"));
    QCOMPARE(bob, group->contacts().at(1));
    // A marker: a second room's join reaches alice only after everything about the first.
    const QString otherRoom =
        createChannel(m_aliceService, m_alicePath, 2, QStringLiteral("#second"));
    Channel *second = m_alice->channel(otherRoom);
    QVERIFY(second && second->contactGroup());
    QSignalSpy secondEntered(second->contactGroup(), &ContactGroup::contactEntered);
    QVERIFY(!createChannel(m_bobService, m_bobPath, 2, QStringLiteral("#second")).isEmpty());
    QTRY_COMPARE(secondEntered.size(), 1);
    QCOMPARE(entered.size(), 1);
}

void TestIdleInterop::disconnect()
{
    const QList<Channel *> open = m_alice->openChannels();
    QVERIFY(!open.isEmpty());
    QList<std::shared_ptr<QSignalSpy>> spies;
    for (Channel *channel : open)
        spies.append(std::make_shared<QSignalSpy>(channel, &Channel::closed));
    QSignalSpy bobKept(m_bob->openChannels().first(), &Channel::closed);

    call(m_aliceService, m_alicePath, connectionIface, QStringLiteral("Disconnect"));
    for (const auto &spy : spies)
        QTRY_COMPARE(spy->size(), 1);
    QVERIFY(m_alice->openChannels().isEmpty());
    QCOMPARE(m_alice->protocol(), QStringLiteral("irc")); // read before; kept
    QVERIFY(!m_alice->userContact());
    m_aliceService.clear();
    // The other connection of the same process is untouched.
    QVERIFY(!m_bob->openChannels().isEmpty());
    QCOMPARE(bobKept.size(), 0);
}

HALVORO_TEST_MAIN(TestIdleInterop)
#include "tst_idleinterop.moc"
