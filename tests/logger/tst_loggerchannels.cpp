// SPDX-License-Identifier: LGPL-2.1-or-later
// Channels handed to the running logger's /ChannelHandler, as the daemon hands them, on a fake
// Telepathy connection: the entries they leave, the lines the handler writes, and the store's
// announcements and file as channels close.
#include "faketelepathy.h"
#include "halvoronames.h"
#include "loggerrun.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// What a row of channel_data() expects of an entry's connectTime. A row cannot name the time
// itself, as it comes from the clock while the test runs, so channel() turns each value into a
// check against 0, against startTime, or against the seconds read around the first change of
// members.
enum class Connect {
    Never,        // connectTime stays 0
    AtStart,      // connectTime == startTime
    AtFirstEntry, // set by the first member entering, moved by no later one
};

// Whole seconds, so that the result compares directly with the times of a LogEntry. The tests read
// it before and after an action and accept a stamp equal to either reading, since all three often
// fall in the same second.
uint now()
{
    return uint(QDateTime::currentSecsSinceEpoch());
}

// Waits on the clock until the second after `second` has begun, so that anything done from now on
// gets a later time stamp.
bool nextSecond(uint second)
{
    // The comparison is strict: with second 1000 the wait still goes on at 1000.9 and ends at
    // 1001. Waiting this way keeps the event loop turning. The answer is false if the clock has
    // not moved on within five seconds.
    return QTest::qWaitFor([=] { return now() > second; }, 5000);
}

// The logger's lines end in a space before the newline. Output is compared byte for byte, so the
// space has to be in every expected line.
QByteArray line(const char *text)
{
    return QByteArray(text) + " \n";
}

QByteArray examining(const char *contact)
{
    return "Examining: \"" + QByteArray(contact) + "\" \n";
}

// The list is passed already formatted, brackets and quotes included, so that a row spells out the
// order of the names and any name that comes twice.
QByteArray contactsSet(const QByteArray &list)
{
    return "Contacts set to: " + list + " \n";
}

// What opening a channel with a readable group writes before any member is looked at. The row
// whose group cannot be read shares only the first of the two lines and spells its own out.
const QByteArray groupLines = line("Channel has group support.") + line("GOT CONTACTGROUP!");
// "me" is the user of the connection made in initTestCase(). The user is examined like any other
// member and then left out of the contacts.
const QByteArray selfConfirmed = examining("me") + line("Skipping self in confirmed list...");

} // namespace

// addColumn() and QFETCH carry the values of a row by their meta type, so both types are declared
// to Qt here, outside the unnamed namespace.
Q_DECLARE_METATYPE(FakeChannelSpec)
Q_DECLARE_METATYPE(Connect)

class TestLoggerChannels : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void channel_data();
    void channel();
    void names_data();
    void names();
    void twoChannelsOpen();
    void offeredAgain();
    void openAtStop_data();
    void openAtStop();
    void positions();
    void freshAccount();
    void writeFails_data();
    void writeFails();
    void heldWhileFull_data();
    void heldWhileFull();
    void tornLastLine();
    void brokenLineSetAside_data();
    void brokenLineSetAside();
    void largeDamage_data();
    void largeDamage();
    void setAsideFails();
    void protocolUntold_data();
    void protocolUntold();
    void closedAtOnce_data();
    void closedAtOnce();
    void hungPeerElsewhere();
    void manyOpen();

private:
    // Hands a channel of the fake connection to the logger; the reply.
    QDBusMessage handOver(const QString &path, bool incoming);
    // Adds a channel to the fake connection and hands it to the logger; returns its path, or an
    // empty string when the logger did not answer false.
    QString offer(const FakeChannelSpec &spec, bool incoming);
    // Closes a channel and waits for the store to announce its entry at `position`.
    bool close(const QString &channelPath, QSignalSpy &added, uint position);
    // Offers a channel with `contact` alone to `run`'s logger and closes it: close()'s answer.
    bool logChannel(StartedLogger &run, const QString &contact, bool incoming, uint position);

    // One fake serves all the tests, so connections made by one are still there for the next. A
    // test that makes a connection misbehave therefore adds its own and leaves m_connection as it
    // is.
    FakeTelepathy m_telepathy;
    QString m_connection;
    QByteArray m_writing; // the store's line for every entry, under the current HOME
};

// A failed check in here makes Qt Test run none of the test functions, so the tests can rely on
// m_connection without checking it again.
void TestLoggerChannels::initTestCase()
{
    Halvoro::registerTypes();
    m_connection = m_telepathy.addConnection(QStringLiteral("idle"), QStringLiteral("irc"),
                                             QStringLiteral("me"), QStringLiteral("me"));
    QVERIFY(!m_connection.isEmpty());
}

// The channel is added before it is handed over, so that the logger finds it when it asks. Tests
// that need some other answer than false, or another connection, go through handOver() or
// handChannel() instead.
QString TestLoggerChannels::offer(const FakeChannelSpec &spec, bool incoming)
{
    const QString path = m_telepathy.addChannel(m_connection, spec);
    const QDBusMessage reply = handOver(path, incoming);
    // The logger only watches: every channel is left to other handlers.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments() != QVariantList{false}) {
        // The caller sees only an empty path, so the reply itself is printed here to tell an error
        // from an unexpected answer.
        qWarning() << "handleChannel:" << reply;
        return QString();
    }
    return path;
}

// Leaves the judging of the reply to the caller: offer() insists on false, while offeredAgain()
// expects true for a channel already followed.
QDBusMessage TestLoggerChannels::handOver(const QString &path, bool incoming)
{
    return handChannel(FakeTelepathy::connectionService(m_connection), m_connection, path,
                       incoming);
}

// True only if closing brought exactly one announcement and it carried `position`. With one entry
// announced before and position 1 expected, the count has to become 2 and the last argument 1. An
// entry announced twice fails if both have arrived by then, and the tests that count announcements
// at their end catch a later one.
bool TestLoggerChannels::close(const QString &channelPath, QSignalSpy &added, uint position)
{
    // Taken before the channel is closed, so that an announcement coming in early still counts as
    // new.
    const qsizetype before = added.count();
    m_telepathy.closeChannel(channelPath);
    return QTest::qWaitFor([&] { return added.count() > before; }, 15000)
           && added.count() == before + 1 && added.last().value(0) == QVariant(position);
}

// For tests about the file and the positions, where the channel itself does not matter: one
// contact, no group, opened and closed at once.
bool TestLoggerChannels::logChannel(StartedLogger &run, const QString &contact, bool incoming,
                                    uint position)
{
    FakeChannelSpec spec;
    spec.targetId = contact;
    return close(offer(spec, incoming), *run.added, position);
}

