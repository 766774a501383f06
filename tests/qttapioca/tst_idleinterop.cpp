// SPDX-License-Identifier: LGPL-2.1-or-later
// The Telepathy client layer against a real connection manager: telepathy-idle, started on the
// private bus, with two connections to an ngircd of our own on 127.0.0.1. Skipped when either is
// not installed.
#include "contacturis.h"
#include "ircserver.h"
#include "qttapioca.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace QtTapioca;

namespace {
// The two names after this one are built from it, so it stays first.
const QString tp = QStringLiteral("org.freedesktop.Telepathy");
const QString connectionIface = tp + QStringLiteral(".Connection");
const QString key = tp + QStringLiteral(".Channel.");

// The open channel of `connection` with the target `id`, if any.
Channel *channelWith(Connection &connection, const QString &id)
{
    // Identifiers are compared exactly, so callers pass the normalised form: "alice", although the
    // nick was requested as "Alice".
    const QList<Channel *> channels = connection.openChannels();
    for (Channel *channel : channels)
        if (channel->target()->uri() == id)
            return channel;
    // Null is an ordinary result while a channel has not arrived yet; privateChat polls until it
    // is something else.
    return nullptr;
}
} // namespace

// The tests share two live connections and run in order of declaration. disconnect must stay last:
// it ends alice's connection, and it needs the channels that privateChat and room leave open on
// both sides.
class TestIdleInterop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void privateChat();
    void room();
    void loadChannel();
    void disconnect();

private:
    // A new idle connection for `nick`, connected; its bus name and path.
    bool connectAs(const QString &nick, QString *service, QString *path);
    // The object path of the new channel, or an empty string if the manager refused it.
    QString createChannel(const QString &service, const QString &path, uint handleType,
                          const QString &id);

    // Members are destroyed in reverse order, so the client objects go before the manager process,
    // and that before the server.
    IrcServer m_irc;
    QProcess m_idle;
    // An empty service name means that there is nothing to disconnect; cleanupTestCase checks for
    // it.
    QString m_aliceService, m_alicePath, m_bobService, m_bobPath;
    std::unique_ptr<Connection> m_alice, m_bob;
};

void TestIdleInterop::initTestCase()
{
    // The server comes first, as connectAs needs its port.
    HALVORO_START_IRC(m_irc);

    // The manager, started by us on the private bus and kept running while it has no
    // connection.
    QVERIFY(startManager(m_idle, IrcServer::idleProgram(), QStringLiteral("IDLE_PERSIST"),
                         tp + QStringLiteral(".ConnectionManager.idle")));

    // A failure here skips the tests but not cleanupTestCase, which therefore has to cope with
    // empty names and null pointers. The client objects are made only when both connections report
    // that they are connected.
    QVERIFY(connectAs(QStringLiteral("Alice"), &m_aliceService, &m_alicePath));
    QVERIFY(connectAs(QStringLiteral("bob"), &m_bobService, &m_bobPath));
    m_alice = std::make_unique<Connection>(m_aliceService, m_alicePath);
    m_bob = std::make_unique<Connection>(m_bobService, m_bobPath);
}

void TestIdleInterop::cleanupTestCase()
{
    // The connections are ended while the manager still runs to take the call. One that never came
    // about, or that disconnect() has already ended, has an empty name and is passed over.
    for (const auto &[service, path] :
         {std::pair{m_aliceService, m_alicePath}, std::pair{m_bobService, m_bobPath}})
        if (!service.isEmpty())
            busCall(service, path, connectionIface, QStringLiteral("Disconnect"));
    m_alice.reset();
    m_bob.reset();
    stopManager(m_idle);
}

bool TestIdleInterop::connectAs(const QString &nick, QString *service, QString *path)
{
    // The port is widened to uint, so it travels as D-Bus type u.
    const QVariantMap parameters{
        {"account", nick}, {"server", QStringLiteral("127.0.0.1")}, {"port", uint(m_irc.port())}};
    const QDBusMessage reply =
        busCall(tp + QStringLiteral(".ConnectionManager.idle"),
                QStringLiteral("/org/freedesktop/Telepathy/ConnectionManager/idle"),
                tp + QStringLiteral(".ConnectionManager"), QStringLiteral("RequestConnection"),
                {QStringLiteral("irc"), parameters});
    // The caller sees only false, so the manager's reason is printed here.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("RequestConnection: %s", qPrintable(reply.errorMessage()));
        return false;
    }
    *service = reply.arguments().at(0).toString();
    *path = reply.arguments().at(1).value<QDBusObjectPath>().path();
    // The reply to Connect does not mean that the connection is up. The outcome is read from the
    // status, where 0 is connected, for up to 20 seconds. Both names are already stored by then,
    // so cleanupTestCase can disconnect an attempt that timed out.
    busCall(*service, *path, connectionIface, QStringLiteral("Connect"));
    return QTest::qWaitFor([&] { return connectionStatus(*service, *path) == 0; }, 20000);
}

