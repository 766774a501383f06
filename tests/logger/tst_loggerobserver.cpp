// SPDX-License-Identifier: LGPL-2.1-or-later
// The running logger as a Telepathy observer: ObserveChannels called as a channel dispatcher calls
// it, from a connection that owns the dispatcher's name, on channels of the fake connection
// manager; the entries they leave, alone and beside the daemon's hand-over of the same channel.
#include "abstractclient.h"
#include "faketelepathy.h"
#include "halvoronames.h"
#include "loggerrun.h"
#include "testbus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {
// The bus name the logger has to own as an observer; init waits for it. The object path is the
// same name with slashes for dots, as Telepathy clients have it.
const QString observerService = QStringLiteral("org.freedesktop.Telepathy.Client.HalvoroLogger");
const QString observerPath = QStringLiteral("/org/freedesktop/Telepathy/Client/HalvoroLogger");
const QString observerIface = QStringLiteral("org.freedesktop.Telepathy.Client.Observer");
// Put in front of property names, both for the properties sent to the logger and for the keys read
// from its filter.
const QString channelPrefix = QStringLiteral("org.freedesktop.Telepathy.Channel.");

} // namespace

// Lets observed_data hold whole channel descriptions in a test column.
Q_DECLARE_METATYPE(FakeChannelSpec)

class TestLoggerObserver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void observed_data();
    void observed();
    void seenTwice_data();
    void seenTwice();
    void notTheDispatcher();
    void ends_data();
    void ends();
    void filter();
    void hungConnectionElsewhere();
    void protocolAskedOnce();

private:
    // Observes a channel of m_connection. It calls from the dispatcher's connection unless another
    // is given, as notTheDispatcher does.
    QDBusMessage observe(const QString &channelPath, const FakeChannelSpec &spec,
                         const QString &account, QDBusConnection *from = nullptr);
    QDBusMessage observeMessage(const QString &connection, const QString &channelPath,
                                const FakeChannelSpec &spec, const QString &account);

    // QDBusConnection has no default constructor, so an unconnected one stands here until
    // initTestCase opens the real one.
    QDBusConnection m_dispatcher{QString()};
    FakeTelepathy m_telepathy;
    // The connection that observe() puts into its calls. ends() exchanges it for a moment to have
    // its own connection observed.
    QString m_connection;
    // A new logger with an empty log for each test and each data row, made in init and dropped in
    // cleanup. That is why the tests can expect their first entry at index 0.
    std::unique_ptr<StartedLogger> m_run;
};