// Each row gives a channel and all the logger is to write about it. `entering` and `enteringLines`
// go together by index, so they must be of the same length: channel() takes the lines at i for the
// change at i.
void TestLoggerChannels::channel_data()
{
    QTest::addColumn<FakeChannelSpec>("spec");
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<QByteArray>("openLines");
    QTest::addColumn<QList<QStringList>>("entering"); // members added, one change after another
    QTest::addColumn<QList<QByteArray>>("enteringLines");
    QTest::addColumn<QStringList>("contacts");
    QTest::addColumn<Connect>("connect");

    // Without a group the only name to be had is the target's own, so `id` is what the row expects
    // as contact, with no line about examining members.
    auto direct = [](const QString &id) {
        FakeChannelSpec spec;
        spec.targetId = id;
        return spec;
    };
    // The target is the room, but "#room" is expected as a contact in no row: the names come from
    // the three member lists.
    auto group = [](const QStringList &members, const QStringList &localPending,
                    const QStringList &remotePending) {
        FakeChannelSpec spec;
        spec.targetHandleType = 2;
        spec.targetId = QStringLiteral("#room");
        spec.group = true;
        spec.members = members;
        spec.localPending = localPending;
        spec.remotePending = remotePending;
        return spec;
    };
    // Written once for a change of members. What follows it goes through all the confirmed members
    // again, not only the new one, so the expected lines grow with the group.
    const QByteArray newMember = line("doNewMember...");

    QTest::newRow("no group, incoming")
        << direct("bob") << true << contactsSet("(\"bob\")") << QList<QStringList>()
        << QList<QByteArray>() << QStringList{"bob"} << Connect::Never;
    QTest::newRow("no group, outgoing")
        << direct("carol") << false << contactsSet("(\"carol\")") << QList<QStringList>()
        << QList<QByteArray>() << QStringList{"carol"} << Connect::Never;
    // Confirmed members are read first, then the pending ones. The user is dropped and bob is a
    // contact although he has not joined, but being pending does not connect: connectTime stays 0.
    QTest::newRow("user and one pending")
        << group({"me"}, {}, {"bob"}) << false
        << groupLines + selfConfirmed + examining("bob") + contactsSet("(\"bob\")")
        << QList<QStringList>() << QList<QByteArray>() << QStringList{"bob"} << Connect::Never;
    // Bob is in the contacts from the start as a pending member. When he is confirmed he is
    // examined again, but the list keeps one "bob", and that entry sets connectTime.
    QTest::newRow("pending confirmed later, not added twice")
        << group({"me"}, {"bob"}, {}) << true
        << groupLines + selfConfirmed + examining("bob") + contactsSet("(\"bob\")")
        << QList<QStringList>{{"bob"}}
        << QList<QByteArray>{newMember + selfConfirmed + examining("bob")} << QStringList{"bob"}
        << Connect::AtFirstEntry;
    // At the second change me, bob and carol are all examined again, and only carol is added to
    // the contacts. The expected connectTime is still that of bob's entry, at least a second
    // earlier.
    QTest::newRow("first member entering connects, a later one does not move it")
        << group({"me"}, {}, {"bob"}) << false
        << groupLines + selfConfirmed + examining("bob") + contactsSet("(\"bob\")")
        << QList<QStringList>{{"bob"}, {"carol"}}
        << QList<QByteArray>{newMember + selfConfirmed + examining("bob"),
                             newMember + selfConfirmed + examining("bob") + examining("carol")}
        << QStringList{"bob", "carol"} << Connect::AtFirstEntry;
    // The check for names already listed applies to members who enter later, not to the first
    // reading: bob is both confirmed and pending here, is examined twice and stays in the entry
    // twice.
    QTest::newRow("member and pending at the start listed twice")
        << group({"me", "bob"}, {"bob"}, {}) << false
        << groupLines + selfConfirmed + examining("bob") + examining("bob")
               + contactsSet("(\"bob\", \"bob\")")
        << QList<QStringList>() << QList<QByteArray>() << QStringList{"bob", "bob"}
        << Connect::Never;
    // Others who are in the channel when it is opened do not set connectTime; that takes a member
    // entering afterwards. The contacts keep the order of reading: bob and carol from the
    // confirmed list, then dave from the pending one.
    QTest::newRow("two confirmed at the start keep connectTime 0")
        << group({"bob", "me", "carol"}, {}, {"dave"}) << true
        << groupLines + examining("bob") + selfConfirmed + examining("carol") + examining("dave")
               + contactsSet("(\"bob\", \"carol\", \"dave\")")
        << QList<QStringList>() << QList<QByteArray>() << QStringList{"bob", "carol", "dave"}
        << Connect::Never;
    // The user is pending at first and is skipped there too. The change then confirms no one but
    // the user, so it counts as no connection, and bob, still pending, remains the contact.
    QTest::newRow("user alone after entering stays unconnected")
        << group({}, {"me"}, {"bob"}) << true
        << groupLines + examining("me") + line("Skipping self in pending list...")
               + examining("bob") + contactsSet("(\"bob\")")
        << QList<QStringList>{{"me"}} << QList<QByteArray>{newMember + selfConfirmed}
        << QStringList{"bob"} << Connect::Never;
    FakeChannelSpec unreadable = group({"me", "bob"}, {}, {});
    // The members are set all the same, to show that nothing of them gets through: the contact is
    // "unknown", and connectTime is set to startTime instead of staying 0.
    unreadable.groupReadable = false;
    QTest::newRow("no contact group")
        << unreadable << true
        << line("Channel has group support.") + line("ContactGroup is NULL!")
               + contactsSet("(\"unknown\")")
        << QList<QStringList>() << QList<QByteArray>() << QStringList{"unknown"}
        << Connect::AtStart;
}

