// SPDX-License-Identifier: LGPL-2.1-or-later
// channellog run as a user runs it, against a real logger on the test's private bus loaded from
// a small log: its filters, its three output forms read back as data, its totals, removing
// entries, its command-line errors and exit statuses, and starting the logger through the bus.
// Following the log: tst_channellogfollow.
#include "channellogtest.h"
#include "halvoronames.h"
#include "options.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <ctime>

namespace {
using Halvoro::LogEntry;

// RFC 4180: records end with CRLF, a field is quoted when it holds a comma, quote or line break,
// and a quote inside is doubled. Answers nothing for text that breaks these rules.
std::optional<QList<QStringList>> csvRecords(const QByteArray &text)
{
    // An empty text gives an empty list, which is a valid answer and differs from the nothing
    // given for broken text. A record joins the list once the CRLF after its last field has been
    // read.
    QList<QStringList> records;
    QStringList record;
    QByteArray field;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i) == '"') {
            // The opening quote is stepped over first, then the loop runs until a single quote
            // ends the field. For "o""neil" it collects o, meets two quotes and keeps one, then
            // collects neil up to the closing quote: o"neil.
            for (++i;; ++i) {
                // The text ran out inside a quoted field, so the closing quote is missing.
                if (i >= text.size())
                    return std::nullopt;
                if (text.at(i) == '"') {
                    // Of two quotes in a row the first is skipped here and the second is appended
                    // below. A quote not followed by another is the closing one.
                    if (i + 1 < text.size() && text.at(i + 1) == '"')
                        ++i;
                    else
                        break;
                }
                // Inside quotes a comma, carriage return or line feed is plain content, so nothing
                // but the quote is tested before this.
                field += text.at(i);
            }
            // Past the closing quote the field is over. The checks below then want a comma or
            // CRLF, so text such as "a"b is refused.
            ++i;
        } else {
            // An unquoted field may be empty: in a,,b the loop takes nothing for the middle one,
            // and an empty string is still appended, so later columns keep their index.
            while (i < text.size() && text.at(i) != ',' && text.at(i) != '\r'
                   && text.at(i) != '\n') {
                if (text.at(i) == '"')
                    return std::nullopt;
                field += text.at(i++);
            }
        }
        // The bytes are decoded once the field is whole, because one UTF-8 character can span
        // several of the bytes appended one at a time.
        record.append(QString::fromUtf8(field));
        field.clear();
        // A comma keeps the record open: the next round appends its field to the same record.
        if (i < text.size() && text.at(i) == ',') {
            ++i;
            continue;
        }
        // Near the end of the text mid() returns fewer than two bytes, so the comparison fails
        // instead of reading past the end. A bare line feed or a bare carriage return fails here
        // too.
        if (text.mid(i, 2) != "\r\n")
            return std::nullopt;
        i += 2;
        records.append(record);
        record.clear();
    }
    return records;
}

// Holds the log's name in place of the logger and answers every call wrongly, or never, or with
// an error whose message is given; with `batchesOnly`, it counts five entries rightly and does so
// to the batches alone.
class BadLogger : public QDBusVirtualObject
{
public:
    // With `batch`, a log of one entry whose every batch holds `batch` entries, whatever was
    // asked for.
    explicit BadLogger(bool answers, const QString &errorMessage = QString(),
                       bool batchesOnly = false, uint batch = 0)
        : m_answers(answers)
        , m_errorMessage(errorMessage)
        , m_batchesOnly(batchesOnly)
        , m_batch(batch)
    {}
    QString introspect(const QString &) const override { return QString(); }
    // Returning true tells Qt that the message is dealt with, even where no reply was sent. With
    // false Qt would send an error reply of its own, and the case of a logger that stays silent
    // could not be played.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // The count is answered properly in these two modes so that channellog goes on to ask for
        // a batch. Without that it would fail on the first call and the batch replies would stay
        // untested.
        if ((m_batchesOnly || m_batch > 0)
            && message.member() == QLatin1String("numberOfEntries")) {
            // The value is sent as an unsigned number, 1 when a batch size was given and 5
            // otherwise. With a batch size of 40000 the log thus claims one entry and then
            // delivers 40000.
            connection.send(message.createReply(QVariant::fromValue(m_batch > 0 ? 1u : 5u)));
            return true;
        }
        // The requested range is not looked at, which is the point of this mode. It comes before
        // the error and wrong-type branches, so those have no effect while a batch size is set.
        if (m_batch > 0) {
            QList<LogEntry> entries;
            for (uint position = 0; position < m_batch; ++position)
                entries.append(logEntry(1700000000 + position, 0, 1700000001 + position,
                                        QStringLiteral("irc"), false, {QString::number(position)}));
            connection.send(message.createReply(QVariant::fromValue(entries)));
            return true;
        }
        // A reply of the wrong type; or none at all, which leaves the caller to its time-out.
        if (!m_errorMessage.isEmpty())
            connection.send(message.createErrorReply(QStringLiteral("org.example.Error.Hostile"),
                                                     m_errorMessage));
        else if (m_answers)
            connection.send(message.createReply(QStringLiteral("not a count")));
        // With no error message and `m_answers` false nothing has been sent by now, and the caller
        // waits until its own time-out.
        return true;
    }

private:
    // Consulted when there is no error message; true sends a string where a number or a list is
    // expected, false sends nothing.
    bool m_answers;
    QString m_errorMessage;
    bool m_batchesOnly;
    // Zero switches the oversized batches off and leaves the choice to the fields above.
    uint m_batch;
};

// Holds the log's name in place of the logger with a log of 25,000 entries that shrinks to `kept`
// as it is read: every batch asked for from `kept` on comes back shorter, or empty, as when the
// log is cleared while channellog reads it. With `once`, only the first batch is short, and the
// log is whole again for the rest.
class ShrinkingLogger : public QDBusVirtualObject
{
public:
    ShrinkingLogger(uint kept, bool once)
        : m_kept(kept)
        , m_once(once)
    {}
    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // The count stays at 25000 whatever is kept, so the reader plans its batches for a log
        // larger than what it will get.
        if (message.member() == QLatin1String("numberOfEntries")) {
            connection.send(message.createReply(QVariant::fromValue(25000u)));
            return true;
        }
        // A batch call carries the first position and the number of entries wanted, in that order.
        const uint first = message.arguments().value(0).toUInt();
        const uint count = message.arguments().value(1).toUInt();
        // The limit is copied before `m_once` can raise it, so the present call is still answered
        // short while the next one sees the whole log. Using `m_kept` in the loop instead would
        // make the first batch whole and the case void.
        const uint kept = m_kept;
        if (m_once)
            m_kept = 25000;
        QList<LogEntry> entries;
        // The range is cut at the limit. Asked for 10000 entries from 10000 with 12000 kept, it
        // gives positions 10000 to 11999; asked from 20000, the loop does not run. Each entry's
        // contact is its own position as text, which lets the tests tell which entry ended up
        // where.
        for (uint position = first; position < qMin(first + count, kept); ++position)
            entries.append(logEntry(1700000000 + position, 0, 1700000001 + position,
                                    QStringLiteral("irc"), false, {QString::number(position)}));
        // An empty list is sent as an ordinary reply, not as an error: that is how a position
        // beyond the end of the log looks to the reader.
        connection.send(message.createReply(QVariant::fromValue(entries)));
        return true;
    }

private:
    // Changes during the run when `m_once` is set: the first batch call raises it to 25000.
    uint m_kept;
    bool m_once;
};

// channellog with `arguments` against a ShrinkingLogger(kept, once) that holds the log's name on
// the test's bus; a run of status -1 where it could not.
Run channellogOnShrinkingLog(const QStringList &arguments, uint kept, bool once)
{
    // The list type has to be known to Qt's D-Bus marshalling before the logger object can put a
    // list of entries into a reply.
    Halvoro::registerLogEntryList();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The logger is a local object, so it must stay alive until its path has been unregistered
    // below. It answers from this process while channellog() is under way.
    ShrinkingLogger logger(kept, once);
    if (!bus.registerVirtualObject(Halvoro::logPath, &logger))
        return {};
    Run run;
    // The object is registered before the name is taken, so whoever finds the name owned also
    // finds the object. Cleaning up goes the other way round, name first, and leaves both free for
    // the next test.
    if (bus.registerService(Halvoro::logService)) {
        run = channellog(arguments);
        bus.unregisterService(Halvoro::logService);
    }
    bus.unregisterObject(Halvoro::logPath);
    return run;
}

