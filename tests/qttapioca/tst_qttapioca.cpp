// SPDX-License-Identifier: LGPL-2.1-or-later
// The Telepathy client layer against the fake connection manager on a private bus: channels and
// their targets, contact groups, text channels, closing, and peers that are gone.
#include "contacturis.h"
#include "faketelepathy.h"
#include "qttapioca.h"
#include "testbus.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace QtTapioca;

// Drives the client classes from outside: each test changes a fake connection manager and checks
// what the client objects then return or signal. Every test starts with a new fake holding one irc
// connection and a Connection object looking at it. Results of reads are compared straight after
// the call, while signals come through the event loop and are awaited with the QTRY macros. To
// show that something happened once or not at all, several tests send a later marker change and
// wait for it, relying on signals arriving in the order sent. Functions ending in _data supply the
// rows their namesakes run with.
class TestQtTapioca : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init() before and cleanup() after each test function, and again for each data
    // row, so no row sees channels, handles or logged calls left by another.
    void init();
    void cleanup();
    void channelsAndTargets();
    void groupMembers_data();
    void groupMembers();
    void memberAroundTheRead_data();
    void memberAroundTheRead();
    void contactEquality();
    void textMessages();
    void messagesAroundTheRead_data();
    void messagesAroundTheRead();
    void closed_data();
    void closed();
    void signalsOfOtherConnections();
    void gonePeer();
    void currentMembersOnly();

private:
    // Declared before m_connection, so that even without cleanup() the client object is destroyed
    // first, while the fake it talks to still exists.
    std::unique_ptr<FakeTelepathy> m_fake;
    QString m_path;
    std::unique_ptr<Connection> m_connection;
};

void TestQtTapioca::init()
{
    m_fake = std::make_unique<FakeTelepathy>();
    // The first three arguments become the tail of the bus name and path; the last is the user's
    // own id. It is given as "Alice" but read back as "alice", because the fake hands out ids in
    // lower case.
    m_path = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                   QStringLiteral("alice_40server"), QStringLiteral("Alice"));
    m_connection = std::make_unique<Connection>(FakeTelepathy::connectionService(m_path), m_path);
}

void TestQtTapioca::cleanup()
{
    // The client goes before the manager, the reverse of init(). gonePeer() has already emptied
    // m_fake by this point, and resetting an empty pointer does nothing.
    m_connection.reset();
    m_fake.reset();
}