// Follows one channel from the offer to the close and on through a restart. `expected` gathers the
// logger's whole output from its start, and each comparison is with all of it, so one line too
// many at any stage fails the test.
void TestLoggerChannels::channel()
{
    QFETCH(FakeChannelSpec, spec);
    QFETCH(bool, incoming);
    QFETCH(QByteArray, openLines);
    QFETCH(QList<QStringList>, entering);
    QFETCH(QList<QByteArray>, enteringLines);
    QFETCH(QStringList, contacts);
    QFETCH(Connect, connect);

    StartedLogger run;
    QVERIFY(run.start());
    QByteArray expected = readingLine(run.home.logFile()) + readLine(0);

    const uint beforeOpen = now();
    const QString path = offer(spec, incoming);
    QVERIFY(!path.isEmpty());
    const uint afterOpen = now();
    expected += openLines;
    // Compared without waiting: what the handler writes on opening has to be out by the time it
    // has answered the offer.
    QCOMPARE(run.logger.output(), expected);

    // Set at the first change of members and left alone after it. They are looked at only for
    // Connect::AtFirstEntry, whose rows have at least one change.
    uint beforeEntry = 0;
    uint afterEntry = 0;
    uint last = afterOpen;
    for (qsizetype i = 0; i < entering.size(); ++i) {
        // A later change a second on would show if it moved connectTime.
        QVERIFY(nextSecond(last));
        const uint before = now();
        m_telepathy.changeMembers(path, entering.at(i));
        expected += enteringLines.at(i);
        // A change of members brings no answer from the logger to wait for, so its output tells
        // when the change has been dealt with.
        QVERIFY2(run.logger.waitFor(expected), run.logger.output().constData());
        last = now();
        // Only the first change gives the limits. If it came at 1001, the second comes at 1002 or
        // later, so a connectTime moved by the second would lie above afterEntry and fail.
        if (i == 0) {
            beforeEntry = before;
            afterEntry = last;
        }
    }
    // Nothing is stored while the channel is open.
    QCOMPARE(run.log->numberOfEntries().value(), 0u);
    QCOMPARE(run.home.read(), QByteArray());

    const uint beforeClose = now();
    QVERIFY(close(path, *run.added, 0));
    const uint afterClose = now();
    expected += "Writing LogEntry to: \"" + run.home.logFile().toUtf8() + "\" \n";

    // The entry is taken as served and measured against the row and the clock. The file is then
    // compared with a line built from this same entry, so the bus and the file have to agree.
    const QDBusReply<Halvoro::LogEntry> reply = run.log->getEntry(0);
    QVERIFY(reply.isValid());
    const Halvoro::LogEntry entry = reply.value();
    QCOMPARE(entry.protocol, QStringLiteral("irc"));
    QCOMPARE(entry.incoming, incoming);
    QCOMPARE(entry.contacts, contacts);
    QVERIFY(entry.startTime >= beforeOpen && entry.startTime <= afterOpen);
    QVERIFY(entry.endTime >= beforeClose && entry.endTime <= afterClose);
    switch (connect) {
    case Connect::Never:
        QCOMPARE(entry.connectTime, 0u);
        break;
    case Connect::AtStart:
        QCOMPARE(entry.connectTime, entry.startTime);
        break;
    case Connect::AtFirstEntry:
        QVERIFY2(entry.connectTime >= beforeEntry && entry.connectTime <= afterEntry,
                 qPrintable(QString::number(entry.connectTime)));
        break;
    }
    QCOMPARE(run.home.read(), fileLine(entry));

    // The output is compared once more after the process has ended: with no channel left open,
    // stopping must write nothing.
    const ToolResult result = run.logger.stop(SIGTERM);
    QCOMPARE(result.exitStatus, 0);
    QCOMPARE(result.standardError, expected);
    QCOMPARE(run.added->count(), 1);

    // What was written loads back unchanged.
    LoggerRun restarted;
    QVERIFY(restarted.start(run.home.environment()));
    auto reloaded = logProxy();
    QCOMPARE(servedEntries(*reloaded), QList<QVariantList>{fields(entry)});
    QCOMPARE(restarted.stop(SIGTERM).exitStatus, 0);
}

void TestLoggerChannels::names_data()
{
    QTest::addColumn<FakeChannelSpec>("spec");
    QTest::addColumn<QStringList>("contacts");
    auto direct = [](const QString &id) {
        FakeChannelSpec spec;
        spec.targetId = id;
        return spec;
    };
    // The names hold what could upset a line of the file: the colon between fields, the newline
    // that ends an entry, the percent sign of an escape, commas, blanks, control characters and
    // bytes beyond ASCII. Unescaped, the one with "evil" would load as two entries, and "%41" must
    // come back as these three characters, not as "A".
    for (const char *id : {"sip:bob@127.0.0.1:5070", "bob@example.com/home laptop", "a,b",
                           "x y:y:y:y:y:y", "evil\n100:0:400:jabber:1:forged", "100%", "%41",
                           "zo\xc3\xab", "tab\there\xe3\x80\x80too", "\x01x\x7f"}) {
        const QString name = QString::fromUtf8(id);
        QTest::newRow(id) << direct(name) << QStringList{name};
    }
    // With the user as the only member there is no contact at all. The entry is logged
    // nevertheless, and its list has to load back empty, not holding one empty name.
    FakeChannelSpec alone;
    alone.targetHandleType = 2;
    alone.targetId = QStringLiteral("#room");
    alone.group = true;
    alone.members = QStringList{"me"};
    QTest::newRow("no one else") << alone << QStringList{};
}

// Every name is served as it is, written escaped, and comes back the same after a restart.
void TestLoggerChannels::names()
{
    QFETCH(FakeChannelSpec, spec);
    QFETCH(QStringList, contacts);
    StartedLogger run;
    QVERIFY(run.start());
    QVERIFY(close(offer(spec, true), *run.added, 0));
    const QList<QVariantList> served = servedEntries(*run.log);
    QCOMPARE(served.size(), 1);
    // The contacts are the sixth field, index 5, as in a line of the file.
    QCOMPARE(served.first().value(5).toStringList(), contacts);
    QCOMPARE(run.home.read(), fileLine(run.log->getEntry(0).value()));
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);

    // The logger has stopped by now, so these entries can come only from the file. Comparing with
    // the list served before covers every field, not just the contacts.
    QCOMPARE(entriesAtNextStart(run.home), served);
}

// The channel opened last is closed first: positions follow the closing, so carol gets 0 and bob
// 1. The two differ in direction as well as in contact, so that details of one turning up in the
// other's entry would show.
void TestLoggerChannels::twoChannelsOpen()
{
    StartedLogger run;
    QVERIFY(run.start());

    FakeChannelSpec toBob;
    toBob.targetId = QStringLiteral("bob");
    FakeChannelSpec toCarol;
    toCarol.targetId = QStringLiteral("carol");
    const QString first = offer(toBob, true);
    const QString second = offer(toCarol, false);
    QVERIFY(!first.isEmpty() && !second.isEmpty());

    QVERIFY(close(second, *run.added, 0));
    QCOMPARE(run.log->getEntry(0).value().contacts, QStringList{"carol"});
    QCOMPARE(run.log->numberOfEntries().value(), 1u);
    QVERIFY(close(first, *run.added, 1));
    const Halvoro::LogEntry carol = run.log->getEntry(0).value();
    const Halvoro::LogEntry bob = run.log->getEntry(1).value();
    QCOMPARE(carol.incoming, false);
    QCOMPARE(bob.contacts, QStringList{"bob"});
    QCOMPARE(bob.incoming, true);
    QCOMPARE(run.home.read(), fileLine(carol) + fileLine(bob));
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(run.added->count(), 2);
}