// True when `bytes` hold a control other than a line feed, a C1 control or a direction-formatting
// character, in UTF-8: what would act on a terminal.
bool actsOnTerminal(const QByteArray &bytes)
{
    // The test is made on code points, not bytes. The emoji U+1F600 is f0 9f 98 80 in UTF-8, and
    // its last three bytes would each look like a C1 control if taken alone.
    for (const char32_t c : QString::fromUtf8(bytes).toUcs4()) {
        // A carriage return passes as well as a line feed, since CSV records end with both; a tab
        // does not. The range 0x2028 to 0x202e holds the line and paragraph separators together
        // with the embeddings and overrides, and 0x2066 to 0x2069 the isolates.
        if ((c < 0x20 && c != '\n' && c != '\r') || (c >= 0x7f && c < 0xa0) || c == 0x61c
            || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e)
            || (c >= 0x2066 && c <= 0x2069))
            return true;
    }
    return false;
}

// A title, a bell, a colour, a right-to-left override, a line separator, and an emoji, which is
// written as it is.
const QString hostile =
    QString::fromUtf8("\x1b]0;owned\x07\x1b[31m\xe2\x80\xae\xe2\x80\xa8\xf0\x9f\x98\x80");
const QByteArray hostileShown = "\\x1b]0;owned\\x07\\x1b[31m\\u202e\\u2028\xf0\x9f\x98\x80";

// A time of 0 means there is none, as for a call that never connected, and CSV leaves that cell
// empty instead of writing 0.
QString optionalNumber(uint value)
{
    return value ? QString::number(value) : QString();
}

// The same rule for the ISO column, so that a missing time does not read as 1970. Both columns of
// one time are therefore empty together.
QString optionalIso(uint value)
{
    return value ? iso(value) : QString();
}
} // namespace

// Qt Test runs these slots in the order of their declaration, and the order matters. Up to
// batchesInOrder() the tests need the log's name free, because they leave it unowned, hold it
// themselves or let the bus start its owner. startFixture() then starts the logger that all later
// tests share. A slot ending in _data supplies the rows for the test of the same name.
class TestChannellog : public ChannellogTest
{
    Q_OBJECT
public:
    using ChannellogTest::ChannellogTest;

private Q_SLOTS:
    // Before the fixture logger runs.
    void noBus();
    void noLogger();
    void badLogger_data();
    void badLogger();
    // Stands before startFixture() because it ends the logger it caused to start and waits for the
    // name to be free again.
    void startedByTheBus();
    void logShrinksWhileRead_data();
    void logShrinksWhileRead();
    void batchesInOrder_data();
    void batchesInOrder();
    // Not a test of channellog but a step in the sequence: being a slot at this place is what
    // makes the logger start here.
    void startFixture();

    void times_data();
    void times();
    void filters_data();
    void filters();
    void missedAlike_data();
    void missedAlike();
    void forget_data();
    void forget();
    void forgetUnasked();
    void forgetOnTerminal_data();
    void forgetOnTerminal();
    void json();
    void csv();
    void table();
    void stats_data();
    void stats();
    void badCommandLine_data();
    void badCommandLine();
    void helpAndVersion();
    void fullOutput_data();
    void fullOutput();
    void closedInputAndError();
    // Stores one more entry and does not call restoreFixture(), so a test placed after it cannot
    // count on the nine entries of the fixture.
    void namesFromTheLogger();
    void badCallTimeout_data();
    void badCallTimeout();
};

void TestChannellog::noBus()
{
    const Run run = channellog({}, environment(Bus::None));
    // Status 1 stands for no bus at all; a bus without a usable logger gives 3, as the next tests
    // check.
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.startsWith("channellog: cannot connect to the D-Bus session bus"), run.err);
    // Nothing goes to standard output on failure, so a program reading it is not handed half a
    // result.
    QCOMPARE(run.out, QByteArray());
}

void TestChannellog::noLogger()
{
    // Nobody owns the log's name and the bus cannot start the logger.
    const Run run = channellog({QStringLiteral("--format"), QStringLiteral("json")});
    QCOMPARE(run.status, 3);
    // The D-Bus error's name is part of the message, which tells a logger that cannot be started
    // from one that answers badly.
    QVERIFY2(run.err.startsWith("channellog: cannot read the log from de.norvacet.Halvoro.Log: "
                                "org.freedesktop.DBus.Error.ServiceUnknown: "),
             run.err);
    QCOMPARE(run.out, QByteArray());
}

void TestChannellog::badLogger_data()
{
    QTest::addColumn<bool>("answers");
    // The start of the expected error text. It also selects the fake's behaviour: badLogger()
    // gives the fake the hostile message when this begins with org.example.
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<bool>("batchesOnly");
    QTest::addColumn<uint>("batch"); // entries in every batch, whatever was asked for
    QTest::addColumn<QStringList>("arguments");
    const QByteArray wrongType("org.freedesktop.DBus.Error.InvalidSignature");
    const QByteArray noReply("org.freedesktop.DBus.Error.NoReply: Did not receive a reply.");
    // The name of the error is shown as it is and its message escaped. The line feed at the end is
    // taken off again in badLogger() before the comparison.
    const QByteArray hostileError("org.example.Error.Hostile: " + hostileShown + "\n");
    QTest::newRow("wrong reply") << true << wrongType << false << 0u << QStringList();
    QTest::newRow("no reply") << false << noReply << false << 0u << QStringList();
    // `answers` has no bearing in this row, because an error message takes precedence over it in
    // the fake.
    QTest::newRow("an error that would act on the terminal")
        << true << hostileError << false << 0u << QStringList();
    // The batches are read apart from the other calls: the same failures there.
    QTest::newRow("batch of the wrong type")
        << true << wrongType + ": the logger answered with a reply of type \"s\"" << true << 0u
        << QStringList();
    // The count is answered, the batch is not, so here the time-out ends the wait for a batch
    // instead of the wait for the count.
    QTest::newRow("no batch") << false << noReply << true << 0u << QStringList();
    QTest::newRow("a batch error that would act on the terminal")
        << true << hostileError << true << 0u << QStringList();
    // A reply with more entries than asked for is no reply of the logger's: none of it is shown.
    const QByteArray tooMany("org.freedesktop.DBus.Error.InvalidArgs: the logger's reply holds "
                             "more entries than the 1 asked for");
    QTest::newRow("a batch larger than asked for")
        << true << tooMany << false << 40000u << QStringList();
    // With --last the batch is requested for the end of the log; the limit on the reply has to
    // hold on that way too.
    QTest::newRow("a batch larger than asked for, the last ones")
        << true << tooMany << false << 40000u << QStringList{QStringLiteral("--last=1")};
    // The closest case: the log claims one entry, one is asked for and two arrive. A check that
    // allowed one too many would pass with 40000 and fail here.
    QTest::newRow("a batch one larger than asked for")
        << true << tooMany << false << 2u << QStringList{QStringLiteral("--format=json")};
}

void TestChannellog::badLogger()
{
    QFETCH(bool, answers);
    QFETCH(QByteArray, error);
    QFETCH(bool, batchesOnly);
    QFETCH(uint, batch);
    QFETCH(QStringList, arguments);
    // Needed before the fake can send lists of entries, which it does in the rows with a batch
    // size.
    Halvoro::registerLogEntryList();
    QDBusConnection bus = QDBusConnection::sessionBus();
    BadLogger logger(answers, error.startsWith("org.example") ? hostile : QString(), batchesOnly,
                     batch);
    QVERIFY(bus.registerVirtualObject(Halvoro::logPath, &logger));
    QVERIFY(bus.registerService(Halvoro::logService));
    // A logger that never answers is given up on after a second instead of the default 25.
    QProcessEnvironment env = environment();
    // The value is in milliseconds. Rows in which the fake does answer do not depend on it.
    env.insert(QStringLiteral("HALVORO_CALL_TIMEOUT"), QStringLiteral("1000"));
    QElapsedTimer clock;
    clock.start();
    const Run run = channellog(arguments, env);
    // Measured before cleaning up and checking, so the figure covers little beyond the run itself.
    const qint64 took = clock.elapsed();
    // The name and the path are given back before the first check. A failing QVERIFY or QCOMPARE
    // returns from the function at once, and a name still held would upset the tests that follow.
    bus.unregisterService(Halvoro::logService);
    bus.unregisterObject(Halvoro::logPath);
    QCOMPARE(run.status, 3);
    // Far from both: the setting, not the default, ended the wait.
    QVERIFY2(took < 20000, qPrintable(QString::number(took)));
    QVERIFY2(run.err.startsWith("channellog: cannot read the log from de.norvacet.Halvoro.Log: "
                                + error.chopped(error.endsWith('\n') ? 1 : 0)),
             run.err);
    // Checked on the whole of standard error, since startsWith() says nothing about what comes
    // after the expected text.
    QVERIFY2(!actsOnTerminal(run.err), run.err);
    QCOMPARE(run.out, QByteArray());
}