void TestQtTapioca::channelsAndTargets()
{
    QCOMPARE(m_connection->serviceName(),
             QStringLiteral("org.freedesktop.Telepathy.Connection.fake.irc.alice_40server"));
    QCOMPARE(m_connection->protocol(), QStringLiteral("irc"));
    QVERIFY(m_connection->userContact());
    QCOMPARE(m_connection->userContact()->uri(), QStringLiteral("alice"));
    QVERIFY(m_connection->openChannels().isEmpty());

    // Only the target is set, so this spec also pins down the defaults: a text channel whose
    // target handle type is 1, a contact, with no group.
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("Bob");
    const QString chatPath = m_fake->addChannel(m_path, chat);
    FakeChannelSpec room;
    room.targetHandleType = 2;
    room.targetId = QStringLiteral("#Room");
    room.group = true;
    room.members = QStringList{QStringLiteral("alice")};
    const QString roomPath = m_fake->addChannel(m_path, room);
    FakeChannelSpec call;
    call.type = FakeTp::callType;
    // Same contact as the chat above, differing only in case and channel type. The two must stay
    // separate channels with separate paths.
    call.targetId = QStringLiteral("bob");
    const QString callPath = m_fake->addChannel(m_path, call);

    // The list was empty a moment ago and the test waits for no signal in between, so this call
    // itself has to bring in the new channels. They are expected in the order they were added.
    const QList<Channel *> channels = m_connection->openChannels();
    QCOMPARE(channels.size(), 3);
    QCOMPARE(channels.at(0)->objectPath(), chatPath);
    QCOMPARE(channels.at(1)->objectPath(), roomPath);
    QCOMPARE(channels.at(2)->objectPath(), callPath);
    for (Channel *channel : channels) {
        QCOMPARE(channel->serviceName(), m_connection->serviceName());
        QCOMPARE(channel->connection(), m_connection.get());
    }
    // The same objects each time, and by path.
    QCOMPARE(m_connection->openChannels(), channels);
    QCOMPARE(m_connection->channel(roomPath), channels.at(1));
    // An unknown path gives null rather than a new object, even though it lies below the
    // connection's own path.
    QVERIFY(!m_connection->channel(m_path + QStringLiteral("/Nothing")));

    QVERIFY(qobject_cast<TextChannel *>(channels.at(0)));
    QVERIFY(qobject_cast<TextChannel *>(channels.at(1)));
    // Only text channels get the subclass. A call is still listed, as a plain Channel that reports
    // its type, so callers must check the cast before using text functions.
    QVERIFY(!qobject_cast<TextChannel *>(channels.at(2)));
    QCOMPARE(channels.at(2)->channelType(), FakeTp::callType);

    ChannelTarget *bob = channels.at(0)->target();
    // Handle type 1 is a contact and 2 a room; the target is a Contact object only for type 1.
    QCOMPARE(bob->handle()->type(), 1u);
    QCOMPARE(bob->handle()->id(), m_fake->handle(m_path, 1, QStringLiteral("bob")));
    QCOMPARE(bob->uri(), QStringLiteral("bob"));
    QVERIFY(qobject_cast<Contact *>(bob));
    ChannelTarget *roomTarget = channels.at(1)->target();
    QCOMPARE(roomTarget->handle()->type(), 2u);
    // Added as "#Room", so rooms are put into lower case as contacts are.
    QCOMPARE(roomTarget->uri(), QStringLiteral("#room"));
    QVERIFY(!qobject_cast<Contact *>(roomTarget));

    QVERIFY(!channels.at(0)->hasGroupSupport());
    QVERIFY(!channels.at(0)->contactGroup());
    QVERIFY(channels.at(1)->hasGroupSupport());
    ContactGroup *group = channels.at(1)->contactGroup();
    QVERIFY(group);
    QCOMPARE(group->channel(), channels.at(1));
    // The group is made once per channel. A second call must return the same pointer, or signal
    // connections made on the first would miss later changes.
    QCOMPARE(channels.at(1)->contactGroup(), group);
}

void TestQtTapioca::groupMembers_data()
{
    // Whether the fake announces a membership change with two signals or with MembersChanged
    // alone. The outcome must be the same for both rows.
    QTest::addColumn<bool>("detailed");
    QTest::newRow("both member signals") << true;
    QTest::newRow("MembersChanged only") << false;
}