void TestLoggerObserver::initTestCase()
{
    Halvoro::registerTypes();
    // Both the struct and its list must be registered, or QtDBus cannot pack the channel list in
    // observeMessage.
    qDBusRegisterMetaType<QtTapioca::ChannelDetails>();
    qDBusRegisterMetaType<QList<QtTapioca::ChannelDetails>>();
    // A connection of its own has its own unique name on the bus. The logger can therefore tell
    // calls from the owner of the dispatcher's name apart from those of the rest of this process.
    m_dispatcher =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("dispatcher"));
    QVERIFY(m_dispatcher.registerService(
        QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher")));
    // The protocol has a "-", which account paths write as "_". The expected "local-xmpp" thus
    // shows whether the logger converts a name it takes from a path.
    m_connection = m_telepathy.addConnection(QStringLiteral("haze"), QStringLiteral("local-xmpp"),
                                             QStringLiteral("me"), QStringLiteral("me"));
}

void TestLoggerObserver::init()
{
    m_run = std::make_unique<StartedLogger>();
    QVERIFY(m_run->start());
    // The log service and the observer name are separate. A call sent before the observer name is
    // taken would fail with an unknown service.
    QVERIFY(QTest::qWaitFor(
        [] {
            return QDBusConnection::sessionBus()
                .interface()
                ->isServiceRegistered(observerService)
                .value();
        },
        20000));
}

void TestLoggerObserver::cleanup()
{
    // The process is stopped before its home is dropped, and before the next init looks for the
    // observer name, which it could otherwise still find owned by the old logger.
    m_run->logger.stop(SIGTERM);
    m_run.reset();
}

QDBusMessage TestLoggerObserver::observe(const QString &channelPath, const FakeChannelSpec &spec,
                                         const QString &account, QDBusConnection *from)
{
    return (from ? *from : m_dispatcher)
        .call(observeMessage(m_connection, channelPath, spec, account));
}

QDBusMessage TestLoggerObserver::observeMessage(const QString &connection,
                                                const QString &channelPath,
                                                const FakeChannelSpec &spec, const QString &account)
{
    // What a dispatcher tells about a channel along with its path. A logger whose channel does not
    // answer has only these properties to go by, which ends() makes use of.
    const QVariantMap properties{
        {channelPrefix + QStringLiteral("ChannelType"), spec.type},
        {channelPrefix + QStringLiteral("TargetHandleType"), spec.targetHandleType},
        {channelPrefix + QStringLiteral("TargetHandle"),
         m_telepathy.handle(connection, spec.targetHandleType, spec.targetId)},
        {channelPrefix + QStringLiteral("TargetID"), spec.targetId},
        {channelPrefix + QStringLiteral("Requested"), spec.requested},
        {channelPrefix + QStringLiteral("Interfaces"),
         spec.group ? QStringList{FakeTp::groupIface} : QStringList()}};
    QDBusMessage message = QDBusMessage::createMethodCall(
        observerService, observerPath, observerIface, QStringLiteral("ObserveChannels"));
    const QList<QtTapioca::ChannelDetails> channels{{channelPath, properties}};
    // The order is fixed by the observer interface: account, connection, channels, dispatch
    // operation, requests, further information. The path "/" says that there is no dispatch
    // operation.
    message.setArguments({QVariant::fromValue(QDBusObjectPath(account)),
                          QVariant::fromValue(QDBusObjectPath(connection)),
                          QVariant::fromValue(channels),
                          QVariant::fromValue(QDBusObjectPath(QStringLiteral("/"))),
                          QVariant::fromValue(QList<QDBusObjectPath>()), QVariantMap()});
    return message;
}

void TestLoggerObserver::observed_data()
{
    QTest::addColumn<FakeChannelSpec>("spec");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QStringList>("contacts");
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    FakeChannelSpec requested = chat;
    requested.requested = true;
    FakeChannelSpec room;
    // Handle type 2 is a room, 1 a contact. The room's members include "me", which the expected
    // contacts leave out, and "dave" is still pending but listed after the members.
    room.targetHandleType = 2;
    room.targetId = QStringLiteral("#room");
    room.group = true;
    room.members = QStringList{QStringLiteral("me"), QStringLiteral("carol")};
    room.remotePending = QStringList{QStringLiteral("dave")};
    // telepathy-haze's calls, for XMPP: the peer joins the group when the call is answered.
    FakeChannelSpec media = chat;
    media.type = FakeTp::mediaType;
    media.group = true;
    media.members = QStringList{QStringLiteral("me"), QStringLiteral("bob")};
    const QString haze = QStringLiteral("/org/freedesktop/Telepathy/Account/haze/local_xmpp/me0");
    QTest::newRow("incoming chat, protocol with a '-'")
        << chat << haze << "local-xmpp" << QStringList{QStringLiteral("bob")};
    QTest::newRow("requested chat")
        << requested << haze << "local-xmpp" << QStringList{QStringLiteral("bob")};
    QTest::newRow("room: members, then pending, not the user")
        << room << haze << "local-xmpp"
        << QStringList{QStringLiteral("carol"), QStringLiteral("dave")};
    // The path says jabber and the connection local-xmpp; the entry must have the connection's.
    QTest::newRow("StreamedMedia call")
        << media << "/org/freedesktop/Telepathy/Account/haze/jabber/me0"
        << "local-xmpp" << QStringList{QStringLiteral("bob")};
    // No protocol can be taken from this path, so the entry can only be right if the logger asks
    // the connection.
    QTest::newRow("not an account's path: the connection's protocol")
        << chat << "/org/example/Account"
        << "local-xmpp" << QStringList{QStringLiteral("bob")};
    // The connection's own answer comes first; on a real desktop the two never differ.
    QTest::newRow("another protocol in the account's path: the connection's")
        << chat << "/org/freedesktop/Telepathy/Account/idle/irc/me0"
        << "local-xmpp" << QStringList{QStringLiteral("bob")};
}

void TestLoggerObserver::observed()
{
    QFETCH(FakeChannelSpec, spec);
    QFETCH(QString, account);
    QFETCH(QString, protocol);
    QFETCH(QStringList, contacts);
    // Taken before the channel exists and in whole seconds like the log's times, so the entry's
    // start cannot lie before it.
    const uint start = uint(QDateTime::currentSecsSinceEpoch());
    const QString path = m_telepathy.addChannel(m_connection, spec);
    const QDBusMessage reply = observe(path, spec, account);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // The logger follows the channel after its answer; it has once it has named the contacts.
    QVERIFY(m_run->logger.waitFor("Contacts set to:"));
    // A channel closed before the logger follows it would test a different path; here the close
    // must be what ends the entry.
    m_telepathy.closeChannel(path);
    QVERIFY(QTest::qWaitFor([&] { return m_run->added->size() == 1; }, 20000));
    const QDBusReply<Halvoro::LogEntry> entry = m_run->log->getEntry(0);
    QVERIFY(entry.isValid());
    QVERIFY(entry.value().startTime >= start);
    QVERIFY(entry.value().endTime >= entry.value().startTime);
    QCOMPARE(entry.value().protocol, protocol);
    // A channel the user requested is outgoing, so the flag is the opposite of the spec's.
    QCOMPARE(entry.value().incoming, !spec.requested);
    QCOMPARE(entry.value().contacts, contacts);
    // The same line in the file as for the daemon's channels.
    QVERIFY(m_run->home.read().contains(":" + protocol.toUtf8() + ":"));
}

void TestLoggerObserver::seenTwice_data()
{
    QTest::addColumn<bool>("daemonFirst");
    QTest::newRow("daemon, then dispatcher") << true;
    QTest::newRow("dispatcher, then daemon") << false;
}

void TestLoggerObserver::seenTwice()
{
    // A channel that both halvorod and Mission Control show the logger is one channel.
    QFETCH(bool, daemonFirst);
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_telepathy.addChannel(m_connection, spec);
    const QString account =
        QStringLiteral("/org/freedesktop/Telepathy/Account/haze/local_xmpp/me0");
    const QString service = FakeTelepathy::connectionService(m_connection);
    // The daemon's hand-over goes first in one row and second in the other. Whichever comes second
    // must be accepted without starting a second entry.
    if (daemonFirst)
        QCOMPARE(handChannel(service, m_connection, path, true).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(observe(path, spec, account).type(), QDBusMessage::ReplyMessage);
    if (!daemonFirst) {
        const QDBusMessage reply = handChannel(service, m_connection, path, true);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        // Already followed: the daemon hears that it is taken care of.
        QCOMPARE(reply.arguments(), QVariantList{true});
    }
    m_telepathy.closeChannel(path);
    QVERIFY2(QTest::qWaitFor([&] { return m_run->added->size() == 1; }, 20000),
             m_run->logger.output().constData());
    // Another channel afterwards is logged: the first one's close has been seen by then.
    FakeChannelSpec other;
    other.targetId = QStringLiteral("carol");
    const QString second = m_telepathy.addChannel(m_connection, other);
    QCOMPARE(observe(second, other, account).type(), QDBusMessage::ReplyMessage);
    m_telepathy.closeChannel(second);
    QVERIFY(QTest::qWaitFor([&] { return m_run->added->size() == 2; }, 20000));
    // The wait for one entry would also pass if a duplicate came a little later. With a duplicate
    // of bob there would be three entries here, or bob again at index 1 in place of carol.
    QCOMPARE(m_run->log->numberOfEntries().value(), 2u);
    QCOMPARE(m_run->log->getEntry(0).value().contacts, QStringList{QStringLiteral("bob")});
    QCOMPARE(m_run->log->getEntry(1).value().contacts, QStringList{QStringLiteral("carol")});
}

void TestLoggerObserver::notTheDispatcher()
{
    // Another connection of the same process, which does not own the dispatcher's name. Only the
    // sender differs from a permitted call.
    QDBusConnection stranger =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stranger"));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_telepathy.addChannel(m_connection, spec);
    const QDBusMessage reply = observe(
        path, spec, QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/me0"), &stranger);
    // The call must be refused with Telepathy's own error, not just ignored.
    QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.Telepathy.Error.PermissionDenied"));
    m_telepathy.closeChannel(path);
    // A channel observed afterwards is the first entry.
    FakeChannelSpec other;
    other.targetId = QStringLiteral("carol");
    const QString second = m_telepathy.addChannel(m_connection, other);
    QCOMPARE(
        observe(second, other, QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/me0"))
            .type(),
        QDBusMessage::ReplyMessage);
    m_telepathy.closeChannel(second);
    QVERIFY(QTest::qWaitFor([&] { return m_run->added->size() == 1; }, 20000));
    // Had the refused call been followed all the same, bob's entry would stand at index 0, as his
    // channel was closed first.
    QCOMPARE(m_run->log->getEntry(0).value().contacts, QStringList{QStringLiteral("carol")});
    QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
}

void TestLoggerObserver::filter()
{
    // What Mission Control reads of a running observer: text and calls (Call1 and the older
    // StreamedMedia), to contacts and rooms,
    // recovered when the logger starts late.
    const QDBusMessage reply =
        busCall(observerService, observerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("GetAll"), {observerIface});
    // The reply holds the map in D-Bus form, as does the filter value within it; qdbus_cast
    // unpacks each where it is needed.
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    QCOMPARE(properties.value(QStringLiteral("Recover")).toBool(), true);
    // Each filter becomes one string of channel type and handle type, such as the text type
    // followed by " 1". As a set, the comparison does not depend on the order of the filters, and
    // a missing or extra class fails it.
    QSet<QString> classes;
    for (const QVariantMap &filter :
         qdbus_cast<QList<QVariantMap>>(properties.value(QStringLiteral("ObserverChannelFilter"))))
        classes.insert(
            filter.value(channelPrefix + QStringLiteral("ChannelType")).toString()
            + QLatin1Char(' ')
            + QString::number(
                filter.value(channelPrefix + QStringLiteral("TargetHandleType")).toUInt()));
    QCOMPARE(classes, (QSet<QString>{FakeTp::textType + " 1", FakeTp::textType + " 2",
                                     FakeTp::callType + " 1", FakeTp::callType + " 2",
                                     FakeTp::mediaType + " 1", FakeTp::mediaType + " 2"}));
}

void TestLoggerObserver::ends_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the connection goes away") << "disconnected";
    QTest::newRow("the manager hangs: the channel cannot be followed") << "silent";
    QTest::newRow("the connection goes away while the channel is read") << "gone while read";
}

void TestLoggerObserver::ends()
{
    // However the channel ends, its entry is written, and the dispatcher is answered at once.
    QFETCH(QString, how);
    // A connection apart from the shared one, because this test silences it or has it
    // disconnected, and later tests still need the shared one.
    const QString connection =
        m_telepathy.addConnection(QStringLiteral("haze"), QStringLiteral("local-xmpp"),
                                  QStringLiteral("other"), QStringLiteral("other"));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_telepathy.addChannel(connection, spec);
    const QString saved = m_connection;
    // observe() reads m_connection, so it is exchanged around that one call. It is restored before
    // the reply is checked, because a failing QCOMPARE returns at once.
    m_connection = connection;
    // Silenced before the logger hears of the channel, so none of its questions about it are
    // answered. The reply to ObserveChannels must come all the same, which means it cannot wait
    // for the channel.
    if (how != QLatin1String("disconnected"))
        m_telepathy.setSilent(connection, true);
    const QDBusMessage reply = observe(
        path, spec, QStringLiteral("/org/freedesktop/Telepathy/Account/haze/local_xmpp/o0"));
    m_connection = saved;
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    if (how == QLatin1String("disconnected")) {
        // Makes sure that the disconnection meets a channel already followed; the "gone while
        // read" case covers the earlier moment.
        QVERIFY(m_run->logger.waitFor("Contacts set to:"));
        m_telepathy.setStatus(connection, 2, 2);
    }
    if (how == QLatin1String("gone while read")) {
        // Once the logger has asked the channel, which the hung manager does not answer.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QList<FakeCall> calls = m_telepathy.calls();
                return std::any_of(calls.begin(), calls.end(), [&](const FakeCall &call) {
                    return call.path == path && call.member == QLatin1String("GetAll");
                });
            },
            20000));
        // The logger's question is still open when the connection goes, so it must write the entry
        // without waiting for that answer.
        m_telepathy.setStatus(connection, 2, 2);
    }
    // The channel is not closed in any of the rows: the entry has to come from the lost connection
    // or from giving up on the channel.
    QVERIFY(QTest::qWaitFor([&] { return m_run->added->size() == 1; }, 20000));
    // Lifted only after the entry is there, so a late answer cannot have helped to write it.
    m_telepathy.setSilent(connection, false);
    const Halvoro::LogEntry entry = m_run->log->getEntry(0).value();
    // In the two silent rows the connection told nothing. The contact can then only come from the
    // TargetID in the call, and the protocol from the account path, where local_xmpp stands for
    // local-xmpp.
    QCOMPARE(entry.contacts, QStringList{QStringLiteral("bob")});
    QCOMPARE(entry.protocol, QStringLiteral("local-xmpp"));
    QVERIFY(entry.endTime >= entry.startTime);
    // The logger is still there for the next one.
    QCOMPARE(m_run->log->numberOfEntries().value(), 1u);
}