void TestChannellog::startedByTheBus()
{
    // The bus starts the logger on the first call, with the fixture's HOME.
    QFile service(m_serviceDir + QStringLiteral("/de.norvacet.Halvoro.Log.service"));
    // A service file in the directory the private bus reads is what lets the bus start a program
    // for a name that nobody owns.
    QVERIFY(service.open(QIODevice::WriteOnly));
    service.write("[D-BUS Service]\nName=de.norvacet.Halvoro.Log\nExec="
                  + programPath(QStringLiteral("logger")).toUtf8() + "\n");
    service.close();
    // A service started by the bus gets the bus's environment, not that of the caller. HOME is
    // therefore passed to the bus first; without it the logger would look for its log in another
    // home.
    QDBusMessage update = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
    // UpdateActivationEnvironment takes a map of strings to strings, and Qt can marshal that map
    // once its type is registered.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    update << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("HOME"), m_home.path()}});
    const QDBusMessage updated = QDBusConnection::sessionBus().call(update);
    QVERIFY2(updated.type() == QDBusMessage::ReplyMessage, qPrintable(updated.errorMessage()));
    // The bus reads its service files again, so that it finds the one just written before
    // channellog makes its call.
    QDBusConnection::sessionBus().interface()->call(QStringLiteral("ReloadConfig"));

    const Run run = channellog({QStringLiteral("--format"), QStringLiteral("json")});
    // The service file goes away, and the bus is told so, right after the run and before any check
    // can return early. Otherwise later calls could start a second logger behind the fixture's
    // back.
    QFile::remove(service.fileName());
    QDBusConnection::sessionBus().interface()->call(QStringLiteral("ReloadConfig"));
    // The logger is a child of the bus, not of this test, so its process id is asked from the bus
    // in order to end it below.
    const QDBusReply<uint> pid =
        QDBusConnection::sessionBus().interface()->servicePid(Halvoro::logService);
    QVERIFY(pid.isValid());
    QCOMPARE(run.status, 0);
    // All nine entries of the small log show that the logger started with the right HOME; a logger
    // with another home would not list these.
    QCOMPARE(positions(jsonLines(run.out)), QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}));

    ::kill(pid_t(pid.value()), SIGTERM);
    // The signal is only a request to end. The tests that follow take the name themselves, so this
    // waits until the bus reports it free.
    QTRY_VERIFY_WITH_TIMEOUT(
        !QDBusConnection::sessionBus().interface()->isServiceRegistered(Halvoro::logService),
        15000);
}

void TestChannellog::logShrinksWhileRead_data()
{
    // How much of the log is left, as in ShrinkingLogger; `written` is the number of entries
    // channellog must then put out.
    QTest::addColumn<uint>("kept");
    QTest::addColumn<bool>("once");
    QTest::addColumn<uint>("written");
    QTest::newRow("within the second batch") << 12000u << false << 12000u;
    // The first batch is full and the second comes back empty, so the end of the log falls on the
    // border between two batches.
    QTest::newRow("at the end of the first") << 10000u << false << 10000u;
    QTest::newRow("within the first") << 345u << false << 345u;
    QTest::newRow("emptied") << 0u << false << 0u;
    // The rest is asked for again from where the short batch ended.
    QTest::newRow("the first batch short") << 345u << true << 25000u;
}

void TestChannellog::logShrinksWhileRead()
{
    // Batches are asked for ahead; those that begin past a short one are not written, and every
    // entry the logger still had is written once, in order.
    QFETCH(uint, kept);
    QFETCH(bool, once);
    QFETCH(uint, written);
    const Run run = channellogOnShrinkingLog({QStringLiteral("--format=json")}, kept, once);
    // A log that shrinks during the reading is not an error: the status is 0 and standard error
    // stays empty.
    QCOMPARE(run.status, 0);
    QCOMPARE(run.err, QByteArray());
    const QList<QJsonObject> objects = jsonLines(run.out);
    // The size is compared first, which keeps the indexing in the loop within the list.
    QCOMPARE(uint(objects.size()), written);
    for (uint i = 0; i < written; ++i) {
        // The position is written by channellog, while the contact was made by the logger from the
        // position it was asked for. Comparing both with `i` finds a batch that is missing,
        // repeated, out of order or numbered wrongly.
        QCOMPARE(objects.at(int(i)).value(QLatin1String("position")).toInt(), int(i));
        QCOMPARE(objects.at(int(i)).value(QLatin1String("contacts")).toArray(),
                 QJsonArray({QString::number(i)}));
    }
}

void TestChannellog::batchesInOrder_data()
{
    // Every output form, over batches formatted apart or all through one writer (the totals):
    // whole, and with the first batch short.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<uint>("kept");
    QTest::addColumn<bool>("once");
    // Each form is paired with its arguments. The empty list is the table, which batchesInOrder()
    // relies on to recognise that form.
    const QList<std::pair<const char *, QStringList>> forms = {
        {"table", {}},
        {"csv", {QStringLiteral("--format=csv")}},
        {"totals", {QStringLiteral("--stats"), QStringLiteral("--format=csv")}},
    };
    // Each form gets three rows: all 25000 entries kept, 345 kept for the first batch alone, and
    // 12000 kept for good, which cuts the second batch.
    for (const auto &[name, arguments] : forms) {
        QTest::addRow("%s, whole", name) << arguments << 25000u << false;
        QTest::addRow("%s, first batch short", name) << arguments << 345u << true;
        QTest::addRow("%s, second batch short", name) << arguments << 12000u << false;
    }
}

void TestChannellog::batchesInOrder()
{
    // Each entry the logger had is written once, in the order of its position, whatever the form;
    // a batch that began past a short one counts in no total.
    QFETCH(QStringList, arguments);
    QFETCH(uint, kept);
    QFETCH(bool, once);
    const Run run = channellogOnShrinkingLog(arguments, kept, once);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.err, QByteArray());
    const bool totals = arguments.contains(QLatin1String("--stats"));
    const bool table = arguments.isEmpty();
    QList<QByteArray> lines = run.out.split('\n');
    // Output that ends in a line feed leaves an empty last piece after the split. Taking it off
    // here also checks that the last line was finished.
    QCOMPARE(lines.takeLast(), QByteArray());
    lines.removeFirst(); // the header
    // Each entry's contact is its position.
    QList<uint> contacts;
    for (QByteArray &line : lines) {
        // CSV lines end with CRLF and the split removed the line feed, so a carriage return must
        // be left on each. Table lines have none.
        if (!table) {
            QVERIFY(line.endsWith('\r'));
            line.chop(1);
        }
        // Table columns are padded with spaces. simplified() reduces each run of them to one, so
        // the split gives a cell per word, with the position first and the contact last.
        const QList<QByteArray> fields = table ? line.simplified().split(' ') : line.split(',');
        if (totals) {
            // Every contact occurs in one entry, and irc is no call protocol by default, so each
            // total must show one chat. A batch counted twice would show 2.
            QCOMPARE(fields.value(1), QByteArray("1")); // chats
            contacts.append(fields.value(0).toUInt());
        } else {
            // The first column is the position written by channellog and the last the contact made
            // by the logger; they agree when the entry is shown at its own position.
            QCOMPARE(fields.value(0).toUInt(), fields.constLast().toUInt());
            contacts.append(fields.constLast().toUInt());
        }
    }
    // The totals are sorted by contact as text.
    if (totals)
        std::sort(contacts.begin(), contacts.end());
    // With `once` the log is whole again after the short batch, so everything is expected;
    // otherwise just what was kept.
    const uint written = once ? 25000u : kept;
    QCOMPARE(uint(contacts.size()), written);
    for (uint i = 0; i < written; ++i)
        QCOMPARE(contacts.at(int(i)), i);
}

void TestChannellog::startFixture()
{
    // From here on the log's name belongs to this logger.
    QVERIFY(m_logger.start(m_home.environment()));
}