void TestQtTapioca::groupMembers()
{
    QFETCH(bool, detailed);
    FakeChannelSpec room;
    room.targetHandleType = 2;
    room.targetId = QStringLiteral("#room");
    room.group = true;
    room.detailedMembers = detailed;
    // Deliberately not in alphabetical order, here and in the pending lists, so that the
    // comparisons below also prove the order is kept.
    room.members = QStringList{QStringLiteral("carol"), QStringLiteral("alice")};
    room.localPending = QStringList{QStringLiteral("dave"), QStringLiteral("bob")};
    room.remotePending = QStringList{QStringLiteral("erin")};
    const QString path = m_fake->addChannel(m_path, room);

    Channel *channel = m_connection->channel(path);
    QVERIFY(channel);
    ContactGroup *group = channel->contactGroup();
    QVERIFY(group);
    QCOMPARE(uris(group->contacts()), (QStringList{"carol", "alice"}));
    // One list holds both kinds of pending member: the local ones first (dave, bob), then the
    // remote ones (erin).
    QCOMPARE(uris(group->pendingContacts()), (QStringList{"dave", "bob", "erin"}));

    // Connected before the change is made. The members already present were part of the group's
    // first read and must not be reported as entering.
    QSignalSpy entered(group, &ContactGroup::contactEntered);
    // Two join, one pending member is accepted, one is only invited, a member leaves.
    m_fake->changeMembers(path, {QStringLiteral("frank"), QStringLiteral("bob")},
                          {QStringLiteral("carol")}, {}, {QStringLiteral("gina")});
    // Only frank and bob count as entering. gina is merely added to the remote pending members,
    // and carol's leaving has no entry in this spy. A size of 2 alone would not rule out a repeat
    // still to come from the second signal.
    QTRY_COMPARE(entered.size(), 2);
    // A marker change after it: once it has arrived, nothing of the first is still on its way.
    m_fake->changeMembers(path, {QStringLiteral("zed")});
    QTRY_COMPARE(entered.size(), 3);
    QStringList names;
    for (const QList<QVariant> &arguments : entered)
        names.append(arguments.first().value<Contact *>()->uri());
    QCOMPARE(names, (QStringList{"frank", "bob", "zed"}));
    // From carol, alice: carol is removed, then frank, bob and zed are appended. In the pending
    // list bob drops out because he is now a member, and gina joins the end, giving dave, erin,
    // gina.
    QCOMPARE(uris(group->contacts()), (QStringList{"alice", "frank", "bob", "zed"}));
    QCOMPARE(uris(group->pendingContacts()), (QStringList{"dave", "erin", "gina"}));
    // The entered contact is the connection's one object for that contact.
    QCOMPARE(entered.first().first().value<Contact *>(),
             m_connection->contact(m_fake->handle(m_path, 1, QStringLiteral("frank"))));
}

void TestQtTapioca::memberAroundTheRead_data()
{
    QTest::addColumn<bool>("detailed");
    QTest::addColumn<bool>("beforeAnswer"); // the contact joins just before the read is answered
    QTest::newRow("both member signals, just before the answer") << true << true;
    QTest::newRow("both member signals, just after the answer") << true << false;
    QTest::newRow("MembersChanged only, just before the answer") << false << true;
    QTest::newRow("MembersChanged only, just after the answer") << false << false;
}

void TestQtTapioca::memberAroundTheRead()
{
    // A contact that joins while the group reads its members is a member once: in the read, or
    // entered after it, however the two fall.
    QFETCH(bool, detailed);
    QFETCH(bool, beforeAnswer);
    FakeChannelSpec room;
    room.targetHandleType = 2;
    room.targetId = QStringLiteral("#room");
    room.group = true;
    room.detailedMembers = detailed;
    room.members = QStringList{QStringLiteral("alice")};
    const QString path = m_fake->addChannel(m_path, room);
    Channel *channel = m_connection->channel(path);
    QVERIFY(channel);
    // Has to be armed before contactGroup(), since that call does the read the join is timed
    // against. Armed later, bob would not fall around the first read at all.
    m_fake->joinAtNextRead(path, QStringLiteral("bob"), beforeAnswer);
    ContactGroup *group = channel->contactGroup();
    QVERIFY(group);
    // The spy can only be attached once the group exists. In the rows where bob joins after the
    // answer, his entry must therefore not be emitted inside contactGroup(), or it would be missed
    // here.
    QSignalSpy entered(group, &ContactGroup::contactEntered);
    // A marker after it: once it has entered, everything before it has.
    m_fake->changeMembers(path, {QStringLiteral("zed")});
    // Waits for the marker by name and not by count, because the number of entries differs by row:
    // one if bob was in the read, two if he came after it.
    QTRY_VERIFY(!entered.isEmpty()
                && entered.last().first().value<Contact *>()->uri() == QLatin1String("zed"));
    QStringList names;
    for (const QList<QVariant> &arguments : std::as_const(entered))
        names.append(arguments.first().value<Contact *>()->uri());
    // With bob joining before the answer, he is already in the read, so his join signal, which
    // still arrives, must be dropped and only zed enters. Joining after the answer, he is entered
    // by signal. The final member list is the same in both cases.
    QCOMPARE(names, beforeAnswer ? QStringList{"zed"} : (QStringList{"bob", "zed"}));
    QCOMPARE(uris(group->contacts()), (QStringList{"alice", "bob", "zed"}));
}