QString TestIdleInterop::createChannel(const QString &service, const QString &path, uint handleType,
                                       const QString &id)
{
    // Handle type 1 asks for a contact and 2 for a room; the identifier is a nick or a room name
    // accordingly.
    const QVariantMap request{{key + "ChannelType", key + "Type.Text"},
                              {key + "TargetHandleType", handleType},
                              {key + "TargetID", id}};
    const QDBusMessage reply = busCall(service, path, connectionIface + ".Interface.Requests",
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

    // The call goes past the client layer, straight to the manager. That alice's Connection then
    // knows the channel shows that it follows the manager's signals, not just its own requests.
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
    // Both have the uri "bob", so equality must take the connection into account as well.
    QVERIFY(*bobTarget != *m_bob->userContact());

    toBob->sendMessage(QStringLiteral("hello bob"));
    TextChannel *fromAlice = nullptr;
    // Bob requested nothing: the incoming message opens the channel on his side, with the sender
    // as its target. The assignment sits inside the macro so that each poll looks again.
    QTRY_VERIFY((fromAlice = qobject_cast<TextChannel *>(channelWith(*m_bob, "alice"))));
    QList<TextChannel::Message> pending;
    // The list of the last poll is kept, so the checks below see the same message that ended the
    // wait.
    QTRY_COMPARE((pending = fromAlice->pendingMessages()).size(), 1);
    QCOMPARE(pending.first().text(), QStringLiteral("hello bob"));
    QCOMPARE(pending.first().type(), 0u);
    // Acknowledging takes the message off the pending list at once, which is checked without
    // waiting. It also lets the later count start from zero.
    fromAlice->acknowledge(pending.first());
    QVERIFY(fromAlice->pendingMessages().isEmpty());

    // idle sends each message as Received and MessageReceived: one messageReceived each.
    QSignalSpy received(fromAlice, &TextChannel::messageReceived);
    // Waiting for one signal cannot show that no second one follows. The marker does: were "ping?"
    // reported twice, the repeat would come before "marker" and stand at index 1, where the text
    // comparison would fail.
    toBob->sendMessage(QStringLiteral("ping?"));
    QTRY_COMPARE(received.size(), 1);
    toBob->sendMessage(QStringLiteral("marker"));
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(received.at(0).first().value<TextChannel::Message>().text(), QStringLiteral("ping?"));
    QCOMPARE(received.at(1).first().value<TextChannel::Message>().text(), QStringLiteral("marker"));
    pending = fromAlice->pendingMessages();
    QCOMPARE(pending.size(), 2);
    QCOMPARE(pending.at(0).text(), QStringLiteral("ping?"));
    // The same id in the signal and in the pending list lets a client acknowledge a message it got
    // from either.
    QCOMPARE(pending.at(0).id(), received.at(0).first().value<TextChannel::Message>().id());
    // The loop runs over our own copy of the list, so acknowledging does not change what is being
    // iterated.
    for (const TextChannel::Message &message : pending)
        fromAlice->acknowledge(message);
    QVERIFY(fromAlice->pendingMessages().isEmpty());
}

void TestIdleInterop::room()
{
    // Requested as "#Test" and expected back as "#test": room names are normalised like nicks.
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
    // The own membership may come after the channel itself, so it is waited for. It must also be
    // in before the spy below starts, or alice could be counted as a newcomer.
    QTRY_COMPARE(uris(group->contacts()), QStringList{"alice"});

    // bob joins: one contactEntered, though idle sends both member signals.
    QSignalSpy entered(group, &ContactGroup::contactEntered);
    // The normalised name leads bob into the same room as alice's "#Test".
    QVERIFY(!createChannel(m_bobService, m_bobPath, 2, QStringLiteral("#test")).isEmpty());
    QTRY_COMPARE(uris(group->contacts()), (QStringList{"alice", "bob"}));
    QTRY_COMPARE(entered.size(), 1);
    Contact *bob = entered.first().first().value<Contact *>();
    QCOMPARE(bob->uri(), QStringLiteral("bob"));
    // Pointers are compared: the signal must carry the very object that the group lists, not an
    // equal copy.
    QCOMPARE(bob, group->contacts().at(1));
    // A marker: a second room's join reaches alice only after everything about the first.
    const QString otherRoom =
        createChannel(m_aliceService, m_alicePath, 2, QStringLiteral("#second"));
    Channel *second = m_alice->channel(otherRoom);
    QVERIFY(second && second->contactGroup());
    QSignalSpy secondEntered(second->contactGroup(), &ContactGroup::contactEntered);
    QVERIFY(!createChannel(m_bobService, m_bobPath, 2, QStringLiteral("#second")).isEmpty());
    // Signals from one sender arrive in order, so a duplicate for the first room would be in by
    // now and the count below would be 2.
    QTRY_COMPARE(secondEntered.size(), 1);
    QCOMPARE(entered.size(), 1);
}

// A channel read from its own properties, as offers are read: an open one comes with its type and
// target; one closed at once after it was made is still handed over, and then closes.
void TestIdleInterop::loadChannel()
{
    // done tells a callback that has not run from one that brought no channel. closed is a counter
    // and not a flag, so that a repeated signal shows.
    struct Loaded
    {
        bool done = false;
        bool reachable = false;
        QString type, target;
        int closed = 0;
    };
    // The lambdas keep the pointer after load() has returned, since closed may come much later.
    // The Loaded object must therefore outlive the channel's last signal.
    auto load = [&](const QString &path, Loaded *loaded) {
        m_alice->loadChannel(path, this, [this, loaded](Channel *channel, bool reachable) {
            loaded->done = true;
            loaded->reachable = reachable;
            // Without a channel the strings stay empty, but done is already set, so the wait ends
            // at once and not after ten seconds.
            if (!channel)
                return;
            loaded->type = channel->channelType();
            loaded->target = channel->target()->uri();
            connect(channel, &Channel::closed, this, [loaded] { ++loaded->closed; });
        });
        return QTest::qWaitFor([&] { return loaded->done; }, 10000);
    };

    // Nobody called dave is connected by this suite; a private channel opens whether or not its
    // target is online.
    const QString open = createChannel(m_aliceService, m_alicePath, 1, QStringLiteral("dave"));
    QVERIFY(!open.isEmpty());
    Loaded live;
    QVERIFY(load(open, &live));
    QVERIFY(live.reachable);
    QCOMPARE(live.type, key + QStringLiteral("Type.Text"));
    QCOMPARE(live.target, QStringLiteral("dave"));

    const QString brief = createChannel(m_aliceService, m_alicePath, 1, QStringLiteral("erin"));
    QVERIFY(!brief.isEmpty());
    // The channel is closed before it is loaded, so its properties are gone when the client asks
    // for them.
    QCOMPARE(
        busCall(m_aliceService, brief, tp + QStringLiteral(".Channel"), QStringLiteral("Close"))
            .type(),
        QDBusMessage::ReplyMessage);
    Loaded gone;
    QVERIFY(load(brief, &gone));
    // reachable stays true although nothing could be read, so it is the empty type that gives away
    // a channel already closed.
    QVERIFY(gone.reachable);
    QCOMPARE(gone.type, QString());
    QCOMPARE(gone.target, QString());
    // The handler is connected only inside the callback, so this count also shows that closed is
    // emitted after the channel was handed over, not before.
    QTRY_COMPARE(gone.closed, 1);

    QCOMPARE(busCall(m_aliceService, open, tp + QStringLiteral(".Channel"), QStringLiteral("Close"))
                 .type(),
             QDBusMessage::ReplyMessage);
    QTRY_COMPARE(live.closed, 1);
    // Closing one channel must not make the other report its end again.
    QCOMPARE(gone.closed, 1);
}

void TestIdleInterop::disconnect()
{
    // The list is taken beforehand, as openChannels() is empty after the disconnect. Earlier tests
    // left the channels to bob and the rooms open.
    const QList<Channel *> open = m_alice->openChannels();
    QVERIFY(!open.isEmpty());
    // A QSignalSpy is a QObject and cannot be copied, so the list holds shared pointers.
    QList<std::shared_ptr<QSignalSpy>> spies;
    for (Channel *channel : open)
        spies.append(std::make_shared<QSignalSpy>(channel, &Channel::closed));
    QSignalSpy bobKept(m_bob->openChannels().first(), &Channel::closed);

    busCall(m_aliceService, m_alicePath, connectionIface, QStringLiteral("Disconnect"));
    // Every channel must report its end exactly once, though it was the connection that went and
    // no channel was closed by itself.
    for (const auto &spy : spies)
        QTRY_COMPARE(spy->size(), 1);
    QVERIFY(m_alice->openChannels().isEmpty());
    QCOMPARE(m_alice->protocol(), QStringLiteral("irc")); // read before; kept
    // The own contact goes with the connection, unlike the protocol.
    QVERIFY(!m_alice->userContact());
    // Tells cleanupTestCase that alice's connection has ended, so it is not asked to disconnect
    // again.
    m_aliceService.clear();
    // The other connection of the same process is untouched.
    QVERIFY(!m_bob->openChannels().isEmpty());
    QCOMPARE(bobKept.size(), 0);
}

HALVORO_TEST_MAIN(TestIdleInterop)
#include "tst_idleinterop.moc"