void TestChannellog::times_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("endOfPeriod");
    QTest::addColumn<qint64>("seconds"); // -1: not a time

    // In Europe/Berlin, where days are 23 and 25 hours long when the clocks change.
    QTest::newRow("a day") << QStringLiteral("2023-11-14") << false << qint64(1699916400);
    // The end of a day is its last second, not the start of the next: 1700002799 is 86399 seconds
    // after the start in the row above.
    QTest::newRow("a day, its end") << QStringLiteral("2023-11-14") << true << qint64(1700002799);
    QTest::newRow("25 hours, start") << QStringLiteral("2023-10-29") << false << qint64(1698530400);
    // 1698620399 is 89999 seconds after the start of that day, so the day has 90000 seconds, or 25
    // hours. Adding a fixed 86400 to the start would end it an hour early.
    QTest::newRow("25 hours, end") << QStringLiteral("2023-10-29") << true << qint64(1698620399);
    QTest::newRow("23 hours, start") << QStringLiteral("2023-03-26") << false << qint64(1679785200);
    // Here the end is 82799 seconds after the start, which makes 82800 seconds or 23 hours.
    QTest::newRow("23 hours, end") << QStringLiteral("2023-03-26") << true << qint64(1679867999);
    QTest::newRow("a minute") << QStringLiteral("2023-11-14 22:20") << false << qint64(1699996800);
    // The end of a minute is 59 seconds after its start. The row also uses the T between day and
    // time where the one above uses a space.
    QTest::newRow("a minute, its end")
        << QStringLiteral("2023-11-14T22:20") << true << qint64(1699996859);
    // A time given to the second has no span to fill, so asking for the end of the period changes
    // nothing.
    QTest::newRow("a second, either way")
        << QStringLiteral("2023-11-14 22:20:07") << true << qint64(1699996807);
    // Offsets count back from the present time, which times() passes in as 1000000, so the results
    // do not depend on when the test runs.
    QTest::newRow("seconds ago") << QStringLiteral("-45s") << false << qint64(1000000 - 45);
    // The end of the period is asked for but makes no difference: an offset names a moment, not a
    // whole minute.
    QTest::newRow("minutes ago") << QStringLiteral("-30m") << true << qint64(1000000 - 1800);
    QTest::newRow("hours ago") << QStringLiteral("-2h") << false << qint64(1000000 - 7200);
    QTest::newRow("days ago") << QStringLiteral("-7d") << false << qint64(1000000 - 604800);
    QTest::newRow("weeks ago") << QStringLiteral("-1w") << false << qint64(1000000 - 604800);
    QTest::newRow("no month 13") << QStringLiteral("2023-13-01") << false << qint64(-1);
    QTest::newRow("no hour 24") << QStringLiteral("2023-11-14 24:00") << false << qint64(-1);
    QTest::newRow("no second 60") << QStringLiteral("2023-11-14 22:20:60") << false << qint64(-1);
    QTest::newRow("years") << QStringLiteral("-1y") << false << qint64(-1);
    QTest::newRow("empty") << QString() << false << qint64(-1);
    QTest::newRow("short year") << QStringLiteral("23-11-14") << false << qint64(-1);
    QTest::newRow("trailing text") << QStringLiteral("2023-11-14x") << false << qint64(-1);
}

void TestChannellog::times()
{
    QFETCH(QString, text);
    QFETCH(bool, endOfPeriod);
    QFETCH(qint64, seconds);
    // Kept so that the zone can be put back; a null value means that TZ was not set at all, and
    // then it is unset again instead of being set to something.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    // The C library keeps the zone it has read, so it is told to read TZ again, here and after the
    // variable has been put back.
    tzset();
    const std::optional<qint64> time = parseTime(text, 1000000, endOfPeriod);
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    // The old zone is in force again before the comparison, which returns at once on failure and
    // would leave Berlin time to the tests that follow.
    tzset();
    // A text that is not a time gives no value, which -1 stands for in the rows.
    QCOMPARE(time.value_or(-1), seconds);
}

void TestChannellog::filters_data()
{
    // The rows serve two tests: filters() lists with them, and forget() removes with them.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<int>>("positions");
    const auto s = [](const char *text) { return QString::fromUtf8(text); };

    QTest::newRow("all") << QStringList() << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8};
    QTest::newRow("contact") << QStringList{s("--contact"), s("alice")} << QList<int>{0, 2};
    // A name must match as a whole: ali is the beginning of alice and still finds nothing.
    QTest::newRow("contact, exact") << QStringList{s("--contact"), s("ali")} << QList<int>{};
    QTest::newRow("contact, exact case") << QStringList{s("--contact"), s("Alice")} << QList<int>{};
    // The same option given twice widens the choice, while different options narrow it: alice or
    // bob here, but bob and outgoing and sip in the last row.
    QTest::newRow("two contacts") << QStringList{s("--contact"), s("alice"), s("--contact"),
                                                 s("bob")}
                                  << QList<int>{0, 1, 2, 4};
    QTest::newRow("contact with a quote")
        << QStringList{s("--contact"), s("o\"neil")} << QList<int>{7};
    QTest::newRow("contact with a comma")
        << QStringList{s("--contact"), s("Smith, Jo")} << QList<int>{8};
    QTest::newRow("protocol") << QStringList{s("--protocol"), s("sip")} << QList<int>{1, 2, 4, 8};
    QTest::newRow("two protocols")
        << QStringList{s("--protocol"), s("sip"), s("--protocol"), s("jabber")}
        << QList<int>{1, 2, 3, 4, 6, 8};
    QTest::newRow("incoming") << QStringList{s("--incoming")} << QList<int>{1, 2, 3, 5};
    QTest::newRow("outgoing") << QStringList{s("--outgoing")} << QList<int>{0, 4, 6, 7, 8};
    QTest::newRow("both directions")
        << QStringList{s("--incoming"), s("--outgoing")} << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8};
    QTest::newRow("missed") << QStringList{s("--missed")} << QList<int>{1};
    // A missed entry is an incoming one, so together with --outgoing nothing can be left.
    QTest::newRow("missed and outgoing")
        << QStringList{s("--missed"), s("--outgoing")} << QList<int>{};
    QTest::newRow("missed calls") << QStringList{s("--missed"), s("--protocol"), s("sip")}
                                  << QList<int>{1};
    // The list given replaces the one in force, which is why sip is named again. Entry 3 came in
    // over jabber and never connected, so it counts as missed once jabber is a call protocol.
    QTest::newRow("missed, jabber a call protocol")
        << QStringList{s("--missed"), s("--call-protocols=sip,jabber")} << QList<int>{1, 3};
    // An empty list is accepted and means that no protocol carries calls, so nothing is missed.
    QTest::newRow("missed, no call protocol")
        << QStringList{s("--missed"), s("--call-protocols=")} << QList<int>{};
    QTest::newRow("since a day") << QStringList{s("--since"), s("2023-11-15")}
                                 << QList<int>{3, 4, 5, 6, 7, 8};
    // The whole day counts: entry 2 starts at 23:13:20 on that day and is still in.
    QTest::newRow("until a day, all of it")
        << QStringList{s("--until"), s("2023-11-14")} << QList<int>{0, 1, 2};
    QTest::newRow("one day") << QStringList{s("--since"), s("2023-11-16"), s("--until"),
                                            s("2023-11-16")}
                             << QList<int>{4};
    // Entry 1 starts at 22:20:00, right on the lower limit, and entry 2 at 23:13:20, within the
    // last minute, which is taken up to 23:13:59. Both limits are inclusive.
    QTest::newRow("minutes, the last one whole")
        << QStringList{s("--since"), s("2023-11-14 22:20"), s("--until"), s("2023-11-14 23:13")}
        << QList<int>{1, 2};
    // One second later than entry 1, which therefore drops out; the next row gives its exact
    // second and keeps it.
    QTest::newRow("seconds, with T")
        << QStringList{s("--since"), s("2023-11-14T22:20:01")} << QList<int>{2, 3, 4, 5, 6, 7, 8};
    QTest::newRow("until a second, inclusive")
        << QStringList{s("--until"), s("2023-11-14 22:20:00")} << QList<int>{0, 1};
    QTest::newRow("since an hour ago") << QStringList{s("--since"), s("-2h")} << QList<int>{};
    QTest::newRow("until an hour ago")
        << QStringList{s("--until"), s("-1h")} << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8};
    // 2000 weeks are about 38 years, so the offset has to reach back before the entries of 2023
    // without going wrong on its size.
    QTest::newRow("since many weeks ago")
        << QStringList{s("--since"), s("-2000w")} << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8};
    QTest::newRow("last") << QStringList{s("--last"), s("2")} << QList<int>{7, 8};
    QTest::newRow("last none") << QStringList{s("--last"), s("0")} << QList<int>{};
    // More than the log holds is no error, and the other filters still apply.
    QTest::newRow("last more than there are")
        << QStringList{s("--last"), s("100"), s("--missed")} << QList<int>{1};
    // The last entry of bob, at position 4, although the log goes on to 8: --last counts among the
    // entries that match, not among the last of the log.
    QTest::newRow("last of a contact")
        << QStringList{s("--last"), s("1"), s("--contact"), s("bob")} << QList<int>{4};
    QTest::newRow("all together") << QStringList{s("--contact"),  s("bob"),     s("--outgoing"),
                                                 s("--protocol"), s("sip"),     s("--since"),
                                                 s("2023-11-16"), s("--until"), s("-1d"),
                                                 s("--last"),     s("5")}
                                  << QList<int>{4};
}

