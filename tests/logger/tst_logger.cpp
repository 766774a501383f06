// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger as a viewer meets it: started under a temporary HOME on a private bus, its log file
// loaded, its store read and cleared over the bus, and its shutdown by signal.
#include "halvoronames.h"
#include "log.h"
#include "logadaptor.h"
#include "logfile.h"
#include "loggerrun.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

// Checks the logger both as a process on the bus and in-process through LogLoader, LogRecords and
// LogFormat. The process tests write a log file, start the logger, compare its standard error and
// the entries it serves, then stop it and look at what is left on disk. The in-process tests feed
// bytes to the loader directly, which lets them choose limits, read sizes and names freely. Tests
// of both kinds compare entries as lists of fields, and the declared metatype lets such lists be
// used as a data column. Loggers share one bus name, so a test stops its owner before it starts
// another.
Q_DECLARE_METATYPE(QList<QVariantList>)

namespace {
const QString invalidValue = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.invalid_value");
const QString internalError = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.internal_error");

QByteArray cannotRead(const QString &file)
{
    // The same reason text is expected for links, a FIFO and a directory, so notRegular() needs no
    // expected text per kind.
    return "Cannot read logfile \"" + file.toUtf8() + "\" \"not a regular file\" \n";
}

// Loads `bytes` the way the logger loads its file.
QList<Halvoro::LogEntry> loaded(const QByteArray &bytes, const char **stopReason = nullptr)
{
    // The loader gets an empty word callback, so nothing is echoed, and it pulls the bytes through
    // the lambda until that returns 0. For ten bytes and requests of four, the lambda returns 4,
    // 4, 2 and then 0.
    LogRecords records;
    LogLoader loader(&records, {});
    qsizetype offset = 0;
    loader.load([&](char *buffer, qsizetype size) {
        const qsizetype count = qMin(size, bytes.size() - offset);
        memcpy(buffer, bytes.constData() + offset, size_t(count));
        offset += count;
        return count;
    });
    // The pointer is null after a load that reached the end. It is used after the loader is gone,
    // so callers depend on it pointing at text that outlives the loader.
    if (stopReason)
        *stopReason = loader.stopReason();
    QList<Halvoro::LogEntry> list;
    for (qsizetype i = 0; i < records.size(); ++i)
        list.append(records.entry(i));
    return list;
}

// The warning of a load that stopped: what it did not read is beside the log ("@LOG@" stands for
// the log file's name).
const QByteArray movedAside = "Lines not loaded were moved to \"@LOG@.broken.1\" \n";

QByteArray words(std::initializer_list<const char *> list)
{
    // There is one output line per word and not per file line: "100:0:400:jabber:1:c1 c2" is
    // expected as two lines, the second holding just c2.
    QByteArray lines;
    for (const char *word : list)
        lines += ">>> \"" + QByteArray(word) + "\" \n";
    return lines;
}

QList<QVariantList> entries(std::initializer_list<Halvoro::LogEntry> list)
{
    QList<QVariantList> result;
    for (const Halvoro::LogEntry &entry : list)
        result.append(fields(entry));
    return result;
}

// The error a getEntry call ends with; empty when it returned an entry.
QString entryError(LogProxy &log, uint position, QString *message = nullptr)
{
    const QDBusReply<Halvoro::LogEntry> reply = log.getEntry(position);
    // The name and the message come from the same reply, so a test can check both without a second
    // call. After a successful call the message is empty.
    if (message)
        *message = reply.error().message();
    return reply.isValid() ? QString() : reply.error().name();
}

QStringList methods(const QMetaObject &meta)
{
    // Counting from methodOffset() leaves out what QObject contributes. A slot is listed with its
    // access, as in "void clearLog() public", while a signal gets no suffix, so turning one into
    // the other changes the list.
    QStringList list;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        list.append(QString::fromLatin1(method.typeName()) + QLatin1Char(' ')
                    + QString::fromLatin1(method.methodSignature())
                    + (method.methodType() == QMetaMethod::Slot
                           ? (method.access() == QMetaMethod::Public ? QStringLiteral(" public")
                                                                     : QStringLiteral(" other"))
                           : QString()));
    }
    return list;
}
} // namespace

// There is no state kept between tests: each one that needs a home or a logger makes its own, so
// rows can be run singly or in another order.
class TestLogger : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void load_data();
    void load();
    void manyAndLargeFields();
    void longWords_data();
    void longWords();
    void names_data();
    void names();
    void storable_data();
    void storable();
    void notRegular_data();
    void notRegular();
    void positions();
    void clearLogFails_data();
    void clearLogFails();
    void clearLog_data();
    void clearLog();
    void home_data();
    void home();
    void stopSignal_data();
    void stopSignal();
    void secondLogger();
    void busInterface();
    void metaObjects();
};

void TestLogger::initTestCase()
{
    // A D-Bus reply can be turned into a custom type such as LogEntry only once that type is
    // registered with QtDBus, so this has to precede the first getEntry call.
    Halvoro::registerTypes();
}