void TestLoggerChannels::openAtStop_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// A channel in progress at an orderly end is logged, ended at the time of the end.
void TestLoggerChannels::openAtStop()
{
    QFETCH(int, signal);
    StartedLogger run;
    // Takes position 0, so the two channels still open are expected at 1 and 2, and the old line
    // has to stay in front of theirs.
    const QByteArray old = "100:0:400:jabber:1:c1\n";
    QVERIFY(run.start(old));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const uint beforeOpen = now();
    QVERIFY(!offer(spec, true).isEmpty());
    FakeChannelSpec room;
    room.targetHandleType = 2;
    room.targetId = QStringLiteral("#room");
    room.group = true;
    room.members = QStringList{"me", "carol"};
    QVERIFY(!offer(room, false).isEmpty());
    // Puts the stop in a later second than both offers. That is why startTime can be required to
    // lie strictly before beforeStop, and why an end time taken from the opening would show.
    QVERIFY(nextSecond(now()));

    const uint beforeStop = now();
    const ToolResult result = run.logger.stop(signal);
    const uint afterStop = now();
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.exitStatus, 0);
    const QByteArray writing = "Writing LogEntry to: \"" + run.home.logFile().toUtf8() + "\" \n";
    // One line for each open channel, with nothing after them: writing the open channels is the
    // last thing the logger does.
    QVERIFY(result.standardError.endsWith(writing + writing));

    // The first logger is gone, so its last entries can be read only through a second one that
    // loads the same file. They come in the order in which the channels were offered.
    LoggerRun restarted;
    QVERIFY(restarted.start(run.home.environment()));
    auto log = logProxy();
    QCOMPARE(log->numberOfEntries().value(), 3u);
    const Halvoro::LogEntry bob = log->getEntry(1).value();
    const Halvoro::LogEntry carol = log->getEntry(2).value();
    QCOMPARE(bob.contacts, QStringList{"bob"});
    QCOMPARE(carol.contacts, QStringList{"carol"});
    for (const Halvoro::LogEntry &entry : {bob, carol}) {
        QVERIFY(entry.startTime >= beforeOpen && entry.startTime < beforeStop);
        QVERIFY(entry.endTime >= beforeStop && entry.endTime <= afterStop);
    }
    QCOMPARE(run.home.read(), old + fileLine(bob) + fileLine(carol));
    QCOMPARE(restarted.stop(SIGTERM).exitStatus, 0);
}

// The repeated offers give the other direction. The entry must keep incoming as the first offer
// told it, and there is one announcement, one written line and one line in the file.
void TestLoggerChannels::offeredAgain()
{
    StartedLogger run;
    QVERIFY(run.start());
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = offer(spec, true);
    QVERIFY(!path.isEmpty());
    // Followed already: taken, and no second entry.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(handOver(path, false).arguments(), QVariantList{true});
    QVERIFY(close(path, *run.added, 0));
    QCOMPARE(run.log->numberOfEntries().value(), 1u);
    QCOMPARE(run.log->getEntry(0).value().incoming, true);
    const ToolResult result = run.logger.stop(SIGTERM);
    QCOMPARE(result.exitStatus, 0);
    QCOMPARE(result.standardError.count("Writing LogEntry"), 1);
    QCOMPARE(run.added->count(), 1);
    QCOMPARE(run.home.read().count('\n'), 1);
}

void TestLoggerChannels::positions()
{
    StartedLogger run;
    // Three entries loaded from the file take positions 0 to 2, so the next channel is announced
    // at 3. Once the log is cleared, counting starts at 0 again.
    const QByteArray three = "100:0:400:jabber:1:c1\n200:0:500:irc:0:c2\n300:301:600:sip:1:c3\n";
    QVERIFY(run.start(three));
    QSignalSpy cleared(run.log.get(), &LogProxy::logCleared);

    QVERIFY(logChannel(run, QStringLiteral("bob"), true, 3));
    const Halvoro::LogEntry fourth = run.log->getEntry(3).value();
    QCOMPARE(fourth.contacts, QStringList{"bob"});
    QCOMPARE(run.home.read(), three + fileLine(fourth));

    QVERIFY(QDBusReply<void>(run.log->clearLog()).isValid());
    // The reply to clearLog() and the signal arrive separately, so the signal is waited for before
    // the file is read.
    QTRY_COMPARE(cleared.count(), 1);
    QCOMPARE(run.home.read(), QByteArray(""));
    QVERIFY(logChannel(run, QStringLiteral("carol"), false, 0));
    const Halvoro::LogEntry first = run.log->getEntry(0).value();
    QCOMPARE(first.contacts, QStringList{"carol"});
    QCOMPARE(run.log->numberOfEntries().value(), 1u);
    QCOMPARE(run.home.read(), fileLine(first));
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(cleared.count(), 1);
}

// On a fresh account the folder is made, and the folder and the file are the user's alone.
void TestLoggerChannels::freshAccount()
{
    // Started with false, the home has no .Halvoro folder yet; the logger has to make it when the
    // first entry is written.
    StartedLogger run(false);
    QVERIFY(run.start());

    QVERIFY(logChannel(run, QStringLiteral("bob"), true, 0));
    const Halvoro::LogEntry entry = run.log->getEntry(0).value();
    QCOMPARE(run.home.read(), fileLine(entry));
    struct stat folder, file;
    QCOMPARE(::stat(QFile::encodeName(run.home.path() + QStringLiteral("/.Halvoro")).constData(),
                    &folder),
             0);
    QCOMPARE(::stat(QFile::encodeName(run.home.logFile()).constData(), &file), 0);
    // The mask leaves out the file type bits that stat() puts in st_mode and keeps every
    // permission bit, so the mode has to match exactly.
    QCOMPARE(folder.st_mode & 07777, mode_t(0700));
    QCOMPARE(file.st_mode & 07777, mode_t(0600));

    // Removed while the logger runs, the folder is made again for the next entry.
    QVERIFY(QDir(run.home.path() + QStringLiteral("/.Halvoro")).removeRecursively());
    // Bob is still served at position 0 although his line went with the folder, so carol gets 1.
    // The new file holds her line alone: a line once written is not written again, and after a
    // restart she is the only entry.
    QVERIFY(logChannel(run, QStringLiteral("carol"), true, 1));
    const Halvoro::LogEntry carol = run.log->getEntry(1).value();
    QCOMPARE(run.home.read(), fileLine(carol));
    QCOMPARE(::stat(QFile::encodeName(run.home.path() + QStringLiteral("/.Halvoro")).constData(),
                    &folder),
             0);
    QCOMPARE(folder.st_mode & 07777, mode_t(0700));
    QVERIFY(!run.logger.output().contains("Cannot"));
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);

    QCOMPARE(entriesAtNextStart(run.home), QList<QVariantList>{fields(carol)});
}

