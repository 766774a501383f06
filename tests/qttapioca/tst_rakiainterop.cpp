// SPDX-License-Identifier: LGPL-2.1-or-later
// The Telepathy client layer against telepathy-rakia, a real SIP connection manager, started on the
// private bus and registered with a SIP peer of our own on 127.0.0.1: calls out (answered, busy,
// declined), a call in, and text. Skipped when rakia or python3 is not installed.
#include "contacturis.h"
#include "qttapioca.h"
#include "sippeer.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace QtTapioca;

namespace {
// Three parties take part in these tests: the client objects under test, rakia on the private bus,
// and a SipPeer that plays the SIP server and the people called. initTestCase() starts the peer,
// then rakia with the peer as its proxy, and keeps one registered connection for all the tests. A
// test tells the peer how to behave, acts through the client or raw bus calls, and checks both
// what the peer saw on the wire and what the client reports. Calls also need playMediaSide(),
// which takes the media engine's part, before they can become active.
const QString tp = QStringLiteral("org.freedesktop.Telepathy");
const QString connectionIface = tp + QStringLiteral(".Connection");
const QString requestsIface = connectionIface + QStringLiteral(".Interface.Requests");
// Ends in a dot so that property names can be appended; close() cuts the dot off to get the
// channel interface itself.
const QString key = tp + QStringLiteral(".Channel.");
const QString manager = tp + QStringLiteral(".ConnectionManager.sofiasip");
} // namespace

class TestRakiaInterop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void callAnswered();
    void callRefused_data();
    void callRefused();
    void incomingCall();
    void text();

private:
    // A new call to `user` at the peer, as the daemon requests it; its CallChannel.
    CallChannel *callTo(const QString &user);
    // A channel of the connection that is not among `before`; null while there is none.
    Channel *newChannel(const QList<Channel *> &before);
    // Ends a call channel and waits for closed().
    bool close(Channel *channel);

    SipPeer m_peer;
    QProcess m_rakia;
    // Both stay empty until RequestConnection has answered, which is how cleanupTestCase() knows
    // whether there is a connection to end.
    QString m_service, m_path;
    std::unique_ptr<Connection> m_connection;
};

void TestRakiaInterop::initTestCase()
{
    const QString missing = SipPeer::missingPeers();
    // A skip in initTestCase() skips all the test functions of the class, so none of them has to
    // check again.
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    QString why;
    // The peer comes first because its port is known only once it runs, and rakia is given that
    // port below.
    QVERIFY2(m_peer.start(&why), qPrintable(why));

    QVERIFY(
        startManager(m_rakia, SipPeer::rakiaProgram(), QStringLiteral("RAKIA_PERSIST"), manager));

    // The port is cast to ushort because the type of the QVariant decides the D-Bus type sent; a
    // plain int would go out as a signed 32-bit number.
    const QVariantMap parameters{{"account", QStringLiteral("sip:alice@127.0.0.1")},
                                 {"proxy-host", QStringLiteral("127.0.0.1")},
                                 {"port", QVariant::fromValue(ushort(m_peer.port()))},
                                 {"local-ip-address", QStringLiteral("127.0.0.1")}};
    const QDBusMessage reply =
        busCall(manager, QStringLiteral("/org/freedesktop/Telepathy/ConnectionManager/sofiasip"),
                tp + QStringLiteral(".ConnectionManager"), QStringLiteral("RequestConnection"),
                {QStringLiteral("sip"), parameters});
    // An error reply has no arguments, so this has to pass before at(0) and at(1) are used.
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    m_service = reply.arguments().at(0).toString();
    m_path = reply.arguments().at(1).value<QDBusObjectPath>().path();
    // The reply is not looked at: the REGISTER seen by the peer and the status below show whether
    // connecting worked.
    busCall(m_service, m_path, connectionIface, QStringLiteral("Connect"));
    QVERIFY(!m_peer.waitFor("REGISTER sip:alice@127.0.0.1").isNull());
    // Status 0 is Telepathy's Connected. The client object is made after it, when the connection
    // has its own contact to report.
    QTRY_COMPARE_WITH_TIMEOUT(connectionStatus(m_service, m_path), 0u, 15000);
    m_connection = std::make_unique<Connection>(m_service, m_path);
    QCOMPARE(m_connection->protocol(), QStringLiteral("sip"));
    QVERIFY(m_connection->userContact());
    QCOMPARE(m_connection->userContact()->uri(), QStringLiteral("sip:alice@127.0.0.1"));
}