void TestLogger::load_data()
{
    // The home's path is not known while the rows are built, so expected lines carry "@LOG@" and
    // load() puts the real path in.
    QTest::addColumn<QByteArray>("file");          // null: no log file
    QTest::addColumn<QByteArray>("expectedLines"); // after "Reading Logentry from file"
    QTest::addColumn<QList<QVariantList>>("expectedEntries");

    const QByteArray example = "100:112:400:jabber:0:c1,c2";
    // Words are echoed in file order, and the count line comes after the last of them. The count
    // is of entries, not of words, which matters in the rows that skip some.
    QTest::newRow("example lines")
        << QByteArray("100:112:400:jabber:0:c1,c2\n1700000000:0:1700000060:irc:1:bob\n")
        << words({"100:112:400:jabber:0:c1,c2", "1700000000:0:1700000060:irc:1:bob"}) + readLine(2)
        << entries({logEntry(100, 112, 400, "jabber", false, {"c1", "c2"}),
                    logEntry(1700000000, 0, 1700000060, "irc", true, {"bob"})});
    // An empty sixth field means no contacts at all, not one contact with an empty name.
    QTest::newRow("no contacts") << QByteArray("100:0:400:jabber:1:\n")
                                 << words({"100:0:400:jabber:1:"}) + readLine(1)
                                 << entries({logEntry(100, 0, 400, "jabber", true, {})});
    // Once a comma is present, the empty pieces count: "," gives two empty names and ",c1" gives
    // an empty name and c1.
    QTest::newRow("empty names kept beside others")
        << QByteArray("100:0:400:jabber:1:,\n100:0:400:jabber:1:,c1\n")
        << words({"100:0:400:jabber:1:,", "100:0:400:jabber:1:,c1"}) + readLine(2)
        << entries({logEntry(100, 0, 400, "jabber", true, {"", ""}),
                    logEntry(100, 0, 400, "jabber", true, {"", "c1"})});
    // Fields and contacts are split before the escapes are decoded, so %3A and %2c do not act as
    // separators. Hex digits are taken in either case, and %40 is decoded although the writer
    // leaves "@" as it is. The echoed word keeps its escapes.
    QTest::newRow("escaped names")
        << QByteArray("100:0:400:my%20proto%3Av2:1:sip%3Abob%40127.0.0.1%3A5070,a%2cb,zo%C3%AB,"
                      "line%0Afeed,100%25\n")
        << words({"100:0:400:my%20proto%3Av2:1:sip%3Abob%40127.0.0.1%3A5070,a%2cb,zo%C3%AB,"
                  "line%0Afeed,100%25"})
               + readLine(1)
        << entries({logEntry(100, 0, 400, "my proto:v2", true,
                             {"sip:bob@127.0.0.1:5070", "a,b", QString::fromUtf8("zo\xc3\xab"),
                              "line\nfeed", "100%"})});
    // A bus string cannot hold a NUL: %00 stays as it stands, in the file and on the bus.
    QTest::newRow("NUL kept escaped")
        << QByteArray("100:0:400:ir%00c:1:a%00b,%00,%000\n")
        << words({"100:0:400:ir%00c:1:a%00b,%00,%000"}) + readLine(1)
        << entries({logEntry(100, 0, 400, "ir%00c", true, {"a%00b", "%00", "%000"})});
    // Written before names were escaped: a % without two hex digits after it is read as it is.
    QTest::newRow("percent without two hex digits")
        << QByteArray("100:0:400:jabber:1:100%,50%x,%4,%%,%g1\n")
        << words({"100:0:400:jabber:1:100%,50%x,%4,%%,%g1"}) + readLine(1)
        << entries({logEntry(100, 0, 400, "jabber", true, {"100%", "50%x", "%4", "%%", "%g1"})});
    // The first two words have seven fields and the third has three. A word without exactly six
    // fields is passed over with no warning and does not end the load, so four words are echoed
    // and one entry is read.
    QTest::newRow("colon in names skipped silently")
        << QByteArray("100:0:400:jab:ber:1:c1\n100:0:400:jabber:1:c:1\n100:0:400\n"
                      "300:0:400:irc:0:c3\n")
        << words({"100:0:400:jab:ber:1:c1", "100:0:400:jabber:1:c:1", "100:0:400",
                  "300:0:400:irc:0:c3"})
               + readLine(1)
        << entries({logEntry(300, 0, 400, "irc", false, {"c3"})});
    QTest::newRow("comma in a name splits it")
        << QByteArray("100:0:400:jabber:1:c,1\n") << words({"100:0:400:jabber:1:c,1"}) + readLine(1)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c", "1"})});
    // White space ends a word even inside a name. The pieces are "c2" with one field,
    // "200:0:400:my" with four and "proto:0:c3" with three, so just the first word is an entry.
    QTest::newRow("white space in names")
        << QByteArray("100:0:400:jabber:1:c1 c2\n200:0:400:my\tproto:0:c3\n")
        << words({"100:0:400:jabber:1:c1", "c2", "200:0:400:my", "proto:0:c3"}) + readLine(1)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c1"})});
    // A word with six fields and a bad value ends the load, unlike one with the wrong number of
    // fields. The valid third line is therefore neither echoed nor loaded, and the reason and the
    // moved-aside warning come before the count.
    QTest::newRow("abc start time ends the load")
        << QByteArray("100:0:400:jabber:1:c1\nabc:0:400:jabber:1:c1\n200:0:400:irc:0:c2\n")
        << words({"100:0:400:jabber:1:c1", "abc:0:400:jabber:1:c1"}) + "startTime is not OK. \n"
               + movedAside + readLine(1)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c1"})});
    QTest::newRow("bad connect time")
        << QByteArray("100:-1:400:jabber:1:c1\n200:0:400:irc:0:c2\n")
        << words({"100:-1:400:jabber:1:c1"}) + "connectTime is not OK. \n" + movedAside
               + readLine(0)
        << entries({});
    QTest::newRow("empty end time")
        << QByteArray("100:0::jabber:1:c1\n")
        << words({"100:0::jabber:1:c1"}) + "endTime is not OK. \n" + movedAside + readLine(0)
        << entries({});
    // Several fields are bad here, but one reason is expected: the fields are judged from the left
    // and the first failure ends the load.
    QTest::newRow("first bad field named")
        << QByteArray("x:y:z::maybe:c1\n")
        << words({"x:y:z::maybe:c1"}) + "startTime is not OK. \n" + movedAside + readLine(0)
        << entries({});
    // The entry read before the bad word stays loaded, while the good line after it is not
    // reached.
    QTest::newRow("empty protocol")
        << QByteArray(example + "\n100:0:400::1:c1\n300:0:400:irc:0:c3\n")
        << words({example, "100:0:400::1:c1"}) + "Protocol is empty. \n" + movedAside + readLine(1)
        << entries({logEntry(100, 112, 400, "jabber", false, {"c1", "c2"})});
    // Incoming is read as a signed number and not as a flag: 2 and -1 are nonzero and mean true,
    // +0 means false. A sign is accepted here, though the times refuse one.
    QTest::newRow("incoming 2 and -1")
        << QByteArray("100:0:400:jabber:2:c1\n100:0:400:jabber:-1:c1\n100:0:400:jabber:+0:c1\n")
        << words({"100:0:400:jabber:2:c1", "100:0:400:jabber:-1:c1", "100:0:400:jabber:+0:c1"})
               + readLine(3)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c1"}),
                    logEntry(100, 0, 400, "jabber", true, {"c1"}),
                    logEntry(100, 0, 400, "jabber", false, {"c1"})});
    QTest::newRow("incoming yes") << QByteArray("100:0:400:jabber:yes:c1\n")
                                  << words({"100:0:400:jabber:yes:c1"}) + "Incoming is not OK. \n"
                                         + movedAside + readLine(0)
                                  << entries({});
    // 2147483648 is one more than the largest signed 32-bit number, so it is refused and not
    // wrapped to a negative value that would count as true.
    QTest::newRow("incoming beyond 32 bits")
        << QByteArray("100:0:400:jabber:2147483648:c1\n")
        << words({"100:0:400:jabber:2147483648:c1"}) + "Incoming is not OK. \n" + movedAside
               + readLine(0)
        << entries({});
    QTest::newRow("largest time 4294967295")
        << QByteArray("4294967295:4294967295:4294967295:jabber:0:c1\n")
        << words({"4294967295:4294967295:4294967295:jabber:0:c1"}) + readLine(1)
        << entries({logEntry(4294967295u, 4294967295u, 4294967295u, "jabber", false, {"c1"})});
    // One past the largest unsigned 32-bit value of the row before. Wrapping would turn it into 0,
    // which is a valid time.
    QTest::newRow("time 4294967296") << QByteArray("100:0:4294967296:jabber:0:c1\n")
                                     << words({"100:0:4294967296:jabber:0:c1"})
                                            + "endTime is not OK. \n" + movedAside + readLine(0)
                                     << entries({});
    // The value decides and not the number of digits: leading zeros bring 4294967295 to 19 and 29
    // digits, and it still fits.
    QTest::newRow("times of 8, 19 and 29 digits")
        << QByteArray("12345678:0000000004294967295:00000000000000000004294967295:jabber:0:c1\n")
        << words({"12345678:0000000004294967295:00000000000000000004294967295:jabber:0:c1"})
               + readLine(1)
        << entries({logEntry(12345678, 4294967295u, 4294967295u, "jabber", false, {"c1"})});
    // As long as the accepted number in the row before but one larger in value, so a check on
    // length alone would not tell them apart.
    QTest::newRow("19 digits past the largest time")
        << QByteArray("100:0000000004294967296:400:jabber:0:c1\n")
        << words({"100:0000000004294967296:400:jabber:0:c1"}) + "connectTime is not OK. \n"
               + movedAside + readLine(0)
        << entries({});
    // In ASCII the slash comes directly before '0', so it catches a digit test whose lower bound
    // is one too low.
    QTest::newRow("a slash among eight digits")
        << QByteArray("100:0:1234/678:jabber:0:c1\n")
        << words({"100:0:1234/678:jabber:0:c1"}) + "endTime is not OK. \n" + movedAside
               + readLine(0)
        << entries({});
    // In ASCII '9' is followed by the colon and then the semicolon. A colon would end the field,
    // so the semicolon is the nearest character above the digits that a field can hold.
    QTest::newRow("a semicolon after seven digits")
        << QByteArray("1234567;:0:400:jabber:0:c1\n")
        << words({"1234567;:0:400:jabber:0:c1"}) + "startTime is not OK. \n" + movedAside
               + readLine(0)
        << entries({});
    // Word ends and colons at every place of a group of eight bytes, and a long word ended by a
    // space character of three bytes, with a two-byte character inside it that is no space.
    QTest::newRow("word ends and colons at every place")
        << QByteArray("1:2:3:p:0:\n1:2:3:p:0:a 1:2:3:p:0:ab\t1:2:3:pp:0:abc\r\n"
                      "11:2:3:p:0:abcd\v1:22:3:p:0:abcde\f1:2:333:p:0:abcdef 1:2:3:p:1:abcdefg\n"
                      "1:2:3:p:1:abcdefgh\n1:2:3:p:1:abcdefghijklmnop\xc2\xa9qrstuvwx\xe2\x80\x8a"
                      "y:z\n")
        << words({"1:2:3:p:0:", "1:2:3:p:0:a", "1:2:3:p:0:ab", "1:2:3:pp:0:abc", "11:2:3:p:0:abcd",
                  "1:22:3:p:0:abcde", "1:2:333:p:0:abcdef", "1:2:3:p:1:abcdefg",
                  "1:2:3:p:1:abcdefgh", "1:2:3:p:1:abcdefghijklmnop\xc2\xa9qrstuvwx", "y:z"})
               + readLine(10)
        << entries({logEntry(1, 2, 3, "p", false, {}), logEntry(1, 2, 3, "p", false, {"a"}),
                    logEntry(1, 2, 3, "p", false, {"ab"}), logEntry(1, 2, 3, "pp", false, {"abc"}),
                    logEntry(11, 2, 3, "p", false, {"abcd"}),
                    logEntry(1, 22, 3, "p", false, {"abcde"}),
                    logEntry(1, 2, 333, "p", false, {"abcdef"}),
                    logEntry(1, 2, 3, "p", true, {"abcdefg"}),
                    logEntry(1, 2, 3, "p", true, {"abcdefgh"}),
                    logEntry(1, 2, 3, "p", true,
                             {QString::fromUtf8("abcdefghijklmnop\xc2\xa9qrstuvwx")})});
    QTest::newRow("signed start time")
        << QByteArray("+100:0:400:jabber:0:c1\n")
        << words({"+100:0:400:jabber:0:c1"}) + "startTime is not OK. \n" + movedAside + readLine(0)
        << entries({});
    // Lines with nothing but white space hold no word, so they are neither echoed nor taken as
    // broken entries.
    QTest::newRow("blank lines") << QByteArray(
        "\n\n100:0:400:jabber:1:c1\n\n  \n\t\n200:0:400:irc:0:c2\n\n")
                                 << words({"100:0:400:jabber:1:c1", "200:0:400:irc:0:c2"})
                                        + readLine(2)
                                 << entries({logEntry(100, 0, 400, "jabber", true, {"c1"}),
                                             logEntry(200, 0, 400, "irc", false, {"c2"})});
    // The carriage return counts as white space. In the second line it directly follows the empty
    // contacts field and must not become a contact of its own.
    QTest::newRow("carriage returns")
        << QByteArray("100:0:400:jabber:1:c1\r\n200:0:400:irc:0:\r\n")
        << words({"100:0:400:jabber:1:c1", "200:0:400:irc:0:"}) + readLine(2)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c1"}),
                    logEntry(200, 0, 400, "irc", false, {})});
    QTest::newRow("no final line feed")
        << QByteArray("100:0:400:jabber:1:c1\n200:0:400:irc:0:c2")
        << words({"100:0:400:jabber:1:c1", "200:0:400:irc:0:c2"}) + readLine(2)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c1"}),
                    logEntry(200, 0, 400, "irc", false, {"c2"})});
    // The bytes C2 A0 are U+00A0 and E3 80 80 are U+3000. Both end a word, so the third word is an
    // entry although no line feed stands before it.
    QTest::newRow("unicode spaces between words")
        << QByteArray("100:0:400:jabber:1:c1\xc2\xa0"
                      "c2\xe3\x80\x80"
                      "200:0:400:irc:0:c3\n")
        << words({"100:0:400:jabber:1:c1", "c2", "200:0:400:irc:0:c3"}) + readLine(2)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c1"}),
                    logEntry(200, 0, 400, "irc", false, {"c3"})});
    // Left in place, the mark would become part of the first start time and end the load. It is
    // missing from the echoed word too.
    QTest::newRow("byte order mark at the start")
        << QByteArray("\xef\xbb\xbf"
                      "100:0:400:jabber:1:c1\n")
        << words({"100:0:400:jabber:1:c1"}) + readLine(1)
        << entries({logEntry(100, 0, 400, "jabber", true, {"c1"})});
    QTest::newRow("non-ascii names")
        << QByteArray("100:0:400:jabber:1:j\xc3\xbcrgen,\xe6\x9d\x8e\n")
        << words({"100:0:400:jabber:1:j\xc3\xbcrgen,\xe6\x9d\x8e"}) + readLine(1)
        << entries(
               {logEntry(100, 0, 400, "jabber", true,
                         {QString::fromUtf8("j\xc3\xbcrgen"), QString::fromUtf8("\xe6\x9d\x8e")})});
    QTest::newRow("empty file") << QByteArray("") << readLine(0) << entries({});
    // This row and the one before expect the same output; they differ in whether start() writes a
    // file, since null content writes none.
    QTest::newRow("missing file") << QByteArray() << readLine(0) << entries({});
}