void TestQtTapioca::contactEquality()
{
    const QString otherPath =
        m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                              QStringLiteral("carol_40server"), QStringLiteral("carol"));
    Connection other(FakeTelepathy::connectionService(otherPath), otherPath);
    const uint bobHere = m_fake->handle(m_path, 1, QStringLiteral("bob"));
    const uint bobThere = m_fake->handle(otherPath, 1, QStringLiteral("bob"));
    // Handle numbers belong to one connection and can repeat on another. This equality is the
    // precondition for the inequality below: with different numbers, that check would pass without
    // the connection being compared.
    QCOMPARE(bobHere, bobThere); // the same number on both connections

    Contact *here = m_connection->contact(bobHere);
    QVERIFY(here);
    // contact() returns the same object for the same handle, so pointer comparison holds within
    // one connection.
    QCOMPARE(m_connection->contact(bobHere), here);
    QVERIFY(*here == *m_connection->contact(bobHere));
    QVERIFY(*here != *other.contact(bobThere));

    // A channel's contact target equals the group's contact; a room with the same number does not.
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    Channel *chatChannel = m_connection->channel(m_fake->addChannel(m_path, chat));
    QVERIFY(chatChannel);
    auto *target = qobject_cast<Contact *>(chatChannel->target());
    QVERIFY(target);
    // Compared by value: the test does not require the channel's target to be the very object that
    // contact() returns.
    QVERIFY(*target == *here);
    // Rooms are numbered apart from contacts, so one filler room is enough to bring "#x" to the
    // same number as bob. The comparison after it fails if that numbering ever shifts.
    m_fake->handle(m_path, 2, QStringLiteral("#first"));
    const uint roomHandle = m_fake->handle(m_path, 2, QStringLiteral("#x"));
    QCOMPARE(roomHandle, bobHere);
    // Built by hand because contact() takes no handle type. Connection and number equal those of
    // bob, which leaves the handle type as the only thing in the handle that tells them apart.
    Contact sameNumberRoom(m_connection.get(), 2, roomHandle, QStringLiteral("#x"), nullptr);
    QVERIFY(!(sameNumberRoom == *here));
    // Zero is no valid handle, so it gives null and not an empty contact.
    QVERIFY(!m_connection->contact(0));
}