void TestRakiaInterop::cleanupTestCase()
{
    if (!m_service.isEmpty())
        busCall(m_service, m_path, connectionIface, QStringLiteral("Disconnect"));
    // The client object is dropped before the manager it talks to is stopped.
    m_connection.reset();
    stopManager(m_rakia);
}

CallChannel *TestRakiaInterop::callTo(const QString &user)
{
    // InitialAudio makes the call start with an audio content; without a content playMediaSide()
    // gives up. The handle type is unsigned, as the property's D-Bus type requires.
    const QVariantMap request{{key + "ChannelType", key + "Type.Call1"},
                              {key + "TargetHandleType", 1u},
                              {key + "TargetID", m_peer.uri(user)},
                              {key + "Type.Call1.InitialAudio", true}};
    const QDBusMessage reply =
        busCall(m_service, m_path, requestsIface, QStringLiteral("CreateChannel"), {request});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("CreateChannel: %s", qPrintable(reply.errorMessage()));
        return nullptr;
    }
    // The first value of the reply is the new channel's path. The result is null as well when the
    // client has no channel there or it is not a CallChannel.
    return qobject_cast<CallChannel *>(
        m_connection->channel(reply.arguments().value(0).value<QDBusObjectPath>().path()));
}

Channel *TestRakiaInterop::newChannel(const QList<Channel *> &before)
{
    // Comparing pointers is enough, since the connection returns the same object for a channel
    // while it is open.
    for (Channel *channel : m_connection->openChannels())
        if (!before.contains(channel))
            return channel;
    return nullptr;
}

bool TestRakiaInterop::close(Channel *channel)
{
    // rakia keeps an ended call open until it is closed.
    QPointer<Channel> guard = channel;
    // The spy has to exist before Close is sent. The guard above turns null when the channel
    // object is deleted.
    QSignalSpy closed(channel, &Channel::closed);
    busCall(channel->serviceName(), channel->objectPath(), key.chopped(1), QStringLiteral("Close"));
    // Succeeds after one closed() and the deletion of the object, so the caller's pointer must not
    // be used after a true result.
    return QTest::qWaitFor([&] { return closed.size() == 1; }, 10000)
           && QTest::qWaitFor([&] { return !guard; }, 5000);
}

void TestRakiaInterop::callAnswered()
{
    // The policy is set before the call is made, as the peer must know its answer when the INVITE
    // arrives. It stays in force until another one is set.
    QVERIFY(m_peer.command("invite-policy answer"));
    CallChannel *call = callTo(QStringLiteral("bob"));
    QVERIFY(call);
    // A call has no group interface here, so its members must come from the call's own properties.
    QVERIFY(!call->hasGroupSupport());
    QCOMPARE(call->target()->uri(), m_peer.uri(QStringLiteral("bob")));
    // The member comes from CallMembers and MemberIdentifiers, before anything is on the wire.
    QCOMPARE(uris(call->members()), QStringList{m_peer.uri(QStringLiteral("bob"))});
    QVERIFY(*call->members().first() == *qobject_cast<Contact *>(call->target()));
    // The call waits for its initiator: nothing is sent until playMediaSide() accepts it.
    QCOMPARE(call->state(), uint(CallChannel::PendingInitiator));
    QVERIFY(!call->activeSince().isValid());

    QSignalSpy activated(call, &CallChannel::activated);
    // Taken in whole seconds around the activation. If it happens at 100.9, this is at most 100
    // and activeSince() cut to seconds is 100, so the bounds hold.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString why;
    QVERIFY2(playMediaSide(m_service, call->objectPath(), &why), qPrintable(why));
    // The peer's lines are waited for in the order they appear on the wire, because waitFor() does
    // not go back to lines it has passed.
    QVERIFY(!m_peer.waitFor("INVITE sip:alice@127.0.0.1 " + m_peer.uri("bob").toUtf8()).isNull());
    QVERIFY(!m_peer.waitFor("ACK").isNull());
    QTRY_COMPARE(call->state(), uint(CallChannel::Active));
    // The signal must have been emitted by the time the state reads Active, and once only.
    QCOMPARE(activated.size(), 1);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY(call->activeSince().isValid());
    QVERIFY(call->activeSince().toSecsSinceEpoch() >= before);
    QVERIFY(call->activeSince().toSecsSinceEpoch() <= after);

    // A client that meets the call only now counts it active from then on.
    {
        Connection late(m_service, m_path);
        auto *seen = qobject_cast<CallChannel *>(late.channel(call->objectPath()));
        QVERIFY(seen);
        QCOMPARE(seen->state(), uint(CallChannel::Active));
        QVERIFY(seen->activeSince().isValid());
        // The late client cannot know when the call really became active, so its time may be later
        // than the first client's but not earlier.
        QVERIFY(seen->activeSince() >= call->activeSince());
        QCOMPARE(uris(seen->members()), uris(call->members()));
    }

    call->hangup();
    QVERIFY(!m_peer.waitFor("BYE").isNull());
    QTRY_COMPARE(call->state(), uint(CallChannel::Ended));
    // Ending the call must not count as another activation.
    QCOMPARE(activated.size(), 1);
    QVERIFY(close(call));
}