void TestLogger::load()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, expectedLines);
    QFETCH(QList<QVariantList>, expectedEntries);

    StartedLogger run;
    QVERIFY(run.start(file));
    expectedLines.replace("@LOG@", run.home.logFile().toUtf8());
    // Everything is loaded and written before the name is claimed.
    QCOMPARE(run.logger.output(), readingLine(run.home.logFile()) + expectedLines);

    QCOMPARE(servedEntries(*run.log), expectedEntries);
    // The position just past the last entry must fail, which also shows that there are no more
    // entries than the count gave.
    QCOMPARE(entryError(*run.log, uint(expectedEntries.size())), invalidValue);

    const ToolResult result = run.logger.stop(SIGTERM);
    QCOMPARE(result.exitStatus, 0);
    // Standard error is compared again after the stop, so serving the entries and shutting down
    // must not have added a line.
    QCOMPARE(result.standardError, readingLine(run.home.logFile()) + expectedLines);
    // A load that reads to the end leaves the file as it is; one that stops moves everything
    // from the broken word on, unchanged, to a file beside it.
    QFile aside(run.home.logFile() + QStringLiteral(".broken.1"));
    if (!expectedLines.contains("Lines not loaded")) {
        QCOMPARE(run.home.read(), file);
        QVERIFY(!aside.exists());
        return;
    }
    QVERIFY(aside.open(QIODevice::ReadOnly));
    const QByteArray moved = aside.readAll();
    // The last word echoed is the one that ended the load. The marker before it, three angle
    // brackets, a space and a quote, is 5 characters long, so lastWord is the word's first byte
    // and the next quote is its end. In the abc row that gives "abc:0:400:jabber:1:c1", with which
    // the moved text has to begin.
    const qsizetype lastWord = expectedLines.lastIndexOf(">>> \"") + 5;
    QVERIFY2(moved.startsWith(
                 expectedLines.mid(lastWord, expectedLines.indexOf('"', lastWord) - lastWord)),
             moved);
    // The two parts joined must give the original file, so no byte may be lost, doubled or changed
    // at the cut.
    QCOMPARE(run.home.read() + moved, file);
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(aside.fileName()).constData(), &status), 0);
    // The mask strips the file type and keeps the permission and special bits, so the moved lines
    // must be readable and writable by the owner alone.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
}