void TestQtTapioca::textMessages()
{
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, chat);
    // These three are delivered before the client has an object for the channel, so they can only
    // be had by reading the queue. deliver() returns the id that the client must later report and
    // acknowledge.
    const uint first = m_fake->deliver(path, QStringLiteral("hello"));
    const uint second =
        m_fake->deliver(path, QStringLiteral("waves"), TextChannel::Message::Action);
    // The outer spaces and the quotes must come through unchanged, with no trimming or escaping.
    m_fake->deliver(path, QStringLiteral(" \"odd\" "), TextChannel::Message::Notice);

    auto *text = qobject_cast<TextChannel *>(m_connection->channel(path));
    QVERIFY(text);
    QList<TextChannel::Message> pending = text->pendingMessages();
    QCOMPARE(pending.size(), 3);
    QCOMPARE(pending.at(0).id(), first);
    QCOMPARE(pending.at(0).text(), QStringLiteral("hello"));
    QCOMPARE(pending.at(0).type(), 0u);
    QCOMPARE(pending.at(1).id(), second);
    QCOMPARE(pending.at(1).type(), 1u);
    QCOMPARE(pending.at(2).text(), QStringLiteral(" \"odd\" "));
    QCOMPARE(pending.at(2).type(), 2u);

    // Acknowledged out of order, with a send in between, so the log below shows that each call
    // names just its own message and that calls reach the manager in the order made. Only the
    // notice, type 2, is left in the queue.
    text->acknowledge(pending.at(1));
    text->sendMessage(QStringLiteral("ping from Halvoro!"));
    text->acknowledge(pending.at(0));
    pending = text->pendingMessages();
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first().type(), 2u);

    const QList<FakeEvent> events = m_fake->events();
    // The log holds the two acknowledgements and the send; reading the queue adds no event.
    QCOMPARE(events.size(), 3);
    QCOMPARE(events.at(0).member, QStringLiteral("AcknowledgePendingMessages"));
    QCOMPARE(events.at(0).ids, QList<uint>{second});
    QCOMPARE(events.at(1).member, QStringLiteral("SendMessage"));
    QCOMPARE(events.at(1).text, QStringLiteral("ping from Halvoro!"));
    // sendMessage() was given no type, and the message goes out as type 0, an ordinary one.
    QCOMPARE(events.at(1).type, 0u);
    QCOMPARE(events.at(2).ids, QList<uint>{first});

    // Each message arriving is signalled once, though the manager sends it on two interfaces.
    QSignalSpy received(text, &TextChannel::messageReceived);
    m_fake->deliver(path, QStringLiteral("ping?"), TextChannel::Message::AutoReply);
    m_fake->deliver(path, QStringLiteral("last"));
    QTRY_COMPARE(received.size(), 2);
    const auto message = received.first().first().value<TextChannel::Message>();
    QCOMPARE(message.text(), QStringLiteral("ping?"));
    QCOMPARE(message.type(), 3u);
    // If each message were signalled twice, index 1 would hold "ping?" again and not "last".
    QCOMPARE(received.at(1).first().value<TextChannel::Message>().text(), QStringLiteral("last"));
    // The marker brings the count to exactly three, which also shows that no late repeat of "last"
    // slipped in before it.
    m_fake->deliver(path, QStringLiteral("marker"));
    QTRY_COMPARE(received.size(), 3);
}

void TestQtTapioca::messagesAroundTheRead_data()
{
    QTest::addColumn<bool>("beforeAnswer"); // the message arrives just before the read is answered
    QTest::addColumn<bool>("listening");    // messageReceived has a receiver before the read
    QTest::newRow("just before the answer, listened to before the read") << true << true;
    QTest::newRow("just before the answer, listened to after the read") << true << false;
    QTest::newRow("just after the answer, listened to before the read") << false << true;
    QTest::newRow("just after the answer, listened to after the read") << false << false;
}

void TestQtTapioca::messagesAroundTheRead()
{
    // A message that comes while the queue is read is had once: from the read or from its
    // signal, however the two fall.
    QFETCH(bool, beforeAnswer);
    QFETCH(bool, listening);
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, chat);
    m_fake->deliver(path, QStringLiteral("waiting"));
    auto *text = qobject_cast<TextChannel *>(m_connection->channel(path));
    QVERIFY(text);
    // Held by pointer because the row decides whether the spy is created before or after the read.
    std::unique_ptr<QSignalSpy> received;
    if (listening)
        received = std::make_unique<QSignalSpy>(text, &TextChannel::messageReceived);
    // Armed after "waiting" is queued and before pendingMessages(), the read it is timed against.
    m_fake->deliverAtNextRead(path, QStringLiteral("between"), beforeAnswer);
    QStringList texts;
    for (const TextChannel::Message &message : text->pendingMessages())
        texts.append(message.text());
    // Without an earlier receiver, a message that came just after the answer must still be
    // signalled to one connected now, so its signal may not be used up during the read.
    if (!listening)
        received = std::make_unique<QSignalSpy>(text, &TextChannel::messageReceived);
    // A marker after it: once it has been signalled, so has everything before it.
    m_fake->deliver(path, QStringLiteral("marker"));
    QTRY_VERIFY(!received->isEmpty()
                && received->last().first().value<TextChannel::Message>().text()
                       == QLatin1String("marker"));
    for (const QList<QVariant> &arguments : std::as_const(*received))
        texts.append(arguments.first().value<TextChannel::Message>().text());
    // The list joins what the read returned with what was signalled. Arriving before the answer,
    // "between" comes from the read and its signal must be dropped; arriving after, it comes from
    // the signal. A loss would leave two texts and a double would give four.
    QCOMPARE(texts, (QStringList{"waiting", "between", "marker"}));
}