void TestChannellog::filters()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, positions);
    // The same entries in every form: JSON and CSV read back, the table by its first column.
    const Run json = channellog(arguments + QStringList{QStringLiteral("--format=json")});
    QCOMPARE(json.status, 0);
    QCOMPARE(json.err, QByteArray());
    // The leading colons reach the helper function, since the variable fetched above has the same
    // name and hides it.
    QCOMPARE(::positions(jsonLines(json.out)), positions);

    const Run csv = channellog(arguments + QStringList{QStringLiteral("--format=csv")});
    QCOMPARE(csv.status, 0);
    const auto records = csvRecords(csv.out);
    QVERIFY(records);
    QList<int> csvPositions;
    // Record 0 is the header. A filter that matches nothing leaves it alone, and the list stays
    // empty as expected.
    for (qsizetype i = 1; i < records->size(); ++i)
        csvPositions.append(records->at(i).value(0).toInt());
    QCOMPARE(csvPositions, positions);

    const Run table = channellog(arguments);
    QCOMPARE(table.status, 0);
    QList<int> tablePositions;
    const QList<QByteArray> rows = table.out.split('\n');
    // The heading is there even when no entry matches.
    QVERIFY(rows.value(0).trimmed().startsWith("POS"));
    for (qsizetype i = 1; i < rows.size(); ++i) {
        // The piece after the last line feed is empty and would otherwise be read as position 0.
        if (!rows.at(i).isEmpty())
            tablePositions.append(rows.at(i).trimmed().split(' ').value(0).toInt());
    }
    QCOMPARE(tablePositions, positions);
}

// Only an incoming entry over a call protocol that never connected is missed; a chat is in or
// out. The table's direction, JSON's and CSV's `missed` and --missed name the same entries.
void TestChannellog::missedAlike_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<int>>("missed");
    QTest::newRow("calls over sip, by default") << QStringList() << QList<int>{1};
    QTest::newRow("sip and jabber")
        << QStringList{QStringLiteral("--call-protocols=sip,jabber")} << QList<int>{1, 3};
    // Naming irc takes sip off the list, so entry 1, missed by default, is just an incoming chat
    // here.
    QTest::newRow("irc only") << QStringList{QStringLiteral("--call-protocols"),
                                             QStringLiteral("irc")}
                              << QList<int>{};
    QTest::newRow("with a filter")
        << QStringList{QStringLiteral("--call-protocols=jabber"), QStringLiteral("--incoming")}
        << QList<int>{3};
}

void TestChannellog::missedAlike()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, missed);
    const Run filtered = channellog(
        arguments + QStringList{QStringLiteral("--missed"), QStringLiteral("--format=json")});
    // First of four views of the same question, the filter itself; the JSON field, the CSV column
    // and the table's direction follow and must name the same positions.
    QCOMPARE(filtered.status, 0);
    QCOMPARE(::positions(jsonLines(filtered.out)), missed);

    QList<int> inJson;
    const Run json = channellog(arguments + QStringList{QStringLiteral("--format=json")});
    QCOMPARE(json.status, 0);
    const QList<QJsonObject> objects = jsonLines(json.out);
    for (const QJsonObject &object : objects) {
        if (object.value(QStringLiteral("missed")).toBool())
            inJson.append(object.value(QStringLiteral("position")).toInt());
    }
    QCOMPARE(inJson, missed);

    QList<int> inCsv;
    const Run csv = channellog(arguments + QStringList{QStringLiteral("--format=csv")});
    const auto records = csvRecords(csv.out);
    QVERIFY2(records, csv.out);
    // The column is looked up by its heading, so this test does not depend on the order of the
    // columns.
    const int column = int(records->at(0).indexOf(QStringLiteral("missed")));
    for (qsizetype i = 1; i < records->size(); ++i) {
        if (records->at(i).value(column) == QLatin1String("true"))
            inCsv.append(records->at(i).value(0).toInt());
    }
    QCOMPARE(inCsv, missed);

    QList<int> inTable;
    QList<int> shownInOrOut;
    const Run table = channellog(arguments);
    QCOMPARE(table.status, 0);
    for (const QByteArray &row : table.out.split('\n').mid(1)) {
        const QList<QByteArray> cells = row.simplified().split(' ');
        // The empty piece after the last line feed has too few cells and is passed over.
        if (cells.size() < 5)
            continue;
        // position, day, time, duration, direction
        if (cells.at(4) == "missed")
            inTable.append(cells.at(0).toInt());
        else if (cells.at(4) == "in" || cells.at(4) == "out")
            shownInOrOut.append(cells.at(0).toInt());
    }
    QCOMPARE(inTable, missed);
    // Every listed entry is shown as missed, in or out. A row with some other word as its
    // direction would be in neither list, and the sum would fall short.
    QCOMPARE(inTable.size() + shownInOrOut.size(), objects.size());
}

void TestChannellog::forget_data()
{
    // Removal is checked with exactly the rows used for listing, so a filter added there is tried
    // for both.
    filters_data();
}