// Enough contact fields to fill several of the store's shared blocks, with fields too large to
// share one among them (one at the start, two in a row, one at the end) and empty ones beside.
void TestLogger::manyAndLargeFields()
{
    QByteArray file;
    QList<Halvoro::LogEntry> expected;
    const int count = 60000;
    for (int i = 0; i < count; ++i) {
        QStringList contacts;
        // The length depends on i, so two large fields that were swapped would not compare equal.
        if (i == 1 || i == 30000 || i == 30001 || i == count - 1)
            contacts = {QString(300 * 1024 + i, QLatin1Char('x')), QStringLiteral("b%1").arg(i)};
        else if (i % 7 != 3 && i != 30002)
            contacts = {QStringLiteral("contact%1").arg(i), QStringLiteral("other%1").arg(i)};
        // The times follow the index, so an entry that was dropped, doubled or moved shows up as a
        // mismatch.
        const Halvoro::LogEntry entry = logEntry(uint(i), 0, uint(i) + 1, "irc", i % 2, contacts);
        file += LogFormat::line(entry) + '\n';
        expected.append(entry);
    }
    const char *stop = nullptr;
    const QList<Halvoro::LogEntry> back = loaded(file, &stop);
    QCOMPARE(stop, nullptr);
    QCOMPARE(back.size(), expected.size());
    // The comparison is wrapped in QVERIFY2 so that a failure names the index among the 60,000
    // entries.
    for (int i = 0; i < count; ++i)
        QVERIFY2(fields(back.at(i)) == fields(expected.at(i)), qPrintable(QString::number(i)));
}