void TestQtTapioca::closed_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("closed by the remote") << "remote";
    QTest::newRow("connection disconnected") << "disconnected";
}

void TestQtTapioca::closed()
{
    QFETCH(QString, how);
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    const QString chatPath = m_fake->addChannel(m_path, chat);
    chat.targetId = QStringLiteral("carol");
    const QString otherPath = m_fake->addChannel(m_path, chat);
    Channel *channel = m_connection->channel(chatPath);
    Channel *other = m_connection->channel(otherPath);
    QVERIFY(channel && other);
    // Both spies are in place before anything closes, so the single notice for each channel cannot
    // be missed.
    QSignalSpy closedSpy(channel, &Channel::closed);
    QSignalSpy otherSpy(other, &Channel::closed);

    if (how == QLatin1String("remote")) {
        m_fake->closeChannel(chatPath);
        QTRY_COMPARE(closedSpy.size(), 1);
        // By the time closed() has been seen, the channel must already be out of the list, while
        // the other one stays.
        QCOMPARE(m_connection->openChannels(), QList<Channel *>{other});
        // Closed and ChannelClosed both arrived: still one closed().
        m_fake->closeChannel(otherPath);
        QTRY_COMPARE(otherSpy.size(), 1);
        QCOMPARE(closedSpy.size(), 1);
    } else {
        // Status 2 is disconnected. No channel is closed one by one here; the change of the
        // connection's status alone must close both.
        m_fake->setStatus(m_path, 2, 2);
        QTRY_COMPARE(closedSpy.size(), 1);
        QTRY_COMPARE(otherSpy.size(), 1);
        QVERIFY(m_connection->openChannels().isEmpty());
    }
    // A closed channel can no longer be looked up by its path, whichever way it closed.
    QVERIFY(m_connection->channel(chatPath) == nullptr);
}

void TestQtTapioca::signalsOfOtherConnections()
{
    // Two connections of one manager share one unique name, and their paths end alike.
    const QString otherPath =
        m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                              QStringLiteral("alice_40other"), QStringLiteral("Alice"));
    Connection other(FakeTelepathy::connectionService(otherPath), otherPath);
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    auto *mine =
        qobject_cast<TextChannel *>(m_connection->channel(m_fake->addChannel(m_path, chat)));
    const QString theirPath = m_fake->addChannel(otherPath, chat);
    auto *theirs = qobject_cast<TextChannel *>(other.channel(theirPath));
    QVERIFY(mine && theirs);
    // Both targets carry the same handle number, so a signal meant for the other connection could
    // not be told apart by its handle, only by its full path.
    QVERIFY(mine->target()->handle()->id() == theirs->target()->handle()->id());

    QSignalSpy mineClosed(mine, &Channel::closed);
    QSignalSpy mineReceived(mine, &TextChannel::messageReceived);
    QSignalSpy theirsReceived(theirs, &TextChannel::messageReceived);
    // Listen, then read: the read's answer comes after both subscriptions are in force at the
    // bus, which the manager's own connection does not wait for.
    QVERIFY(theirs->pendingMessages().isEmpty());
    // Sent before the disconnect, so that the other connection still has an open channel when the
    // message arrives.
    m_fake->deliver(theirPath, QStringLiteral("for the other"));
    m_fake->setStatus(otherPath, 2, 1);
    QTRY_COMPARE(theirsReceived.size(), 1);
    QTRY_VERIFY(other.openChannels().isEmpty());

    // A marker on this connection, after which everything of the other has arrived.
    m_fake->deliver(mine->objectPath(), QStringLiteral("marker"));
    // Had the other connection's message leaked over, it would have come first and the text check
    // below would see "for the other". The zero closed count likewise shows that the other's
    // disconnect left this channel open.
    QTRY_COMPARE(mineReceived.size(), 1);
    QCOMPARE(mineReceived.first().first().value<TextChannel::Message>().text(),
             QStringLiteral("marker"));
    QCOMPARE(mineClosed.size(), 0);
    QCOMPARE(m_connection->openChannels(), QList<Channel *>{mine});
}