void TestChannellog::forget()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, positions);
    // What the same filters list is what goes, no more and no fewer, from the file too.
    const Run listed = channellog(arguments + QStringList{QStringLiteral("--format=json")});
    // The listing comes first because it shows that the rows still describe the log, before
    // anything is taken out of it.
    QCOMPARE(listed.status, 0);
    QCOMPARE(::positions(jsonLines(listed.out)), positions);

    // The file keeps its mode, whatever it is.
    QVERIFY(QFile::setPermissions(m_home.logFile(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    // Read back from the file instead of assumed, so the comparison after the removal is with what
    // the file really had.
    const QFile::Permissions permissions = QFileInfo(m_home.logFile()).permissions();
    // --yes answers in advance the question that forgetUnasked() and forgetOnTerminal() are about.
    const Run run =
        channellog(arguments + QStringList{QStringLiteral("--forget"), QStringLiteral("--yes")});
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.status, 0);
    if (positions.isEmpty())
        QCOMPARE(run.out, QByteArray("No entries match: nothing was removed.\n"));
    else
        QCOMPARE(run.out, QStringLiteral("Removed %1 %2.\n")
                              .arg(positions.size())
                              .arg(positions.size() == 1 ? "entry" : "entries")
                              .toUtf8());

    QList<QVariantList> kept;
    QByteArray file;
    // What must be left is worked out from the fixture in two shapes at once: the fields as the
    // logger serves them and the lines as they stand in the file.
    for (qsizetype i = 0; i < fixture.size(); ++i) {
        if (!positions.contains(int(i))) {
            kept.append(fields(fixture.at(i)));
            file += fileLine(fixture.at(i));
        }
    }
    auto log = logProxy();
    // The running logger and its file are compared separately, since entries removed from one of
    // them could still be in the other.
    QCOMPARE(servedEntries(*log), kept);
    QCOMPARE(m_home.read(), file);
    QCOMPARE(QFileInfo(m_home.logFile()).permissions(), permissions);
    // Hidden files are listed too: rewriting the log must leave no temporary or backup file beside
    // it.
    QCOMPARE(QDir(QFileInfo(m_home.logFile()).path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("channel.log")});
    // Each row expects the nine entries, so the log is filled again for the next one.
    QVERIFY(restoreFixture());
}

void TestChannellog::forgetUnasked()
{
    // Standard input is no terminal here: without --yes nothing is asked, and nothing goes.
    const QByteArray before = m_home.read();
    const Run run = channellog({QStringLiteral("--forget"), QStringLiteral("--contact=bob")});
    // Missing consent counts as a wrong command line, with the same status 64 as in
    // badCommandLine().
    QCOMPARE(run.status, 64);
    QCOMPARE(run.out, QByteArray());
    QVERIFY2(run.err.startsWith("channellog: ") && run.err.contains("--yes"), run.err);
    // The bytes of the file are the same as before, and below the logger still counts every entry.
    QCOMPARE(m_home.read(), before);
    auto log = logProxy();
    QCOMPARE(log->numberOfEntries().value(), uint(fixture.size()));
}

void TestChannellog::forgetOnTerminal_data()
{
    QTest::addColumn<QStringList>("arguments");
    // What is typed at the question, with the line feed of the Enter key where there is one.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("question");
    QTest::addColumn<int>("removed");
    QTest::addColumn<QString>("storedWhileAsked"); // the contact of an entry stored meanwhile
    QTest::newRow("yes") << QStringList{QStringLiteral("--contact=bob")} << QByteArray("y\n")
                         << QByteArray("This removes 2 entries from the log. Remove? [y/N] ") << 2
                         << QString();
    QTest::newRow("no") << QStringList{QStringLiteral("--contact=bob")} << QByteArray("n\n")
                        << QByteArray("This removes 2 entries from the log. Remove? [y/N] ") << 0
                        << QString();
    // Byte 0x04 is Ctrl-D, which a terminal turns into end of input. No answer is taken as no.
    QTest::newRow("end of input") << QStringList{QStringLiteral("--missed")} << QByteArray("\x04")
                                  << QByteArray("This removes 1 entry from the log. Remove? [y/N] ")
                                  << 0 << QString();
    // Without a filter the question says that it is the whole log that goes, and yes is accepted
    // as well as y.
    QTest::newRow("the whole log")
        << QStringList() << QByteArray("yes\n")
        << QByteArray("This removes the whole log, 9 entries. Remove? [y/N] ") << 9 << QString();
    // What was asked about goes, and no more.
    QTest::newRow("the whole log, one more stored while asked")
        << QStringList() << QByteArray("y\n")
        << QByteArray("This removes the whole log, 9 entries. Remove? [y/N] ") << 9
        << QStringLiteral("late");
    // One entry of erin is stored before the question and another during it. The question speaks
    // of one, and the later one has to survive the answer.
    QTest::newRow("a contact, one more stored while asked")
        << QStringList{QStringLiteral("--contact=erin")} << QByteArray("y\n")
        << QByteArray("This removes 1 entry from the log. Remove? [y/N] ") << 1
        << QStringLiteral("erin");
}

void TestChannellog::forgetOnTerminal()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, question);
    QFETCH(int, removed);
    QFETCH(QString, storedWhileAsked);
    // The fixture has no entry of erin, so this row needs one stored first; the counts below allow
    // for it.
    const bool ofErin = arguments.contains(QStringLiteral("--contact=erin"));
    if (ofErin)
        QVERIFY(addEntry(QStringLiteral("erin")));
    // channellog on a terminal of its own (script(1) makes it); the answer typed once the
    // question is there.
    QStringList command{programPath(QStringLiteral("channellog")), QStringLiteral("--forget")};
    command += arguments;
    // script(1) hands the command to a shell as one string, so each word is put in single quotes.
    // That works as long as no word holds a single quote itself, which is true of the path and
    // arguments used here.
    for (QString &word : command)
        word = QLatin1Char('\'') + word + QLatin1Char('\'');
    QProcess process;
    process.setProcessEnvironment(environment());
    // With -e script returns the exit status of channellog, without which the check of the exit
    // code would say nothing about it. -q leaves out script's own messages, and /dev/null takes
    // the recording.
    process.start(QStringLiteral("script"), {QStringLiteral("-qec"), command.join(QLatin1Char(' ')),
                                             QStringLiteral("/dev/null")});
    QByteArray seen;
    // The condition is evaluated again on each try and adds what has arrived since, because the
    // question may come in pieces.
    QTRY_VERIFY2_WITH_TIMEOUT((seen += process.readAllStandardOutput()).contains(question),
                              seen.constData(), 20000);
    auto log = logProxy();
    if (!storedWhileAsked.isEmpty()) {
        // The spy listens before the entry is added, so the signal cannot slip by in between.
        QSignalSpy added(log.get(), &LogProxy::newEntry);
        QVERIFY(addEntry(storedWhileAsked));
        // The answer is held back until the logger has announced the new entry. Otherwise the
        // removal might come first, and the row would not test an entry stored during the
        // question.
        QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, 20000);
    }
    process.write(answer);
    QVERIFY(process.waitForFinished(20000));
    seen += process.readAllStandardOutput();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // The entries present when the question was asked: 9, or 10 with erin's first.
    const int before = int(fixture.size()) + (ofErin ? 1 : 0);
    // For the whole log with one more stored meanwhile this is 9 - 9 + 1 = 1, and for erin 10 - 1
    // + 1 = 10.
    QCOMPARE(log->numberOfEntries().value(),
             uint(before - removed + (storedWhileAsked.isEmpty() ? 0 : 1)));
    // The late entry stands right behind those that were left: at position 0 after the whole log
    // was removed, at 9 in erin's row.
    if (!storedWhileAsked.isEmpty())
        QCOMPARE(log->getEntry(uint(before - removed)).value().contacts,
                 QStringList{storedWhileAsked});
    // Looked for within the output, because the terminal's output also holds the question and the
    // echo of what was typed.
    if (removed == 1)
        QVERIFY2(seen.contains("Removed 1 entry."), seen.constData());
    else if (removed > 0)
        QVERIFY2(seen.contains(QStringLiteral("Removed %1 entries.").arg(removed).toUtf8()),
                 seen.constData());
    else
        QVERIFY2(seen.contains("no entries were removed"), seen.constData());
    QVERIFY(restoreFixture());
}

void TestChannellog::json()
{
    const Run run = channellog({QStringLiteral("--format"), QStringLiteral("json")});
    QCOMPARE(run.status, 0);
    const QList<QJsonObject> objects = jsonLines(run.out);
    // Checked before the loop indexes the list, and it also catches an entry too many, which the
    // loop alone would not see.
    QCOMPARE(objects.size(), fixture.size());
    for (int i = 0; i < fixture.size(); ++i)
        QCOMPARE(objects.at(i), expectedJson(i, fixture.at(i)));
}

void TestChannellog::csv()
{
    const Run run = channellog({QStringLiteral("--format"), QStringLiteral("csv")});
    QCOMPARE(run.status, 0);
    const auto records = csvRecords(run.out);
    QVERIFY2(records, run.out);
    // One record for each entry and one for the header.
    QCOMPARE(records->size(), fixture.size() + 1);
    QCOMPARE(records->at(0),
             QString::fromLatin1("position,start,start_iso,connect,connect_iso,end,end_iso,"
                                 "duration,protocol,direction,missed,contacts")
                 .split(QLatin1Char(',')));
    for (int i = 0; i < fixture.size(); ++i) {
        const LogEntry &entry = fixture.at(i);
        // Built from the fixture's own values. The duration runs from the start to the end, not
        // from the connection, and the direction stays incoming for a missed call, which has its
        // own column.
        const QStringList expected{QString::number(i),
                                   optionalNumber(entry.startTime),
                                   optionalIso(entry.startTime),
                                   optionalNumber(entry.connectTime),
                                   optionalIso(entry.connectTime),
                                   optionalNumber(entry.endTime),
                                   optionalIso(entry.endTime),
                                   QString::number(entry.endTime - entry.startTime),
                                   entry.protocol,
                                   entry.incoming ? QStringLiteral("incoming")
                                                  : QStringLiteral("outgoing"),
                                   entry.incoming && !entry.connectTime && entry.protocol == "sip"
                                       ? QStringLiteral("true")
                                       : QStringLiteral("false")};
        // All columns but the last, which needs decoding first.
        QCOMPARE(records->at(i + 1).mid(0, expected.size()), expected);
        // The contacts, comma-separated, with a comma, a % or a control inside a name escaped as
        // %XX.
        QCOMPARE(records->at(i + 1).size(), expected.size() + 1);
        QStringList contacts;
        const QString field = records->at(i + 1).last();
        // The field is split before it is decoded. A comma inside a name is still %2C at that
        // point, so it is not taken for a separator; decoding first would break such a name in
        // two.
        for (const QString &contact : field.split(QLatin1Char(','), Qt::KeepEmptyParts)) {
            // An entry without contacts has an empty field, which splits into one empty part.
            // Skipping it gives the empty list that the fixture has.
            if (!field.isEmpty())
                contacts.append(
                    QString::fromUtf8(QByteArray::fromPercentEncoding(contact.toUtf8())));
        }
        QCOMPARE(contacts, entry.contacts);
    }
}