void TestLogger::longWords_data()
{
    // In the number columns -1 means there is nothing to bound: a stopOffset of -1 is a load that
    // reached the end, and a mostRead of -1 leaves the bytes read unchecked.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("stop"); // the warning; empty when the load reads to the end
    QTest::addColumn<qsizetype>("stopOffset");
    QTest::addColumn<int>("entries");
    QTest::addColumn<qint64>("mostRead"); // bytes the load may read
    // This line is 18 bytes with its line feed, so a stop at alice.size() is at offset 18, the
    // first byte of the word after it.
    const QByteArray alice = "1:0:2:irc:1:alice\n";
    const QByteArray x(5000, 'x');
    // Limits of 1,000 bytes a line and 100 kept.
    QTest::newRow("a line at the limit is an entry")
        << alice + "1:0:2:irc:1:" + QByteArray(988, 'c') + "\n" + alice << QByteArray()
        << qsizetype(-1) << 3 << qint64(-1);
    // The prefix "1:0:2:irc:1:" has 12 bytes, so 989 more make 1,001. The row before has 988 and
    // lands exactly on the allowed 1,000.
    QTest::newRow("an entry longer than the limit")
        << alice + "1:0:2:irc:1:" + QByteArray(989, 'c') + "\n" + alice
        << QByteArray("Line is longer than an entry can be.") << alice.size() << 1 << qint64(-1);
    // 900 bytes are more than the 100 kept but within the limit of a line, so the word is skipped
    // and the entry after it still loads.
    QTest::newRow("a long word that is no entry is read through")
        << alice + QByteArray(900, 'x') + " " + alice << QByteArray() << qsizetype(-1) << 2
        << qint64(-1);
    // The bad value begins well before the 100 kept bytes end, but the sixth field comes long
    // after them, so the verdict has to survive until the word's end.
    QTest::newRow("a long word of six fields with a bad value")
        << alice + "1:0:2:irc:yes" + QByteArray(500, 'y') + ":c\n" + alice
        << QByteArray("Incoming is not OK.") << alice.size() << 1 << qint64(-1);
    // A bad third field must not stop the load by itself. The word turns out to have seven fields,
    // so it is no entry and is passed over like other words of the wrong shape.
    QTest::newRow("a long word with a bad value, but seven fields")
        << alice + "1:0:x" + QByteArray(500, 'y') + ":irc:1:c:d\n" + alice << QByteArray()
        << qsizetype(-1) << 2 << qint64(-1);
    QTest::newRow("a long word ended by a space character of three bytes")
        << alice + "x" + QByteArray(300, 'y') + "\xe3\x80\x80" + alice << QByteArray()
        << qsizetype(-1) << 2 << qint64(-1);
    // The NUL comes 600 bytes into the word, before the limit of 1,000 is reached, so it is the
    // reason given even though the word goes on beyond that limit. The stop is still at the word's
    // start and not at the NUL.
    QTest::newRow("a NUL byte far into a long word")
        << alice + QByteArray(600, 'x') + '\0' + x << QByteArray("Line holds a NUL byte.")
        << alice.size() << 1 << qint64(-1);
    // The bound is 18 + 1000 + 128 = 1146 bytes of a file of 15,018: the limit plus two reads of
    // 64 bytes.
    QTest::newRow("no white space: read no further than the limit")
        << alice + x + x + x << QByteArray("Line is longer than an entry can be.") << alice.size()
        << 1 << qint64(alice.size() + 1000 + 2 * 64);
    // Here the bound is 18 + 64 = 82 bytes, so at most one further read of 64 may follow the first
    // line.
    QTest::newRow("NUL bytes: read no further than the first")
        << alice + QByteArray(5000, '\0') << QByteArray("Line holds a NUL byte.") << alice.size()
        << 1 << qint64(alice.size() + 64);
    // The mark is three bytes long and the offset counts them, so the unread part begins behind it
    // at 3.
    QTest::newRow("a byte order mark before a long first word")
        << QByteArray("\xef\xbb\xbf") + x << QByteArray("Line is longer than an entry can be.")
        << qsizetype(3) << 0 << qint64(-1);
}

// Words longer than the buffer: the loader's limits, made small, and the offset where the load
// stopped, which is where the unread part of the file begins.
void TestLogger::longWords()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, stop);
    QFETCH(qsizetype, stopOffset);
    QFETCH(int, entries);
    QFETCH(qint64, mostRead);
    // The reader hands over at most this many bytes however many are asked for, so words and
    // multi-byte characters are split between reads at different places. The results must be the
    // same for all three sizes.
    for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(64)}) {
        LogRecords records;
        LogLoadLimits limits;
        limits.line = 1000;
        limits.kept = 100;
        QList<QByteArray> seen;
        LogLoader loader(
            &records, [&](QByteArrayView word) { seen.append(word.toByteArray()); }, limits);
        qsizetype offset = 0;
        loader.load(
            [&](char *buffer, qsizetype size) {
                const qsizetype count = qMin(qMin(size, piece), file.size() - offset);
                memcpy(buffer, file.constData() + offset, size_t(count));
                offset += count;
                return count;
            },
            64);
        // A null reason becomes a null QByteArray, which compares equal to the empty one that the
        // rows use for a load without a stop.
        QCOMPARE(QByteArray(loader.stopReason()), stop);
        QCOMPARE(loader.stopOffset(), qint64(stopOffset));
        QCOMPARE(records.size(), qsizetype(entries));
        if (mostRead >= 0)
            QVERIFY2(offset <= mostRead, qPrintable(QString::number(offset)));
        // A word over 100 bytes may reach the callback only if it begins like the long entries
        // above. The runs of x must arrive cut short, and so must the long word with "yes", whose
        // fifth field already differs from that beginning.
        for (const QByteArray &word : seen)
            QVERIFY(word.size() <= 100 || word.startsWith("1:0:2:irc:1:"));
    }
}

void TestLogger::names_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QStringList>("contacts");
    QTest::addColumn<QByteArray>("line"); // empty: not checked

    QTest::newRow("plain names as they always were")
        << "jabber" << QStringList{"c1", "c2"} << QByteArray("100:112:400:jabber:0:c1,c2");
    // The colons are escaped because they separate fields, while "@" and the dots stay readable.
    QTest::newRow("SIP address") << "sip" << QStringList{"sip:bob@127.0.0.1:5070"}
                                 << QByteArray("100:112:400:sip:0:sip%3Abob@127.0.0.1%3A5070");
    QTest::newRow("XMPP resource")
        << "jabber" << QStringList{"bob@example.com/Home Laptop"}
        << QByteArray("100:112:400:jabber:0:bob@example.com/Home%20Laptop");
    QTest::newRow("comma") << "irc" << QStringList{"a,b", "c"}
                           << QByteArray("100:112:400:irc:0:a%2Cb,c");
    // Unescaped, the space would end the line's word and leave "y:y:y:y:y:y", which has six fields
    // and a bad start time and so would end the load at the next start.
    QTest::newRow("colons and a space") << "irc" << QStringList{"x y:y:y:y:y:y"} << QByteArray();
    // Written raw, the part behind the line feed would load as a second, valid entry from jabber.
    QTest::newRow("line feed")
        << "irc" << QStringList{"evil\n100:0:400:jabber:1:forged"}
        << QByteArray("100:112:400:irc:0:evil%0A100%3A0%3A400%3Ajabber%3A1%3Aforged");
    // The percent sign itself has to be escaped, or the name "%41" would load back as "A".
    QTest::newRow("percent") << "irc" << QStringList{"100%", "%41"}
                             << QByteArray("100:112:400:irc:0:100%25,%2541");
    QTest::newRow("zoë") << "irc" << QStringList{QString::fromUtf8("zo\xc3\xab")}
                         << QByteArray("100:112:400:irc:0:zo\xc3\xab");
    QTest::newRow("NUL") << "irc" << QStringList{QString(QChar(0)) + "x"}
                         << QByteArray("100:112:400:irc:0:%00x");
    // U+0085 is a control character outside ASCII; its two UTF-8 bytes are escaped one by one as
    // %C2%85.
    QTest::newRow("controls") << "irc" << QStringList{"\t\r\x01\x7f", QString(QChar(0x85))}
                              << QByteArray("100:112:400:irc:0:%09%0D%01%7F,%C2%85");
    QTest::newRow("unicode spaces")
        << "irc"
        << QStringList{QString(QChar(0xa0)) + QChar(0x3000) + QChar(0x2028) + QChar(0x1680)}
        << QByteArray("100:112:400:irc:0:%C2%A0%E3%80%80%E2%80%A8%E1%9A%80");
    // The protocol is escaped by the same rules as a contact, its comma included, although commas
    // separate nothing in that field.
    QTest::newRow("protocol with reserved characters")
        << "my proto:2,%" << QStringList{"c1"}
        << QByteArray("100:112:400:my%20proto%3A2%2C%25:0:c1");
    QTest::newRow("no contacts") << "irc" << QStringList{} << QByteArray("100:112:400:irc:0:");
    QTest::newRow("empty names beside others") << "irc" << QStringList{"", "a", ""} << QByteArray();
}