// Rooms of a connection that hangs, observed among rooms of a healthy one: the healthy rooms are
// read while the hung ones wait, each logged with its members; the hung ones are logged too, once
// their connection has had its bound, and their connection is asked its protocol once.
void TestLoggerObserver::hungConnectionElsewhere()
{
    const QString hung = m_telepathy.addConnection(
        QStringLiteral("gabble"), QStringLiteral("jabber"), QStringLiteral("hung"));
    m_telepathy.setSilent(hung, true);
    // Used for the healthy rooms as well. Their entries must still say local-xmpp, the answer of
    // their own connection, and not the jabber in this path.
    const QString account =
        QStringLiteral("/org/freedesktop/Telepathy/Account/gabble/jabber/hung0");
    const int count = 100;
    // The records are counted at the end, so calls from earlier tests must not be among them.
    m_telepathy.clearRecords();
    QSet<QString> healthy;
    for (int i = 0; i < count; ++i) {
        FakeChannelSpec room;
        room.targetHandleType = 2;
        room.group = true;
        room.targetId = QStringLiteral("#stuck%1").arg(i);
        room.members = QStringList{QStringLiteral("me"), QStringLiteral("waiting%1").arg(i)};
        // Each round observes a stuck room first and a healthy one after it, so that if questions
        // were asked strictly in turn, the healthy rooms would be held up behind the hung ones.
        const QString stuck = m_telepathy.addChannel(hung, room);
        QCOMPARE(m_dispatcher.call(observeMessage(hung, stuck, room, account)).type(),
                 QDBusMessage::ReplyMessage);
        room.targetId = QStringLiteral("#chat%1").arg(i);
        room.members = QStringList{QStringLiteral("me"), QStringLiteral("friend%1").arg(i)};
        const QString chat = m_telepathy.addChannel(m_connection, room);
        healthy.insert(chat);
        QCOMPARE(m_dispatcher.call(observeMessage(m_connection, chat, room, account)).type(),
                 QDBusMessage::ReplyMessage);
    }
    // Every healthy room has had its members read; they are closed only then, so that what the
    // entries name is what the logger read while the room was open.
    const auto membersRead = [&] {
        // A set of paths, so a room read twice counts once and the total reaches the count only
        // when all the rooms were read.
        QSet<QString> read;
        for (const FakeCall &call : m_telepathy.calls())
            if (healthy.contains(call.path) && call.member == QLatin1String("GetAll")
                && call.arguments.value(0) == FakeTp::groupIface)
                read.insert(call.path);
        return read.size();
    };
    QVERIFY2(QTest::qWaitFor([&] { return membersRead() == count; }, 60000),
             qPrintable(QStringLiteral("%1 of %2 rooms read").arg(membersRead()).arg(count)));
    for (const QString &chat : std::as_const(healthy))
        m_telepathy.closeChannel(chat);
    // 200 entries: 100 from the rooms just closed and 100 from the hung ones. Those are not closed
    // here, so their entries must come from the logger giving up on the connection.
    QVERIFY2(QTest::qWaitFor([&] { return m_run->added->size() == 2 * count; }, 60000),
             qPrintable(QString::number(m_run->added->size())));
    QSet<QString> friends;
    int waiting = 0;
    for (const QVariantList &entry : servedEntries(*m_run->log)) {
        const QStringList contacts = entry.value(5).toStringList();
        if (contacts.size() == 1 && contacts.first().startsWith(QLatin1String("friend"))) {
            // Collected as a set: two entries for one room would leave fewer than 100 different
            // names and fail the check below.
            friends.insert(contacts.first());
            QCOMPARE(entry.value(3).toString(), QStringLiteral("local-xmpp"));
        } else {
            // What a connection that does not answer can tell: nothing of its members.
            QCOMPARE(contacts, QStringList{QStringLiteral("unknown")});
            // The hung connection did not say its protocol, so this comes from the account path.
            QCOMPARE(entry.value(3).toString(), QStringLiteral("jabber"));
            ++waiting;
        }
    }
    QCOMPARE(friends.size(), count);
    QCOMPARE(waiting, count);
    int asked = 0;
    // A matching call adds 1, any other 0. Asking once for each of the hundred hung rooms would
    // give 100.
    for (const FakeCall &call : m_telepathy.calls())
        asked += call.path == hung && call.member == QLatin1String("GetProtocol");
    QCOMPARE(asked, 1);
    // Lets the fake answer for this connection again, so that the tests that follow do not have a
    // silent one among theirs.
    m_telepathy.setSilent(hung, false);
}