void TestChannellog::table()
{
    // The limit keeps the seven entries whose contacts need no escaping, so the layout can be
    // compared to the byte.
    const Run run = channellog({QStringLiteral("--until"), QStringLiteral("2023-11-17")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.out,
             QByteArray("POS  START                DURATION  DIR     PROTOCOL    CONTACTS\n"
                        "  0  2023-11-14 22:13:20   0:05:00  out     irc         alice\n"
                        "  1  2023-11-14 22:20:00   0:00:10  missed  sip         bob\n"
                        "  2  2023-11-14 23:13:20   0:06:40  in      sip         alice, carol\n"
                        "  3  2023-11-15 23:13:20   0:00:05  in      jabber      dave@example.com\n"
                        "  4  2023-11-16 22:13:20   0:01:00  out     sip         bob\n"
                        "  5  2023-11-17 05:46:40   1:00:00  in      irc         unknown\n"
                        "  6  2023-11-17 22:13:20   0:00:00  out     jabber      (none)\n"));

    // Local time is the zone's.
    QProcessEnvironment berlin = environment();
    // The last entry starts at 09:36:40 UTC, which is 10:36:40 in Berlin in November.
    berlin.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    const Run local = channellog({QStringLiteral("--last"), QStringLiteral("1")}, berlin);
    QCOMPARE(local.status, 0);
    QVERIFY2(local.out.contains("  8  2023-11-18 10:36:40 "), local.out);
}

void TestChannellog::stats_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("csv");

    // The entry without contacts is in no row, and one with two contacts counts in full for both:
    // the 400 seconds shared by alice and carol are in each total. Alice has 300 + 400 = 700, the
    // longest being 400. In this column a comma in a name is kept and the field quoted, while %
    // and a tab become %25 and %09.
    QTest::newRow("per contact")
        << QStringList()
        << QByteArray("contact,chats,calls,total,longest,last,last_iso\r\n"
                      "100%25 \xc3\xa9t\xc3\xa9%09x:y,0,1,60,60,1700300200,2023-11-18T09:36:40Z\r\n"
                      "\"Smith, Jo\",0,1,60,60,1700300200,2023-11-18T09:36:40Z\r\n"
                      "alice,1,1,700,400,1700003600,2023-11-14T23:13:20Z\r\n"
                      "back\\slash,1,0,100,100,1700300000,2023-11-18T09:33:20Z\r\n"
                      "bob,0,2,70,60,1700172800,2023-11-16T22:13:20Z\r\n"
                      "carol,0,1,400,400,1700003600,2023-11-14T23:13:20Z\r\n"
                      "dave@example.com,1,0,5,5,1700090000,2023-11-15T23:13:20Z\r\n"
                      "\"o\"\"neil\",1,0,100,100,1700300000,2023-11-18T09:33:20Z\r\n"
                      "unknown,1,0,3600,3600,1700200000,2023-11-17T05:46:40Z\r\n");
    // Grouped this way each entry counts once, the one without contacts included: irc has 300 +
    // 3600 + 100 = 4000 seconds, and sip 10 + 400 + 60 + 60 = 530.
    QTest::newRow("per protocol") << QStringList{QStringLiteral("--by"), QStringLiteral("protocol")}
                                  << QByteArray(
                                         "protocol,chats,calls,total,longest,last,last_iso\r\n"
                                         "irc,3,0,4000,3600,1700300000,2023-11-18T09:33:20Z\r\n"
                                         "jabber,2,0,5,5,1700259200,2023-11-17T22:13:20Z\r\n"
                                         "sip,0,4,530,400,1700300200,2023-11-18T09:36:40Z\r\n");
    // Whether an entry is a chat or a call depends on the list given, so irc moves to the calls
    // and sip to the chats, while the times stay as they are. Filters apply before adding up: the
    // incoming irc hour is missing from the 400 seconds.
    QTest::newRow("irc as calls, filtered")
        << QStringList{QStringLiteral("--by=protocol"), QStringLiteral("--call-protocols=irc"),
                       QStringLiteral("--outgoing")}
        << QByteArray("protocol,chats,calls,total,longest,last,last_iso\r\n"
                      "irc,0,2,400,300,1700300000,2023-11-18T09:33:20Z\r\n"
                      "jabber,1,0,0,0,1700259200,2023-11-17T22:13:20Z\r\n"
                      "sip,2,0,120,60,1700300200,2023-11-18T09:36:40Z\r\n");
    // Totals are made from the entries that --last leaves, 7 and 8, each of which has two
    // contacts.
    QTest::newRow("last two")
        << QStringList{QStringLiteral("--last"), QStringLiteral("2")}
        << QByteArray("contact,chats,calls,total,longest,last,last_iso\r\n"
                      "100%25 \xc3\xa9t\xc3\xa9%09x:y,0,1,60,60,1700300200,2023-11-18T09:36:40Z\r\n"
                      "\"Smith, Jo\",0,1,60,60,1700300200,2023-11-18T09:36:40Z\r\n"
                      "back\\slash,1,0,100,100,1700300000,2023-11-18T09:33:20Z\r\n"
                      "\"o\"\"neil\",1,0,100,100,1700300000,2023-11-18T09:33:20Z\r\n");
    // With nothing to add up the header is still written and the status is 0.
    QTest::newRow("nothing matches")
        << QStringList{QStringLiteral("--contact"), QStringLiteral("nobody")}
        << QByteArray("contact,chats,calls,total,longest,last,last_iso\r\n");
}

void TestChannellog::stats()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, csv);
    const QStringList stats{QStringLiteral("--stats")};
    const Run run = channellog(stats + arguments + QStringList{QStringLiteral("--format=csv")});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, csv);

    // The JSON form holds the same totals.
    const auto records = csvRecords(csv);
    // The expected text is parsed, not the output, which has just been found equal to it; the
    // records then serve to check the JSON.
    QVERIFY(records);
    const Run json = channellog(stats + arguments + QStringList{QStringLiteral("--format=json")});
    QCOMPARE(json.status, 0);
    const QList<QJsonObject> objects = jsonLines(json.out);
    QCOMPARE(objects.size(), records->size() - 1);
    const QStringList header = records->at(0);
    for (qsizetype i = 0; i < objects.size(); ++i) {
        const QStringList &record = records->at(i + 1);
        // JSON carries the name itself, so the CSV form is decoded before the two are compared.
        QCOMPARE(objects.at(i).value(header.at(0)).toString(),
                 QString::fromUtf8(QByteArray::fromPercentEncoding(record.at(0).toUtf8())));
        // Columns 1 to 5 are numbers in JSON; the name before them and the ISO time after them are
        // strings.
        for (int column = 1; column < 6; ++column)
            QCOMPARE(objects.at(i).value(header.at(column)).toInteger(),
                     record.at(column).toLongLong());
        QCOMPARE(objects.at(i).value(header.at(6)).toString(), record.at(6));
    }

    // And the table one row per total, after its heading.
    const Run table = channellog(stats + arguments);
    QCOMPARE(table.status, 0);
    // One line for the heading and one for each total, which is also the number of CSV records
    // with their header.
    QCOMPARE(table.out.count('\n'), records->size());
}

void TestChannellog::badCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    const auto s = [](const char *text) { return QString::fromUtf8(text); };

    QTest::newRow("unknown option") << QStringList{s("--colour")} << QByteArray("'colour'");
    QTest::newRow("missing value") << QStringList{s("--contact")} << QByteArray("'--contact'");
    QTest::newRow("positional") << QStringList{s("alice")} << QByteArray("\"alice\"");
    QTest::newRow("empty contact") << QStringList{s("--contact=")} << QByteArray("--contact:");
    QTest::newRow("empty protocol") << QStringList{s("--protocol=")} << QByteArray("--protocol:");
    QTest::newRow("last, a word") << QStringList{s("--last"), s("ten")}
                                  << QByteArray("--last: \"ten\" is not a number");
    QTest::newRow("last, negative")
        << QStringList{s("--last=-1")} << QByteArray("--last: \"-1\" is not a number");
    QTest::newRow("format") << QStringList{s("--format"), s("xml")}
                            << QByteArray("--format: \"xml\" is not a form");
    QTest::newRow("since, a word") << QStringList{s("--since"), s("yesterday")}
                                   << QByteArray("--since: \"yesterday\" is not a time");
    // The text has the shape of a date, but the day does not exist: it must be refused, not moved
    // on to March.
    QTest::newRow("since, no such day") << QStringList{s("--since"), s("2023-02-30")}
                                        << QByteArray("--since: \"2023-02-30\" is not a time");
    QTest::newRow("until, no such hour") << QStringList{s("--until"), s("2023-11-14 25:00")}
                                         << QByteArray("--until: \"2023-11-14 25:00\"");
    // A number alone is not an offset; the unit is required.
    QTest::newRow("offset without unit")
        << QStringList{s("--since=-2")} << QByteArray("--since: \"-2\"");
    QTest::newRow("offset forward")
        << QStringList{s("--since=+2h")} << QByteArray("--since: \"+2h\"");
    QTest::newRow("since after until")
        << QStringList{s("--since"), s("2023-11-15"), s("--until"), s("2023-11-14")}
        << QByteArray("--since \"2023-11-15\" is later than --until \"2023-11-14\"");
    // When a removal was asked for, the message also says that nothing was done.
    QTest::newRow("forget, since after until")
        << QStringList{s("--forget"),   s("--yes"),   s("--since"),
                       s("2023-11-15"), s("--until"), s("2023-11-14")}
        << QByteArray("is later than --until \"2023-11-14\": no entries were removed");
    QTest::newRow("forget with format")
        << QStringList{s("--forget"), s("--yes"), s("--format=json")}
        << QByteArray("--forget cannot be combined with --format");
    // There is no --yes here, yet the expected complaint is about the combination: that is found
    // before consent is looked for.
    QTest::newRow("forget with stats") << QStringList{s("--forget"), s("--stats")}
                                       << QByteArray("--forget cannot be combined with --stats");
    QTest::newRow("forget with follow") << QStringList{s("--forget"), s("--yes"), s("--follow")}
                                        << QByteArray("--forget cannot be combined with --follow");
    QTest::newRow("yes alone") << QStringList{s("--yes")}
                               << QByteArray("--yes goes with --forget only");
    QTest::newRow("by without stats")
        << QStringList{s("--by"), s("protocol")} << QByteArray("--by goes with --stats only");
    QTest::newRow("by, unknown") << QStringList{s("--stats"), s("--by"), s("account")}
                                 << QByteArray("--by: \"account\" is not a grouping");
    QTest::newRow("stats and follow") << QStringList{s("--stats"), s("--follow")}
                                      << QByteArray("--follow cannot be combined with --stats");
    // Echoed arguments are shown escaped, as names are.
    QTest::newRow("format, hostile")
        << QStringList{s("--format"), hostile}
        << QByteArray("--format: \"" + hostileShown + "\" is not a form");
    // The name of an unknown option is shown back too, and this one would clear the screen if it
    // were written unescaped.
    QTest::newRow("unknown option, hostile")
        << QStringList{s("--\x1b[2J")} << QByteArray("'\\x1b[2J'");
}