// Each fault stops the writing at a different point, and `reason` is the text expected in the
// warning. The first three are the system's own error texts; the last is the logger's, since
// opening through a link is no error to the system.
void TestLoggerChannels::writeFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("reason"); // in the warning
    QTest::newRow("file size limit") << "limit" << QByteArray("File too large");
    QTest::newRow("read-only file") << "read-only" << QByteArray("Permission denied");
    QTest::newRow("home removed") << "home" << QByteArray("No such file or directory");
    QTest::newRow("link in place of the file") << "link" << QByteArray("not a regular file");
}

// A line that cannot be written is said, with the reason; the entry is served all the same, the
// file keeps only whole lines, and once the fault is gone the held line is written before the
// next one.
void TestLoggerChannels::writeFails()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, reason);
    if (fault == QLatin1String("read-only") && ::geteuid() == 0)
        QSKIP("root writes a read-only file all the same");
    StartedLogger run;
    const QByteArray old = "100:0:400:jabber:1:c1\n";
    QVERIFY(run.start(old));
    // One entry goes through before the fault, so the logger is known to write here and `second`
    // is a file it has added to itself.
    QVERIFY(logChannel(run, QStringLiteral("bob"), true, 1));

    const QString halvoro = run.home.path() + QStringLiteral("/.Halvoro");
    const QString aside = run.home.path() + QStringLiteral("/aside.log");
    struct rlimit limit = {};
    // Read first, because only the soft limit is lowered: the hard one stays as it was, and the
    // old value can be put back later without special rights.
    QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, nullptr, &limit), 0);
    const rlim_t unlimited = limit.rlim_cur;
    const QByteArray second = run.home.read();
    if (fault == QLatin1String("limit")) {
        // Room for a part of the next line only.
        limit.rlim_cur = rlim_t(second.size() + 5);
        QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    } else if (fault == QLatin1String("read-only")) {
        // The file the logger has open stays writable to it: a read-only one takes its place.
        QVERIFY(QFile::copy(run.home.logFile(), aside));
        QVERIFY(QFile::setPermissions(aside, QFile::ReadOwner));
        // The system's rename() puts the copy in place of the existing file in one step;
        // QFile::rename() refuses when the target exists.
        QCOMPARE(::rename(QFile::encodeName(aside).constData(),
                          QFile::encodeName(run.home.logFile()).constData()),
                 0);
    } else if (fault == QLatin1String("home")) {
        QVERIFY(QDir(run.home.path()).removeRecursively());
    } else {
        // The link leads to a perfectly writable file. Were it followed, carol's line would end up
        // in aside.log, which the comparison with `second` would show once that file is back in
        // place.
        QVERIFY(QFile::rename(run.home.logFile(), aside));
        QVERIFY(QFile::link(aside, run.home.logFile()));
    }
    // The entry gets its position and its announcement although its line cannot be written, so
    // close() still succeeds here.
    QVERIFY(logChannel(run, QStringLiteral("carol"), true, 2));
    QVERIFY(run.logger.waitFor("Cannot write LogEntry to: \"" + run.home.logFile().toUtf8()
                               + "\" \"" + reason + "\" \n"));
    QCOMPARE(run.log->getEntry(2).value().contacts, QStringList{"carol"});

    // The fault mended, the next entry is written.
    if (fault == QLatin1String("limit")) {
        QCOMPARE(run.home.read(), second);
        limit.rlim_cur = unlimited;
        QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    } else if (fault == QLatin1String("read-only")) {
        QCOMPARE(run.home.read(), second);
        QVERIFY(QFile::setPermissions(run.home.logFile(), QFile::ReadOwner | QFile::WriteOwner));
    } else if (fault == QLatin1String("home")) {
        // Only the home is made again; the folder inside it is left to the logger.
        QVERIFY(QDir().mkpath(run.home.path()));
    } else {
        QVERIFY(QFile::remove(run.home.logFile()));
        QVERIFY(QFile::rename(aside, run.home.logFile()));
        QCOMPARE(run.home.read(), second);
    }
    QVERIFY(logChannel(run, QStringLiteral("dave"), false, 3));
    const Halvoro::LogEntry carol = run.log->getEntry(2).value();
    const Halvoro::LogEntry dave = run.log->getEntry(3).value();
    // Carol's held line comes before dave's, in the order served. With the home removed, the old
    // line and bob's are gone for good: they had been written, so they were not held.
    QCOMPARE(run.home.read(), (fault == QLatin1String("home") ? QByteArray() : second)
                                  + fileLine(carol) + fileLine(dave));
    // Still one warning: neither a later attempt at carol's line nor dave's entry adds another.
    QCOMPARE(run.logger.output().count("Cannot write"), 1);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
}

// Two faults, each ended in two ways. Either another channel closes and brings the held lines
// along, or none does and the logger has to write them by itself.
void TestLoggerChannels::heldWhileFull_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("byTimer"); // else the next entry writes the held ones
    QTest::newRow("file size limit, next entry") << "limit" << false;
    QTest::newRow("file size limit, timer") << "limit" << true;
    QTest::newRow("read-only folder, next entry") << "folder" << false;
    QTest::newRow("read-only folder, timer") << "folder" << true;
}