void TestRakiaInterop::callRefused_data()
{
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QByteArray>("response");
    QTest::newRow("busy") << QByteArray("busy") << QByteArray("486");
    QTest::newRow("declined") << QByteArray("decline") << QByteArray("603");
}

void TestRakiaInterop::callRefused()
{
    QFETCH(QByteArray, policy);
    // Overrides the policy that an earlier test or row left in the peer.
    QVERIFY(m_peer.command("invite-policy " + policy));
    CallChannel *call = callTo(QStringLiteral("bob"));
    QVERIFY(call);
    QSignalSpy states(call, &CallChannel::stateChanged);
    QSignalSpy activated(call, &CallChannel::activated);
    QString why;
    QVERIFY2(playMediaSide(m_service, call->objectPath(), &why), qPrintable(why));
    QVERIFY(!m_peer.waitFor("INVITE").isNull());
    QTRY_COMPARE(call->state(), uint(CallChannel::Ended));
    QVERIFY(!states.isEmpty());
    // The call goes to Ended without having been active, so there is neither a signal nor a start
    // time.
    QCOMPARE(activated.size(), 0);
    QVERIFY(!call->activeSince().isValid());
    QVERIFY(close(call));
}

void TestRakiaInterop::incomingCall()
{
    // Taken before the peer calls, so that newChannel() can tell the incoming channel from those
    // already open.
    const QList<Channel *> before = m_connection->openChannels();
    QVERIFY(m_peer.command("invite carol"));
    CallChannel *call = nullptr;
    // The assignment inside the condition is repeated on each try, so call holds the channel as
    // soon as it appears. The extra parentheses keep it one macro argument.
    QTRY_VERIFY_WITH_TIMEOUT((call = qobject_cast<CallChannel *>(newChannel(before))), 10000);
    QCOMPARE(call->target()->uri(), m_peer.uri(QStringLiteral("carol")));
    QCOMPARE(uris(call->members()), QStringList{m_peer.uri(QStringLiteral("carol"))});
    QVERIFY(call->state() != CallChannel::Active);
    QVERIFY(!call->activeSince().isValid());

    // Answered here: the peer gets its 200 OK and acknowledges it.
    QString why;
    // Its first step is Accept, which for an incoming call is the answer.
    QVERIFY2(playMediaSide(m_service, call->objectPath(), &why), qPrintable(why));
    QVERIFY(!m_peer.waitFor("RESPONSE 200 INVITE").isNull());
    QTRY_COMPARE(call->state(), uint(CallChannel::Active));
    QVERIFY(call->activeSince().isValid());
    // The caller hangs up.
    QVERIFY(m_peer.command("bye"));
    // The peer ended the call, so this time rakia answers the BYE instead of sending one.
    QVERIFY(!m_peer.waitFor("RESPONSE 200 BYE").isNull());
    QTRY_COMPARE(call->state(), uint(CallChannel::Ended));
    QVERIFY(close(call));
}

void TestRakiaInterop::text()
{
    // A MESSAGE from the peer opens an incoming text channel with the message pending.
    const QList<Channel *> before = m_connection->openChannels();
    QVERIFY(m_peer.command("message dave ping?"));
    TextChannel *fromDave = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((fromDave = qobject_cast<TextChannel *>(newChannel(before))), 10000);
    QCOMPARE(fromDave->target()->uri(), m_peer.uri(QStringLiteral("dave")));
    QList<TextChannel::Message> pending;
    // Retried because the channel can be announced before its message is in the pending list; each
    // try fetches the list anew.
    QTRY_COMPARE((pending = fromDave->pendingMessages()).size(), 1);
    QCOMPARE(pending.first().text(), QStringLiteral("ping?"));
    fromDave->acknowledge(pending.first());

    // A reply goes out as a SIP MESSAGE through the proxy.
    fromDave->sendMessage(QStringLiteral("pong!"));
    // waitFor() compares the start of the line, so this one string checks both the sender and the
    // text.
    QVERIFY(!m_peer.waitFor("MESSAGE sip:alice@127.0.0.1 pong!").isNull());
}

HALVORO_TEST_MAIN(TestRakiaInterop)
#include "tst_rakiainterop.moc"