void TestChannellog::badCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    // Checked before the bus is touched: the same without one.
    for (const Bus bus : {Bus::Private, Bus::None}) {
        // With a private bus and without one the outcome must be the same, which would not be so
        // if a connection were tried first: noBus() gets status 1.
        const Run run = channellog(arguments, environment(bus));
        QCOMPARE(run.status, 64);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.startsWith("channellog: "), run.err);
        QVERIFY2(run.err.contains(message), run.err);
        QVERIFY2(!actsOnTerminal(run.err), run.err);
        // The hint is the last line, so what went wrong stands before it.
        QVERIFY2(run.err.endsWith("\nTry 'channellog --help' for more information.\n"), run.err);
    }
}

void TestChannellog::helpAndVersion()
{
    // Help needs no bus, so it is asked for without one.
    const Run help = channellog({QStringLiteral("--help")}, environment(Bus::None));
    QCOMPARE(help.status, 0);
    // Both of these must give the very same text as --help.
    for (const char *other : {"-h", "--help-all"}) {
        const Run same = channellog({QString::fromLatin1(other)}, environment(Bus::None));
        QCOMPARE(same.status, 0);
        QCOMPARE(same.out, help.out);
    }
    QVERIFY2(help.out.startsWith("Usage: channellog [options]\n"), help.out);
    for (const char *option :
         {"--contact", "--protocol", "--since", "--until", "--incoming", "--outgoing", "--missed",
          "--last", "--format", "--stats", "--by", "--follow"})
        QVERIFY2(help.out.contains(option), option);
    QCOMPARE(help.err, QByteArray());

    const Run version = channellog({QStringLiteral("--version")}, environment(Bus::None));
    QCOMPARE(version.status, 0);
    QVERIFY2(version.out.startsWith("channellog "), version.out);
}

void TestChannellog::fullOutput_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("reason");
    // bash takes the word after the command as $0, here the path of channellog, and exec puts
    // channellog in the shell's place, so the exit status seen is its own. Every write to
    // /dev/full fails as on a full disk.
    QTest::newRow("full disk") << QStringLiteral("exec \"$0\" --format json >/dev/full")
                               << QByteArray("No space left on device");
    // Passing the limit raises SIGXFSZ, which ends a process by default. fullOutput() wants a
    // normal exit with a message, so the failed write itself has to be what channellog reports.
    // The file is the $1 set there.
    QTest::newRow("file size limit")
        << QStringLiteral("ulimit -f 1 && exec \"$0\" --format json >\"$1\"")
        << QByteArray("File too large");
    // A closed descriptor is one that cannot be written; no descriptor opened later takes its
    // place.
    QTest::newRow("closed standard output")
        << QStringLiteral("exec \"$0\" --format json >&-") << QByteArray("Bad file descriptor");
    // Help is written without reading the log, so it is a separate case of the same failure.
    QTest::newRow("closed standard output, help")
        << QStringLiteral("exec \"$0\" --help >&-") << QByteArray("Bad file descriptor");
}

void TestChannellog::fullOutput()
{
    // Output that cannot be written is a failure, said and not hidden behind status 0.
    QFETCH(QString, command);
    QFETCH(QByteArray, reason);
    // Removed together with the file in it when the row ends.
    const QTemporaryDir dir;
    QProcess shell;
    shell.setProcessEnvironment(environment());
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), command, programPath(QStringLiteral("channellog")),
                 dir.filePath(QStringLiteral("out"))});
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
    // Status 74 is for output that failed and differs from those for a missing bus, a bad logger
    // and a wrong command line.
    QCOMPARE(shell.exitCode(), 74);
    // Compared as a whole, so the failure is reported once and with the system's own reason.
    QCOMPARE(shell.readAllStandardError(), "channellog: cannot write the output: " + reason + '\n');
}

void TestChannellog::closedInputAndError()
{
    // Without standard input and error the output is written in full; with standard error closed
    // a failure is still told by the status.
    QProcess shell;
    shell.setProcessEnvironment(environment());
    // <&- and 2>&- close descriptors 0 and 2. Files or sockets opened later could be given these
    // numbers, and the output must still come out complete.
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QStringLiteral("exec \"$0\" --format json <&- 2>&-"),
                 programPath(QStringLiteral("channellog"))});
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitCode(), 0);
    QCOMPARE(positions(jsonLines(shell.readAllStandardOutput())),
             QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // The same object can start again because the first process has finished. This run fails on
    // its arguments, and with standard error closed the status is the one sign of it.
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QStringLiteral("exec \"$0\" --format xml 2>&-"),
                 programPath(QStringLiteral("channellog"))});
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitCode(), 64);
}

void TestChannellog::namesFromTheLogger()
{
    // A name as a peer sends it, through the logger and the bus, in every form.
    QVERIFY(addEntry(hostile));
    // The name is also used as a filter, so it has to pass through the command line unchanged to
    // find the entry just stored.
    const QStringList last{QStringLiteral("--last=1"), QStringLiteral("--contact"), hostile};
    const Run table = channellog(last);
    QCOMPARE(table.status, 0);
    // The contacts are the last column, and two spaces part it from the one before.
    QVERIFY2(table.out.endsWith("  " + hostileShown + "\n"), table.out);
    QVERIFY2(!actsOnTerminal(table.out), table.out);

    const Run json = channellog(last + QStringList{QStringLiteral("--format=json")});
    QCOMPARE(json.status, 0);
    QVERIFY2(!actsOnTerminal(json.out), json.out);
    // The output holds no raw control, yet decoding the JSON must give back the very name: the
    // escaping there loses nothing.
    QCOMPARE(jsonLines(json.out).value(0).value(QLatin1String("contacts")).toArray(),
             QJsonArray({hostile}));

    const Run csv = channellog(last + QStringList{QStringLiteral("--format=csv")});
    QCOMPARE(csv.status, 0);
    QVERIFY2(!actsOnTerminal(csv.out), csv.out);
    const auto records = csvRecords(csv.out);
    QVERIFY2(records && records->size() == 2, csv.out);
    // The same for CSV, where percent decoding brings the name back.
    QCOMPARE(QString::fromUtf8(QByteArray::fromPercentEncoding(records->at(1).last().toUtf8())),
             hostile);

    const Run stats = channellog(last + QStringList{QStringLiteral("--stats")});
    QCOMPARE(stats.status, 0);
    // In the totals the name is the first column, so it follows a line feed and has the two spaces
    // of the column gap behind it.
    QVERIFY2(stats.out.contains('\n' + hostileShown + "  "), stats.out);
    QVERIFY2(!actsOnTerminal(stats.out), stats.out);
}

void TestChannellog::badCallTimeout_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("zero") << QStringLiteral("0");
    // Digits followed by something else are refused as a whole; the leading 5 is not used.
    QTest::newRow("with a unit") << QStringLiteral("5s");
    // The value is not repeated in the message, so nothing in it can reach the terminal.
    QTest::newRow("a terminal sequence") << QStringLiteral("\x1b]0;owned\x07");
}

void TestChannellog::badCallTimeout()
{
    // An unusable setting is said once and ignored: the listing is the same as without it.
    QFETCH(QString, value);
    // The run to compare with, made with the same log and without the setting.
    const Run plain = channellog({QStringLiteral("--last"), QStringLiteral("2")});
    QCOMPARE(plain.status, 0);
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("HALVORO_CALL_TIMEOUT"), value);
    const Run run = channellog({QStringLiteral("--last"), QStringLiteral("2")}, env);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, plain.out);
    // The whole of standard error is compared, which shows that the notice appears once and that
    // nothing else is said.
    QCOMPARE(run.err, QByteArray("channellog: HALVORO_CALL_TIMEOUT is not a whole number of "
                                 "milliseconds from 1 to 2147483647; ignored, each reply is "
                                 "waited for 25000 ms\n"));
}

// The class above is declared with Q_OBJECT in a source file, so the code that moc makes for it is
// included below, where the class is known.
HALVORO_TEST_MAIN_WITH_SERVICES(TestChannellog)

#include "tst_channellog.moc"