// Entries served while the file cannot take them are written, in the served order, as soon as it
// can: a restart then serves every entry at the position it had.
void TestLoggerChannels::heldWhileFull()
{
    QFETCH(QString, fault);
    QFETCH(bool, byTimer);
    if (fault == QLatin1String("folder") && ::geteuid() == 0)
        QSKIP("root writes into a read-only folder all the same");
    StartedLogger run;
    const QByteArray old = "100:0:400:jabber:1:c1\n";
    QVERIFY(run.start(old));
    struct rlimit limit = {};
    QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, nullptr, &limit), 0);
    const rlim_t unlimited = limit.rlim_cur;
    const QString folder = run.home.path() + QStringLiteral("/.Halvoro");
    if (fault == QLatin1String("limit")) {
        // The limit is exactly the size of the file, so not one byte of a new line fits.
        limit.rlim_cur = rlim_t(old.size());
        QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    } else {
        // The file goes, and the folder takes no new one.
        QVERIFY(QFile::remove(run.home.logFile()));
        // Making a file needs the right to write to its folder. The right to search it stays, so
        // that the path can still be looked up.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    const QStringList names{"bob", "carol", "dave"};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(logChannel(run, names.at(i), true, uint(1 + i)));
    // One warning for each of the three entries. The logger's output and its announcements come by
    // different ways, so the last warning may arrive after logChannel() has returned.
    QTRY_COMPARE(run.logger.output().count("Cannot write LogEntry"), 3);
    const QList<QVariantList> served = servedEntries(*run.log);
    QCOMPARE(served.size(), 4);

    if (fault == QLatin1String("limit")) {
        QCOMPARE(run.home.read(), old);
        limit.rlim_cur = unlimited;
        QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    } else {
        QVERIFY(!QFile::exists(run.home.logFile()));
        QVERIFY(
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // The expected lines in the order of the positions, 1 to 3. Position 0 is the old entry, which
    // was loaded from the file and not held.
    QByteArray held;
    for (int i = 1; i <= 3; ++i)
        held += fileLine(run.log->getEntry(uint(i)).value());
    const QByteArray before = fault == QLatin1String("limit") ? old : QByteArray();
    if (byTimer) {
        // No channel closes after the fault has ended, so the file can change only if the logger
        // tries again on its own.
        QTRY_COMPARE_WITH_TIMEOUT(run.home.read(), before + held, 10000);
    } else {
        QVERIFY(logChannel(run, QStringLiteral("erin"), false, 4));
        // Read at once after the announcement: by then the held lines and erin's own, in this
        // order, have to be in the file.
        QCOMPARE(run.home.read(), before + held + fileLine(run.log->getEntry(4).value()));
    }
    const QList<QVariantList> all = servedEntries(*run.log);
    // The count has not moved since the three entries were closed, so attempts made in between
    // have added no warning.
    QCOMPARE(run.logger.output().count("Cannot write LogEntry"), 3);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    // The old entry was not in the file the folder lost.
    QCOMPARE(entriesAtNextStart(run.home), fault == QLatin1String("limit") ? all : all.mid(1));
}

void TestLoggerChannels::protocolUntold_data()
{
    QTest::addColumn<bool>("answered"); // false: GetProtocol is never answered
    QTest::newRow("GetProtocol fails") << true;
    QTest::newRow("GetProtocol not answered in time") << false;
}

// A connection that cannot tell its protocol: the entry takes it from the connection's path, is
// served, and loads back after a restart with every entry behind it.
void TestLoggerChannels::protocolUntold()
{
    QFETCH(bool, answered);
    StartedLogger run;
    QVERIFY(run.start());
    // Static, because the function runs once for each row while the fake connections remain: the
    // rows get "untold1" and "untold2" instead of sharing one.
    static int accounts = 0;
    // A D-Bus object path may hold no hyphen, so "local-xmpp" cannot stand in the connection's
    // path as it is. The entry must show it with the hyphen nevertheless.
    const QString connection =
        m_telepathy.addConnection(QStringLiteral("gabble"), QStringLiteral("local-xmpp"),
                                  QStringLiteral("untold%1").arg(++accounts));
    // Arranged before the channel is handed over, as it applies to the next GetProtocol call,
    // which is to be the logger's.
    if (answered)
        m_telepathy.failNext(QStringLiteral("GetProtocol"),
                             QStringLiteral("org.freedesktop.Telepathy.Error.Disconnected"),
                             QStringLiteral("going away"));
    else
        m_telepathy.hangNext(QStringLiteral("GetProtocol"));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_telepathy.addChannel(connection, spec);
    QCOMPARE(handChannel(FakeTelepathy::connectionService(connection), connection, path, true)
                 .arguments(),
             QVariantList{false});
    QVERIFY(close(path, *run.added, 0));
    QCOMPARE(run.log->getEntry(0).value().protocol, QStringLiteral("local-xmpp"));
    // An ordinary entry behind the odd one: if the line with the protocol from the path did not
    // load, the comparison after the restart would show it, and whether this one was lost with it.
    QVERIFY(logChannel(run, QStringLiteral("carol"), false, 1));
    const QList<QVariantList> served = servedEntries(*run.log);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(entriesAtNextStart(run.home), served);
}

void TestLoggerChannels::closedAtOnce_data()
{
    QTest::addColumn<bool>("beforeOffer"); // else closed as the offer is on its way
    QTest::newRow("closed before it is offered") << true;
    QTest::newRow("closed as it is offered") << false;
}

// A channel that closes as soon as it is made is logged all the same: what it could no longer
// tell (its contact) is left out, what is known of it (protocol, direction, times) is not.
void TestLoggerChannels::closedAtOnce()
{
    QFETCH(bool, beforeOffer);
    StartedLogger run;
    QVERIFY(run.start());
    // How far the logger gets with its questions before a channel is gone varies from one to the
    // next, so many are tried. The first half is offered as incoming, which makes 50 of 100 in the
    // count at the end.
    const int count = 100;
    const uint start = now();
    QList<QDBusPendingCall> replies;
    QSet<QString> targets;
    for (int i = 0; i < count; ++i) {
        FakeChannelSpec spec;
        spec.targetId = QStringLiteral("brief%1").arg(i);
        targets.insert(spec.targetId);
        const QString path = m_telepathy.addChannel(m_connection, spec);
        if (beforeOffer)
            m_telepathy.closeChannel(path);
        // Sent without waiting for the answer, so that the close below can follow while the offer
        // is still under way.
        replies.append(sendChannel(FakeTelepathy::connectionService(m_connection), m_connection,
                                   path, i < count / 2));
        if (!beforeOffer)
            m_telepathy.closeChannel(path);
    }
    QTRY_COMPARE_WITH_TIMEOUT(run.added->count(), count, 30000);
    // An offer may be answered either way here, but not with an error, even for a channel that no
    // longer exists.
    for (QDBusPendingCall &reply : replies) {
        reply.waitForFinished();
        QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
    }
    const QList<QVariantList> served = servedEntries(*run.log);
    QCOMPARE(served.size(), count);
    int incoming = 0;
    for (int i = 0; i < count; ++i) {
        const Halvoro::LogEntry entry = run.log->getEntry(uint(i)).value();
        QCOMPARE(entry.protocol, QStringLiteral("irc"));
        QVERIFY(entry.startTime >= start && entry.endTime >= entry.startTime);
        // An entry may lack its contact but may not have a wrong one. remove() is true only the
        // first time for a name, so one contact showing up in two entries fails as well.
        QVERIFY2(entry.contacts.isEmpty()
                     || (entry.contacts.size() == 1 && targets.remove(entry.contacts.first())),
                 qPrintable(entry.contacts.join(QLatin1Char(','))));
        incoming += entry.incoming;
    }
    QCOMPARE(incoming, count / 2);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(entriesAtNextStart(run.home), served);
}

// Offers from a manager that hangs hold up no other account's: their channels are read while the
// hung offers still wait, and each is logged with its contact.
void TestLoggerChannels::hungPeerElsewhere()
{
    StartedLogger run;
    QVERIFY(run.start());
    const QString hung = m_telepathy.addConnection(QStringLiteral("haze"), QStringLiteral("irc"),
                                                   QStringLiteral("hung"));
    // Silenced before the first offer, so that nothing the logger asks about these channels gets
    // an answer.
    m_telepathy.setSilent(hung, true);
    QList<QDBusPendingCall> stuck;
    FakeChannelSpec spec;
    for (int i = 0; i < 5; ++i) {
        spec.targetId = QStringLiteral("waiting%1").arg(i);
        const QString path = m_telepathy.addChannel(hung, spec);
        stuck.append(sendChannel(FakeTelepathy::connectionService(hung), hung, path, true));
    }
    QStringList chats;
    for (int i = 0; i < 5; ++i) {
        spec.targetId = QStringLiteral("chat%1").arg(i);
        const QString path = m_telepathy.addChannel(m_connection, spec);
        const QDBusMessage reply = handOver(path, false);
        QCOMPARE(reply.arguments(), QVariantList{false});
        // The position is i, so none of the five hung offers has taken one in the meantime.
        QVERIFY(close(path, *run.added, uint(i)));
        chats.append(spec.targetId);
    }
    // isFinished() only looks and does not wait. That the offers are still pending shows the chats
    // went through during the hang, not after the logger had given up on it.
    for (const QDBusPendingCall &reply : stuck)
        QVERIFY(!reply.isFinished());
    for (int i = 0; i < 5; ++i)
        QCOMPARE(run.log->getEntry(uint(i)).value().contacts, QStringList{chats.at(i)});

    // The logger gives up in the end and answers the hung offers with an error, so whoever made
    // them is not left waiting for good.
    for (QDBusPendingCall &reply : stuck) {
        reply.waitForFinished();
        QCOMPARE(reply.error().name(), Halvoro::errorNoSuchConnection);
    }
    m_telepathy.setSilent(hung, false);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
}

// Many channels open on one connection at once: every offer is answered, and every channel is
// logged when it closes. HALVORO_MANY_CHANNELS says how many (500 unless set).
void TestLoggerChannels::manyOpen()
{
    // A value that is not a number reads as 0 and fails the check below.
    const int count = qEnvironmentVariableIsSet("HALVORO_MANY_CHANNELS")
                          ? qEnvironmentVariableIntValue("HALVORO_MANY_CHANNELS")
                          : 500;
    QVERIFY(count > 0);
    StartedLogger run;
    QVERIFY(run.start());
    const QString connection = m_telepathy.addConnection(
        QStringLiteral("idle"), QStringLiteral("irc"), QStringLiteral("crowd"));
    const QString service = FakeTelepathy::connectionService(connection);
    QStringList paths, targets;
    // Offers go as a busy daemon sends them: many on their way at once, within what the bus
    // allows one client. The loop turns while waiting, so that the logger's output is read.
    QList<QDBusPendingCall> replies;
    // No more than this many offers stay unanswered once the loop goes on. With i at 64 there are
    // 65 replies and the wait is for number 0; at 65 it is for number 1, and so on.
    const qsizetype window = 64;
    // Answers with a bool because QVERIFY returns without a value and so cannot be used in here;
    // the caller does the check. The number of the offer is printed, as the failed check alone
    // would not tell which it was.
    auto answered = [&](qsizetype i) {
        QDBusPendingCall &reply = replies[i];
        if (!QTest::qWaitFor([&] { return reply.isFinished(); }, 30000) || reply.isError()) {
            qWarning() << "offer" << i << "not answered:" << reply.error().message();
            return false;
        }
        return true;
    };
    for (int i = 0; i < count; ++i) {
        FakeChannelSpec spec;
        spec.targetId = QStringLiteral("guest%1").arg(i);
        paths.append(m_telepathy.addChannel(connection, spec));
        targets.append(spec.targetId);
        replies.append(sendChannel(service, connection, paths.last(), true));
        if (replies.size() > window)
            QVERIFY(answered(replies.size() - 1 - window));
    }
    // The loop above has waited for all but the last 64 replies: of 500 it got as far as 435, and
    // this goes on from 436. With fewer than 64 the difference is negative, and qMax() starts at
    // 0.
    for (qsizetype i = qMax<qsizetype>(0, replies.size() - window); i < replies.size(); ++i)
        QVERIFY(answered(i));
    for (const QString &path : std::as_const(paths))
        m_telepathy.closeChannel(path);
    QTRY_COMPARE_WITH_TIMEOUT(run.added->count(), count, 60000);
    QStringList logged;
    for (const QVariantList &entry : servedEntries(*run.log))
        logged += entry.value(5).toStringList();
    // Both lists are sorted, so the order in which the entries were stored does not matter, while
    // a missing, doubled or foreign name still does.
    logged.sort();
    targets.sort();
    QCOMPARE(logged, targets);
    QCOMPARE(run.home.read().count('\n'), count);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
}

// A line cut short by a process killed while writing swallows nothing: the next one starts on a
// line of its own, and later starts load past the fragment.
void TestLoggerChannels::tornLastLine()
{
    StartedLogger run;
    // Glued onto this, the next line's start time would be too large and stop every later load.
    const QByteArray torn = "100:0:400:jabber:1:c1\n1700000";
    QVERIFY(run.start(torn));
    // Position 1, not 2: the fragment is no entry, though it stands in the file.
    QVERIFY(logChannel(run, QStringLiteral("bob"), true, 1));
    QVERIFY(logChannel(run, QStringLiteral("carol"), true, 2));
    const QList<QVariantList> served = servedEntries(*run.log);
    const QByteArray bob = fileLine(run.log->getEntry(1).value());
    const QByteArray carol = fileLine(run.log->getEntry(2).value());
    // The fragment stays as it was and gets a newline before bob's line. Carol's follows without
    // another, as the file ends in a whole line by then.
    QCOMPARE(run.home.read(), torn + "\n" + bob + carol);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);

    LoggerRun restarted;
    QVERIFY(restarted.start(run.home.environment()));
    // The fragment is passed over at loading without a complaint, and the entries behind it keep
    // their positions.
    QVERIFY(!restarted.output().contains("not OK"));
    QCOMPARE(servedEntries(*logProxy()), served);
    QCOMPARE(restarted.stop(SIGTERM).exitStatus, 0);
}

namespace {
QByteArray fileContent(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t fileMode(const QString &name)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(name).constData(), &status) == 0 ? status.st_mode & 07777
                                                                     : mode_t(-1);
}

// The most memory the process has had resident, in bytes; -1 when it cannot be read.
qint64 peakResident(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

const QByteArray aliceLine = "1700000000:0:1700000060:irc:1:alice\n";
const QByteArray bobLine = "1700000100:0:1700000160:irc:1:bob\n";
} // namespace

void TestLoggerChannels::brokenLineSetAside_data()
{
    QTest::addColumn<QByteArray>("broken"); // between alice's and bob's lines
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<bool>("movedBefore"); // a file of lines moved aside at an earlier start
    QTest::newRow("a bad value") << QByteArray("xyz:0:1:irc:1:broken\n")
                                 << QByteArray("startTime is not OK.") << false;
    QTest::newRow("a bad value, moved aside before")
        << QByteArray("xyz:0:1:irc:1:broken\n") << QByteArray("startTime is not OK.") << true;
    // What a crash can leave: a line cut short, then the blocks that were never written.
    QTest::newRow("NUL bytes") << QByteArray("17000001") + QByteArray(8192, '\0') + "\n"
                               << QByteArray("Line holds a NUL byte.") << false;
}

// A line that stops the load hides no later entry: everything from it on is moved, unchanged,
// to a file beside the log before the next entry is written, and every later start serves the
// entries written since.
void TestLoggerChannels::brokenLineSetAside()
{
    QFETCH(QByteArray, broken);
    QFETCH(QByteArray, reason);
    QFETCH(bool, movedBefore);
    StartedLogger run;
    const QString earlier = run.home.logFile() + QStringLiteral(".broken.1");
    const QString aside = run.home.logFile() + (movedBefore ? ".broken.2" : ".broken.1");
    QVERIFY(run.home.write(aliceLine + broken + bobLine));
    if (movedBefore) {
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("earlier\n") == 8);
    }
    QVERIFY(run.start());
    QVERIFY2(run.logger.output().contains(reason + " \nLines not loaded were moved to \""
                                          + aside.toUtf8() + "\" \n"),
             run.logger.output());
    QCOMPARE(run.log->numberOfEntries().value(), 1u);
    QCOMPARE(run.home.read(), aliceLine);
    QCOMPARE(fileContent(aside), broken + bobLine);
    QCOMPARE(fileMode(aside), mode_t(0600));

    QVERIFY(logChannel(run, QStringLiteral("carol"), true, 1));
    const QList<QVariantList> served = servedEntries(*run.log);
    QCOMPARE(served.size(), 2);
    QCOMPARE(served.at(1).value(5).toStringList(), QStringList{"carol"});
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);

    QCOMPARE(entriesAtNextStart(run.home), served);
    QCOMPARE(entriesAtNextStart(run.home), served);
    QCOMPARE(fileContent(aside), broken + bobLine);
    if (movedBefore)
        QCOMPARE(fileContent(earlier), QByteArray("earlier\n"));
}