void TestQtTapioca::gonePeer()
{
    // Nobody owns this bus name. Construction must still succeed, and each query must come back
    // empty or null.
    Connection nobody(QStringLiteral("org.freedesktop.Telepathy.Connection.none.irc.x"),
                      QStringLiteral("/org/freedesktop/Telepathy/Connection/none/irc/x"));
    QVERIFY(nobody.openChannels().isEmpty());
    QVERIFY(!nobody.channel(QStringLiteral("/x")));
    QCOMPARE(nobody.protocol(), QString());
    QVERIFY(!nobody.userContact());

    // A group whose members cannot be read gives no contact group.
    FakeChannelSpec room;
    room.targetHandleType = 2;
    room.targetId = QStringLiteral("#locked");
    room.group = true;
    // The channel still announces group support, but reading its members fails. That is why
    // callers must test contactGroup() for null even when hasGroupSupport() is true.
    room.groupReadable = false;
    Channel *locked = m_connection->channel(m_fake->addChannel(m_path, room));
    QVERIFY(locked);
    QVERIFY(locked->hasGroupSupport());
    QVERIFY(!locked->contactGroup());

    // A channel that has gone from under its object gives empty results.
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, chat);
    m_fake->deliver(path, QStringLiteral("hi"));
    auto *text = qobject_cast<TextChannel *>(m_connection->channel(path));
    QVERIFY(text);
    // Read while the manager is still there, so that a real message is at hand to acknowledge
    // after it has gone.
    const QList<TextChannel::Message> pending = text->pendingMessages();
    QCOMPARE(pending.size(), 1);
    m_fake.reset(); // the whole manager leaves the bus
    // The loss of the peer is noticed through the bus, so it may take a moment and is waited for.
    QTRY_VERIFY(m_connection->openChannels().isEmpty());
    QVERIFY(text->pendingMessages().isEmpty());
    // Neither call returns a result to check. What matters is that they come back, with the text
    // object still usable after its channel has gone.
    text->acknowledge(pending.first());
    text->sendMessage(QStringLiteral("anyone?"));
    QVERIFY(!m_connection->userContact());
}

void TestQtTapioca::currentMembersOnly()
{
    FakeChannelSpec chat;
    chat.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, chat);
    m_fake->deliver(path, QStringLiteral("hi"));
    auto *text = qobject_cast<TextChannel *>(m_connection->channel(path));
    QVERIFY(text);
    // The steps from here to protocol() exist for the D-Bus calls they cause: sending, reading the
    // queue, acknowledging, and asking for the user and the protocol. That is why the last two
    // results are thrown away.
    text->sendMessage(QStringLiteral("x"));
    const QList<TextChannel::Message> pending = text->pendingMessages();
    QCOMPARE(pending.size(), 1);
    text->acknowledge(pending.first());
    m_connection->userContact();
    m_connection->protocol();

    const QStringList deprecated{"ListChannels",  "Send",           "ListPendingMessages",
                                 "GetSelfHandle", "GetChannelType", "GetHandle",
                                 "GetInterfaces", "RequestChannel", "GetAllMembers"};
    const QList<FakeCall> calls = m_fake->calls();
    // Without this, an empty call log would let the loop below pass without checking anything.
    QVERIFY(!calls.isEmpty());
    for (const FakeCall &call : calls)
        QVERIFY2(!deprecated.contains(call.member), qPrintable(call.member));
}

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file
// and not in a header. It supplies the meta-object through which Qt Test finds the private slots
// to run.
HALVORO_TEST_MAIN(TestQtTapioca)
#include "tst_qttapioca.moc"