// A connection that cannot tell its protocol is asked once, not once for every channel.
void TestLoggerObserver::protocolAskedOnce()
{
    // Its own connection, because the logger must not have asked for its protocol before.
    const QString connection =
        m_telepathy.addConnection(QStringLiteral("haze"), QStringLiteral("local-xmpp"),
                                  QStringLiteral("untold"), QStringLiteral("untold"));
    const int count = 10;
    // GetProtocol is answered with an error instead of silence, unlike in the test before: a
    // refusal too must be remembered as the answer.
    m_telepathy.failNext(QStringLiteral("GetProtocol"),
                         QStringLiteral("org.freedesktop.Telepathy.Error.NotAvailable"),
                         QStringLiteral("cannot tell"));
    m_telepathy.clearRecords();
    const QString account =
        QStringLiteral("/org/freedesktop/Telepathy/Account/haze/local_xmpp/untold0");
    for (int i = 0; i < count; ++i) {
        FakeChannelSpec chat;
        chat.targetId = QStringLiteral("asked%1").arg(i);
        const QString path = m_telepathy.addChannel(connection, chat);
        QCOMPARE(m_dispatcher.call(observeMessage(connection, path, chat, account)).type(),
                 QDBusMessage::ReplyMessage);
        // The number ties the wait to this channel. With names from asked0 to asked9, none is the
        // beginning of another, so a match cannot belong to a later channel.
        QVERIFY(m_run->logger.waitFor("asked" + QByteArray::number(i)));
        m_telepathy.closeChannel(path);
        // Each entry is complete before the next channel is observed. The logger thus has no
        // channel of this connection open in between and must keep what it knows beyond the end of
        // a channel.
        QVERIFY(QTest::qWaitFor([&] { return m_run->added->size() == i + 1; }, 20000));
    }
    // With the connection's answer failed, the protocol can be taken from the account path, where
    // "_" is turned back into "-".
    for (const QVariantList &entry : servedEntries(*m_run->log))
        QCOMPARE(entry.value(3).toString(), QStringLiteral("local-xmpp"));
    int asked = 0;
    for (const FakeCall &call : m_telepathy.calls())
        asked += call.path == connection && call.member == QLatin1String("GetProtocol");
    QCOMPARE(asked, 1);
}

HALVORO_TEST_MAIN(TestLoggerObserver)
#include "tst_loggerobserver.moc"