void TestLoggerChannels::largeDamage_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("nul"); // else a word of 'x' without white space
    QTest::newRow("256 MiB of NUL bytes") << (qint64(256) << 20) << true;
    QTest::newRow("2 GiB of NUL bytes") << (qint64(2) << 30) << true;
    QTest::newRow("300 MB without white space") << qint64(300000000) << false;
}

// Damage of any size costs the load the memory of the entries, not of the bytes: a region of NUL
// bytes (a sparse file here) is a broken line at its first byte, and a long word that cannot be
// an entry is read through without being kept, the entries behind it loaded.
void TestLoggerChannels::largeDamage()
{
    QFETCH(qint64, size);
    QFETCH(bool, nul);
    StartedLogger run;
    QVERIFY(run.home.write(aliceLine));
    {
        QFile file(run.home.logFile());
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Append));
        if (nul) {
            QVERIFY(file.resize(aliceLine.size() + size));
        } else {
            const QByteArray block(1 << 20, 'x');
            for (qint64 left = size; left > 0; left -= block.size())
                QVERIFY(file.write(block.constData(), qMin<qint64>(left, block.size())) > 0);
            QVERIFY(file.write("\n" + bobLine) > 0);
        }
    }
    QVERIFY(run.start());
    const qint64 peak = peakResident(run.logger.pid());
    QVERIFY2(peak > 0 && peak < qint64(200) << 20, qPrintable(QString::number(peak)));
    const QString aside = run.home.logFile() + QStringLiteral(".broken.1");
    if (nul) {
        QCOMPARE(run.log->numberOfEntries().value(), 1u);
        QCOMPARE(run.home.read(), aliceLine);
        // The copy is whole, and takes no more room than the holes did.
        struct stat status = {};
        QCOMPARE(::stat(QFile::encodeName(aside).constData(), &status), 0);
        QCOMPARE(qint64(status.st_size), size);
        QVERIFY2(qint64(status.st_blocks) * 512 < (qint64(1) << 20),
                 qPrintable(QString::number(status.st_blocks)));
        QCOMPARE(fileMode(aside), mode_t(0600));
    } else {
        QCOMPARE(run.log->numberOfEntries().value(), 2u);
        QVERIFY(!QFile::exists(aside));
    }
    QVERIFY(logChannel(run, QStringLiteral("carol"), true, nul ? 1 : 2));
    const QList<QVariantList> served = servedEntries(*run.log);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(entriesAtNextStart(run.home), served);
}