// What is written loads back as it was stored, under any locale: a line of one word and six
// fields.
void TestLogger::names()
{
    QFETCH(QString, protocol);
    QFETCH(QStringList, contacts);
    QFETCH(QByteArray, line);

    const Halvoro::LogEntry entry = logEntry(100, 112, 400, protocol, false, contacts);
    const QByteArray written = LogFormat::line(entry);
    if (!line.isEmpty())
        QCOMPARE(written, line);
    // fileLine() is the tests' own writer and ends with a line feed, which LogFormat::line() does
    // not add. Comparing the two keeps the expectations made with fileLine() in step with the
    // logger.
    QCOMPARE(written, fileLine(entry).chopped(1));
    // Five colons make six fields, so no colon from a name may be left unescaped.
    QCOMPARE(written.count(':'), 5);
    const char *stop = nullptr;
    const QList<Halvoro::LogEntry> back = loaded(written + "\n" + written + "\n", &stop);
    QCOMPARE(stop, nullptr);
    QCOMPARE(back.size(), 2);
    // As the store keeps it: a NUL, which no bus string holds, stays "%00".
    QCOMPARE(fields(back.at(0)), fields(LogFormat::storable(entry)));
    QCOMPARE(fields(back.at(1)), fields(LogFormat::storable(entry)));
}

void TestLogger::storable_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QStringList>("contacts");
    QTest::addColumn<QString>("storedProtocol");
    QTest::addColumn<QStringList>("storedContacts");

    QTest::newRow("as it is") << "irc" << QStringList{"bob", ""} << "irc" << QStringList{"bob", ""};
    // A line with an empty protocol would end the next load, so a stored entry must have some
    // protocol.
    QTest::newRow("no protocol") << "" << QStringList{"bob"} << "unknown" << QStringList{"bob"};
    // A NUL and the literal text "%00" end up as the same stored name, so after storing they can
    // no longer be told apart.
    QTest::newRow("NUL") << QString(QChar(0)) << QStringList{QString(QChar(0)) + "x", "%00"}
                         << "%00" << QStringList{"%00x", "%00"};
    // One empty name is written exactly like no contacts, as nothing after the last colon, so it
    // is stored as the empty list it would load back as.
    QTest::newRow("lone empty name") << "irc" << QStringList{""} << "irc" << QStringList{};
    // Half of a surrogate pair has no UTF-8 form, so the question mark that encoding puts there is
    // stored from the beginning.
    QTest::newRow("lone surrogate")
        << "irc" << QStringList{QString(QChar(0xd800)) + "x"} << "irc" << QStringList{"?x"};
    // The loader drops a byte order mark at the start of a file. These marks are inside a line,
    // behind the times, and have to be kept.
    QTest::newRow("byte order mark")
        << QString(QChar(0xfeff)) + "irc" << QStringList{QString(QChar(0xfeff))}
        << QString(QChar(0xfeff)) + "irc" << QStringList{QString(QChar(0xfeff))};
}

// Every entry the logger can make is stored as its line loads back, so that what is served during
// the run is what later starts serve.
void TestLogger::storable()
{
    QFETCH(QString, protocol);
    QFETCH(QStringList, contacts);
    QFETCH(QString, storedProtocol);
    QFETCH(QStringList, storedContacts);

    const Halvoro::LogEntry stored =
        LogFormat::storable(logEntry(100, 112, 400, protocol, true, contacts));
    QCOMPARE(fields(stored), fields(logEntry(100, 112, 400, storedProtocol, true, storedContacts)));
    const char *stop = nullptr;
    const QList<Halvoro::LogEntry> back = loaded(LogFormat::line(stored) + "\n", &stop);
    QCOMPARE(stop, nullptr);
    QCOMPARE(back.size(), 1);
    QCOMPARE(fields(back.first()), fields(stored));
    // Storing an already stored entry must change nothing, or an entry would differ again after
    // another round of writing and loading.
    QCOMPARE(fields(LogFormat::storable(stored)), fields(stored));
}

void TestLogger::notRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file") << "link";
    // Reading this device does not come to an end, so a logger that followed the link would not
    // finish loading.
    QTest::newRow("link to /dev/zero") << "zero";
    // Opening through this link with permission to create would make the file "nowhere"; the last
    // check of notRegular() looks for that.
    QTest::newRow("dangling link") << "dangling";
    // Opening a FIFO to read normally blocks until there is a writer, and this one has none.
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("directory") << "directory";
}