// Lines that cannot be moved aside yet (here a file size limit below their size) keep every
// later line out of the log: the entries are held and served, and written once the lines are
// moved.
void TestLoggerChannels::setAsideFails()
{
    StartedLogger run;
    const QByteArray broken = "xyz:0:1:irc:1:broken\n";
    QVERIFY(run.home.write(aliceLine + broken + bobLine));
    // The logger inherits the limit; this process keeps it only while the logger starts.
    struct rlimit limit = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 8;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool started = run.start();
    limit.rlim_cur = unlimited;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    QVERIFY(started);
    const QByteArray cannot = "Cannot move the lines not loaded out of \""
                              + run.home.logFile().toUtf8() + "\" \"File too large\" \n";
    QVERIFY2(run.logger.output().contains(cannot), run.logger.output());
    QCOMPARE(run.home.read(), aliceLine + broken + bobLine);

    QVERIFY(logChannel(run, QStringLiteral("carol"), true, 1));
    QVERIFY(run.logger.waitFor("Cannot write LogEntry to: \"" + run.home.logFile().toUtf8()
                               + "\" \"File too large\" \n"));
    QCOMPARE(run.home.read(), aliceLine + broken + bobLine);

    // Room again: the lines are moved and the held entry written, by the timer.
    QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    const QString aside = run.home.logFile() + QStringLiteral(".broken.1");
    const QByteArray carol = fileLine(run.log->getEntry(1).value());
    QTRY_COMPARE_WITH_TIMEOUT(run.home.read(), aliceLine + carol, 20000);
    QCOMPARE(fileContent(aside), broken + bobLine);
    const QList<QVariantList> served = servedEntries(*run.log);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(entriesAtNextStart(run.home), served);
}

HALVORO_TEST_MAIN(TestLoggerChannels)
#include "tst_loggerchannels.moc"