// Neither followed nor hanging: passed over with a warning, and never emptied.
void TestLogger::notRegular()
{
    QFETCH(QString, kind);
    LoggerHome home;
    const QByteArray target = "100:0:400:jabber:1:c1\n";
    const QString other = home.path() + QStringLiteral("/other.log");
    {
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(target) == target.size());
    }
    const QByteArray name = QFile::encodeName(home.logFile());
    // Whatever the kind, the object is made inside .Halvoro, which the home created.
    // LoggerHome::write() is not used, since it would put a regular file there.
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(other, home.logFile()));
    else if (kind == QLatin1String("zero"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), home.logFile()));
    else if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(home.path() + QStringLiteral("/nowhere"), home.logFile()));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    else
        QCOMPARE(::mkdir(name.constData(), 0700), 0);

    LoggerRun logger;
    QVERIFY(logger.start(home.environment()));
    QCOMPARE(logger.output(),
             readingLine(home.logFile()) + cannotRead(home.logFile()) + readLine(0));
    auto log = logProxy();
    QCOMPARE(log->numberOfEntries().value(), 0u);
    const QDBusReply<void> cleared = log->clearLog();
    QCOMPARE(cleared.error().name(), internalError);
    QVERIFY(logger.waitFor("Cannot clear logfile \"" + home.logFile().toUtf8()
                           + "\" \"not a regular file\" \n"));
    QCOMPARE(logger.stop(SIGTERM).exitStatus, 0);

    // The target must be unchanged after both the load and the attempted clear, so neither may
    // have written through the link.
    QFile file(other);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), target);
    QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/nowhere")));
}

void TestLogger::positions()
{
    StartedLogger run;
    QVERIFY(run.start("100:0:400:jabber:1:c1\n200:0:500:irc:0:c2\n300:301:600:sip:1:c3,c4\n"));

    QCOMPARE(run.log->numberOfEntries().value(), 3u);
    // Position 2 is the third line of the file: positions start at 0 and follow the order of the
    // lines.
    const QDBusReply<Halvoro::LogEntry> newest = run.log->getEntry(2);
    QVERIFY(newest.isValid());
    QCOMPARE(fields(newest.value()), fields(logEntry(300, 301, 600, "sip", true, {"c3", "c4"})));
    // The first value is one past the end. The largest uint would become -1 as a signed number, so
    // it catches a range check done in signed arithmetic.
    for (uint position : {3u, 4u, 4294967295u}) {
        QString message;
        QCOMPARE(entryError(*run.log, position, &message), invalidValue);
        QCOMPARE(message, QStringLiteral("Position is invalid."));
    }
    QCOMPARE(run.log->numberOfEntries().value(), 3u);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
}

void TestLogger::clearLogFails_data()
{
    QTest::addColumn<bool>("link");
    QTest::newRow("a link in place of the file") << true;
    QTest::newRow("read-only file") << false;
}

// A log that cannot be emptied keeps its entries, and the caller is told.
void TestLogger::clearLogFails()
{
    QFETCH(bool, link);
    // The permission bits do not hold root back, so clearing would succeed and the row could not
    // produce its failure.
    if (!link && ::geteuid() == 0)
        QSKIP("root writes a read-only file all the same");
    StartedLogger run;
    const QByteArray two = "100:0:400:jabber:1:c1\n200:0:500:irc:0:c2\n";
    QVERIFY(run.start(two));
    QSignalSpy cleared(run.log.get(), &LogProxy::logCleared);
    const QList<QVariantList> before = servedEntries(*run.log);
    QCOMPARE(before.size(), 2);

    const QString aside = run.home.logFile() + QStringLiteral(".real");
    // The file is replaced while the logger is running, after its entries were loaded, so the
    // failure is met by clearLog and not by the load.
    if (link) {
        QVERIFY(QFile::rename(run.home.logFile(), aside));
        QVERIFY(QFile::link(aside, run.home.logFile()));
    } else {
        QVERIFY(QFile::setPermissions(run.home.logFile(), QFile::ReadOwner));
    }
    const QDBusReply<void> reply = run.log->clearLog();
    QCOMPARE(reply.error().name(), internalError);
    QVERIFY2(reply.error().message().contains(run.home.logFile()),
             qPrintable(reply.error().message()));
    // The expected text ends at the quote that opens the reason, because the reason differs
    // between a link and a read-only file.
    QVERIFY(run.logger.waitFor("Cannot clear logfile \"" + run.home.logFile().toUtf8() + "\" \""));
    QVERIFY(!run.logger.output().contains("cleared."));
    QCOMPARE(servedEntries(*run.log), before);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(cleared.count(), 0);

    // The entries kept are the ones the next start loads.
    if (link) {
        // The link is removed and the real file put back under the log's name, so the next start
        // can load it as a regular file.
        QVERIFY(QFile::remove(run.home.logFile()));
        QVERIFY(QFile::rename(aside, run.home.logFile()));
    }
    QCOMPARE(run.home.read(), two);
    QCOMPARE(entriesAtNextStart(run.home), before);
}

void TestLogger::clearLog_data()
{
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QByteArray>("file"); // null: no log file
    QTest::addColumn<int>("loaded");
    // "x y" is two words of one field each. Both are echoed and skipped, so three entries are
    // loaded from four lines.
    QTest::newRow("three entries")
        << true
        << QByteArray("100:0:400:jabber:1:c1\n200:0:500:irc:0:c2\nx y\n300:0:600:sip:1:c3\n") << 3;
    QTest::newRow("lines behind a bad one go too")
        << true << QByteArray("100:0:400:jabber:1:c1\nabc:0:400:jabber:1:c1\n200:0:400:irc:0:c2\n")
        << 1;
    QTest::newRow("no log file") << true << QByteArray() << 0;
    QTest::newRow("no .Halvoro directory") << false << QByteArray() << 0;
}

void TestLogger::clearLog()
{
    QFETCH(bool, directory);
    QFETCH(QByteArray, file);
    QFETCH(int, loaded);

    // In the row without a directory the file is null, and it has to be: writing any content would
    // create .Halvoro.
    StartedLogger run(directory);
    QVERIFY(run.start(file));
    QVERIFY(run.logger.output().endsWith(readLine(loaded)));
    QSignalSpy cleared(run.log.get(), &LogProxy::logCleared);

    const QDBusReply<void> reply = run.log->clearLog();
    QVERIFY2(reply.isValid(), qPrintable(reply.error().message()));
    QVERIFY(run.logger.waitFor("Logfile \"" + run.home.logFile().toUtf8() + "\" cleared. \n"));
    // The reply to clearLog can be handled before the signal is delivered, which needs the event
    // loop, so the count is retried and not compared once.
    QTRY_COMPARE(cleared.count(), 1);
    QCOMPARE(run.log->numberOfEntries().value(), 0u);
    QCOMPARE(entryError(*run.log, 0), invalidValue);
    // Emptied, not removed; an absent file or directory is not created.
    QCOMPARE(run.home.read(), file.isNull() ? QByteArray() : QByteArray(""));
    QCOMPARE(QFileInfo::exists(run.home.path() + QStringLiteral("/.Halvoro")), directory);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
    // Both spies are looked at after the stop: the clear must have been announced once, and
    // shutting down must add neither another clearing nor a new entry.
    QCOMPARE(cleared.count(), 1);
    QCOMPARE(run.added->count(), 0);

    // A new process has nothing but the disk to load from, so zero entries here show that the
    // clear reached the file and not just the store in memory.
    LoggerRun restarted;
    QVERIFY(restarted.start(run.home.environment()));
    QCOMPARE(restarted.output(), readingLine(run.home.logFile()) + readLine(0));
    QCOMPARE(restarted.stop(SIGTERM).exitStatus, 0);
}

void TestLogger::home_data()
{
    QTest::addColumn<bool>("set");
    QTest::newRow("HOME unset") << false;
    QTest::newRow("HOME empty") << true;
}

void TestLogger::home()
{
    QFETCH(bool, set);
    // The environment is built by hand because LoggerHome::environment() sets HOME to the
    // temporary directory.
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.remove(QStringLiteral("HOME"));
    if (set)
        environment.insert(QStringLiteral("HOME"), QString());
    LoggerRun logger;
    QVERIFY(logger.start(environment));
    // Just the start is compared, since the test does not control what exists at that path on the
    // machine.
    QVERIFY(logger.output().startsWith(readingLine(QStringLiteral("/.Halvoro/channel.log"))));
    QCOMPARE(logger.stop(SIGTERM).exitStatus, 0);
}

void TestLogger::stopSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestLogger::stopSignal()
{
    QFETCH(int, signal);
    LoggerHome home;
    QVERIFY(home.write("100:0:400:jabber:1:c1\n"));
    LoggerRun logger;
    QVERIFY(logger.start(home.environment()));
    const ToolResult result = logger.stop(signal);
    // A process ended by the signal's default action would not count as a normal exit, so the
    // logger has to catch the signal and leave by itself.
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.exitStatus, 0);
    QCOMPARE(result.standardError,
             readingLine(home.logFile()) + words({"100:0:400:jabber:1:c1"}) + readLine(1));
    // This can be asked at once because stop() has already waited for the bus to free the name.
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(Halvoro::logService));
    QCOMPARE(home.read(), QByteArray("100:0:400:jabber:1:c1\n"));
}

void TestLogger::secondLogger()
{
    LoggerHome home;
    QVERIFY(home.write("100:0:400:jabber:1:c1\n"));
    LoggerRun first;
    QVERIFY(first.start(home.environment()));
    // The second one loads the log, finds the name taken and ends, leaving the first one alone.
    LoggerRun second;
    // Owning is false because the first logger holds the name: an owning start would refuse right
    // away, so this one waits for the count line instead.
    QVERIFY(second.start(home.environment(), false));
    const ToolResult secondResult = second.finish();
    QVERIFY(secondResult.exitedNormally);
    QCOMPARE(secondResult.exitStatus, 2);
    QCOMPARE(secondResult.standardError,
             readingLine(home.logFile()) + words({"100:0:400:jabber:1:c1"}) + readLine(1)
                 + "Cannot claim \"de.norvacet.Halvoro.Log\" : \"another program owns it\" \n");

    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    // The process behind the name must still be the first logger, which shows that the second did
    // not take it over.
    QCOMPARE(qint64(bus->servicePid(Halvoro::logService).value()), first.pid());
    auto log = logProxy();
    QCOMPARE(log->numberOfEntries().value(), 1u);
    QCOMPARE(first.stop(SIGTERM).exitStatus, 0);
    QCOMPARE(home.read(), QByteArray("100:0:400:jabber:1:c1\n"));
}

void TestLogger::busInterface()
{
    LoggerHome home;
    LoggerRun logger;
    QVERIFY(logger.start(home.environment()));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        Halvoro::logService, Halvoro::logPath,
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    const QString xml = reply.arguments().value(0).toString();
    QVERIFY(xml.contains(QStringLiteral("<interface name=\"de.norvacet.Halvoro.Log\">")));
    // The signature is the entry as a structure: three unsigned times, the protocol string, the
    // incoming flag and an array of contact strings. Clients decode by position, so a change in
    // order or type breaks them.
    QVERIFY(xml.contains(QStringLiteral("<arg direction=\"out\" type=\"(uuusbas)\"/>")));
    QVERIFY(xml.contains(QStringLiteral("org.qtproject.QtDBus.QtTypeName.Out0")));
    // Adaptors only: no interface of the store's own slots and signals.
    QCOMPARE(xml.count(QStringLiteral("<interface ")),
             6); // the log, its batch reader and editor, Introspectable, Properties, Peer
    // QtDBus gives names beginning with "local." to classes exported without an interface name of
    // their own.
    QVERIFY(!xml.contains(QStringLiteral("local.")));
    QCOMPARE(logger.stop(SIGTERM).exitStatus, 0);
}

void TestLogger::metaObjects()
{
    QCOMPARE(Log::staticMetaObject.className(), "Log");
    // The lists are compared in index order, so the order of declaration counts: Log has
    // numberOfEntries before getEntry, while the adaptor has them the other way round.
    QCOMPARE(
        methods(Log::staticMetaObject),
        QStringList({"void logCleared()", "void newEntry(uint)", "void clearLog() public",
                     "uint numberOfEntries() public", "Halvoro::LogEntry getEntry(uint) public"}));
    QCOMPARE(LogAdaptor::staticMetaObject.className(), "LogAdaptor");
    QCOMPARE(
        methods(LogAdaptor::staticMetaObject),
        QStringList({"void logCleared()", "void newEntry(uint)", "void clearLog() public",
                     "Halvoro::LogEntry getEntry(uint) public", "uint numberOfEntries() public"}));
    // QtDBus takes the adaptor's interface name and its introspection text from this class
    // information, so a wrong value would change what clients see on the bus.
    const QMetaObject &adaptor = LogAdaptor::staticMetaObject;
    QCOMPARE(adaptor.classInfo(adaptor.indexOfClassInfo("D-Bus Interface")).value(),
             "de.norvacet.Halvoro.Log");
    QVERIFY(QByteArray(adaptor.classInfo(adaptor.indexOfClassInfo("D-Bus Introspection")).value())
                .contains("<method name=\"numberOfEntries\">"));
}

HALVORO_TEST_MAIN(TestLogger)
#include "tst_logger.moc"
