// SPDX-License-Identifier: LGPL-2.1-or-later
// channellog's output forms, written from entries directly: names from a peer never reach the
// terminal as a control or direction-formatting character in any form, each form's escape reads
// back as the name, and every other character, one outside the BMP too, is written as it is.
#include "writers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <ctime>

namespace {
// The fixed times let the tests compare whole lines: a start of 100 s reads 1970-01-01 00:01:40,
// and 400 - 100 gives the 300 s shown as 0:05:00 in the table.
Halvoro::LogEntry entry(const QString &protocol, const QStringList &contacts)
{
    Halvoro::LogEntry e;
    e.startTime = 100;
    e.connectTime = 0;
    e.endTime = 400;
    e.protocol = protocol;
    e.incoming = false;
    e.contacts = contacts;
    return e;
}

// Runs one entry, at position 0, through a writer's full sequence of begin, entry and end, and
// returns the bytes it put into out. With stats set, the same calls give the totals instead of the
// entry.
QByteArray written(Format format, const Halvoro::LogEntry &e, bool stats = false)
{
    Options options;
    options.format = format;
    options.stats = stats;
    QByteArray out;
    const std::unique_ptr<EntryWriter> writer = makeWriter(options, &out, 0);
    writer->begin();
    writer->entry(0, e);
    writer->end();
    return out;
}

// The bytes of a control or direction-formatting character, or of a C1 control, in UTF-8.
bool actsOnTerminal(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    // UCS-4 gives one value per character, so one outside the BMP is tested whole and not as two
    // surrogates.
    for (const char32_t c : text.toUcs4()) {
        // A line break that came from a name passes here too; the exact texts compared in names()
        // are what catch it.
        if (c == '\n' || c == '\r')
            continue; // the forms' own line ends
        // In order: C0 controls, DEL with the C1 controls, the three direction marks, the line and
        // paragraph separators with the embeddings and overrides, and the isolates. The bounds are
        // exact: U+00A0, U+2027, U+202F, U+2065 and U+206A lie just outside and must not count.
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x61c || c == 0x200e || c == 0x200f
            || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
            return true;
    }
    return false;
}

// A CSV field's %XX escapes decoded.
QString csvDecoded(QByteArray field)
{
    // The escapes stand for UTF-8 bytes, so they are joined before decoding: %E2%80%AE is three
    // escapes but one character, U+202E. The field's quotes must already be removed.
    return QString::fromUtf8(QByteArray::fromPercentEncoding(field));
}

const QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}
} // namespace

// Qt Test calls initTestCase first, then names() once for each row of names_data(), then the two
// remaining tests.
class TestWriters : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void names_data();
    void names();
    void protocol();
    void stats();
};

void TestWriters::initTestCase()
{
    // The expected times are in UTC, so the zone of the machine must not shift them. tzset makes
    // the C library take up the changed variable, and both come before the first entry is written.
    qputenv("TZ", "UTC");
    tzset();
}

void TestWriters::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("table"); // the contacts column
    QTest::addColumn<QByteArray>("json");  // the contacts array
    QTest::addColumn<QByteArray>("csv");   // the contacts field

    QTest::newRow("ESC, a colour") << u("a\x1b[31mb") << QByteArray("a\\x1b[31mb")
                                   << QByteArray("[\"a\\u001b[31mb\"]") << QByteArray("a%1B[31mb");
    QTest::newRow("BEL") << u("\x07ring") << QByteArray("\\x07ring")
                         << QByteArray("[\"\\u0007ring\"]") << QByteArray("%07ring");
    QTest::newRow("a title, ended by BEL")
        << u("\x1b]0;owned\x07x") << QByteArray("\\x1b]0;owned\\x07x")
        << QByteArray("[\"\\u001b]0;owned\\u0007x\"]") << QByteArray("%1B]0;owned%07x");
    // U+009B is the two bytes C2 9B, hence one escape in the table but two in CSV. The literal is
    // split because a hex escape takes in all hex digits after it, and the 2 would join \x9b.
    QTest::newRow("CSI, the C1 control")
        << u("\xc2\x9b"
             "2J")
        << QByteArray("\\x9b2J") << QByteArray("[\"\\u009b2J\"]") << QByteArray("%C2%9B2J");
    QTest::newRow("DEL") << u("a\x7f") << QByteArray("a\\x7f") << QByteArray("[\"a\\u007f\"]")
                         << QByteArray("a%7F");
    QTest::newRow("right-to-left override")
        << u("abc\xe2\x80\xae"
             "def")
        << QByteArray("abc\\u202edef") << QByteArray("[\"abc\\u202edef\"]")
        << QByteArray("abc%E2%80%AEdef");
    QTest::newRow("embeddings") << u("\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad")
                                << QByteArray("\\u202a\\u202b\\u202c\\u202d")
                                << QByteArray("[\"\\u202a\\u202b\\u202c\\u202d\"]")
                                << QByteArray("%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD");
    QTest::newRow("isolates") << u("\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9")
                              << QByteArray("\\u2066x\\u2067\\u2068\\u2069")
                              << QByteArray("[\"\\u2066x\\u2067\\u2068\\u2069\"]")
                              << QByteArray("%E2%81%A6x%E2%81%A7%E2%81%A8%E2%81%A9");
    QTest::newRow("marks") << u("\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c")
                           << QByteArray("\\u200e\\u200f\\u061c")
                           << QByteArray("[\"\\u200e\\u200f\\u061c\"]")
                           << QByteArray("%E2%80%8E%E2%80%8F%D8%9C");
    QTest::newRow("line and paragraph separators")
        << u("one\xe2\x80\xa8two\xe2\x80\xa9") << QByteArray("one\\u2028two\\u2029")
        << QByteArray("[\"one\\u2028two\\u2029\"]") << QByteArray("one%E2%80%A8two%E2%80%A9");
    QTest::newRow("line break and tab")
        << u("two\nlines\t") << QByteArray("two\\x0alines\\x09")
        << QByteArray("[\"two\\nlines\\t\"]") << QByteArray("two%0Alines%09");
    QTest::newRow("emoji, outside the BMP")
        << u("jo\xf0\x9f\x98\x80") << QByteArray("jo\xf0\x9f\x98\x80")
        << QByteArray("[\"jo\xf0\x9f\x98\x80\"]") << QByteArray("jo\xf0\x9f\x98\x80");
    // The neighbours of the characters escaped are written as they are.
    QTest::newRow("neighbours")
        << u("\xc2\xa0\xd8\x9b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa")
        << QByteArray(
               "\xc2\xa0\xd8\x9b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa")
        << QByteArray(
               "[\"\xc2\xa0\xd8\x9b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\"]")
        << QByteArray(
               "\xc2\xa0\xd8\x9b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa");
    // CSV escapes the percent sign so that a literal one can't be read as an escape, and the comma
    // as %2C; the quotes are doubled inside a quoted field.
    QTest::newRow("percent, comma, quote")
        << u("100%, \"x\"") << QByteArray("100%, \"x\"") << QByteArray("[\"100%, \\\"x\\\"\"]")
        << QByteArray("\"100%25%2C \"\"x\"\"\"");
}

void TestWriters::names()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, table);
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, csv);
    const Halvoro::LogEntry e = entry(QStringLiteral("irc"), {name});

    const QByteArray tableOut = written(Format::Table, e);
    // The contacts come last and unpadded, so a name's length changes nothing before it in the
    // line.
    QCOMPARE(tableOut, "POS  START                DURATION  DIR     PROTOCOL    CONTACTS\n"
                       "  0  1970-01-01 00:01:40   0:05:00  out     irc         "
                           + table + '\n');
    QVERIFY(!actsOnTerminal(tableOut));

    const QByteArray jsonOut = written(Format::Json, e);
    // The closing brace and line feed tie the match to the end of the object, so nothing may
    // follow the array.
    QVERIFY2(jsonOut.contains(",\"contacts\":" + json + "}\n"), jsonOut);
    QVERIFY(!actsOnTerminal(jsonOut));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(jsonOut, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.object().value(QLatin1String("contacts")).toArray(), QJsonArray{name});

    const QByteArray csvOut = written(Format::Csv, e);
    QVERIFY2(csvOut.endsWith(",outgoing,false," + csv + "\r\n"), csvOut);
    QVERIFY(!actsOnTerminal(csvOut));
    // Undoes the quoting before the percent escapes, the reverse of how the field is built:
    // "100%25%2C ""x""" becomes 100%25%2C "x" and then 100%, "x".
    QByteArray field = csv;
    if (field.startsWith('"'))
        field = field.mid(1, field.size() - 2).replace("\"\"", "\"");
    QCOMPARE(csvDecoded(field), name);
}

void TestWriters::protocol()
{
    // A protocol is written like a name in every form; in CSV its field is one name, so a comma
    // is left to the field's quotes.
    const Halvoro::LogEntry e = entry(u("ir\x1b"
                                        "c,\xe2\x80\xae"),
                                      {QStringLiteral("alice")});
    // Element 1 is the line below the heading. The escaped protocol takes 14 characters, more than
    // its column, so it is kept whole and pushes the contact to the right.
    QCOMPARE(written(Format::Table, e).split('\n').value(1),
             "  0  1970-01-01 00:01:40   0:05:00  out     ir\\x1bc,\\u202e  alice");
    QVERIFY(written(Format::Json, e).contains(",\"protocol\":\"ir\\u001bc,\\u202e\","));
    QVERIFY(written(Format::Csv, e).contains(",300,\"ir%1Bc,%E2%80%AE\",outgoing,"));
}

void TestWriters::stats()
{
    // The totals' first column is a contact or protocol, escaped as in the entries; in CSV a
    // comma is left to the field's quotes.
    const Halvoro::LogEntry e = entry(
        QStringLiteral("sip"), {u("Smith, Jo"), u("\x1b[2J\xe2\x80\xae%"), u("\xf0\x9f\x98\x80")});
    // The three contacts tie in every number, so the expected rows follow their text, ESC before S
    // before the emoji, and not their order in the entry.
    const QByteArray csv = written(Format::Csv, e, true);
    QCOMPARE(csv, "contact,chats,calls,total,longest,last,last_iso\r\n"
                  "%1B[2J%E2%80%AE%25,0,1,300,300,100,1970-01-01T00:01:40Z\r\n"
                  "\"Smith, Jo\",0,1,300,300,100,1970-01-01T00:01:40Z\r\n"
                  "\xf0\x9f\x98\x80,0,1,300,300,100,1970-01-01T00:01:40Z\r\n");
    QCOMPARE(csvDecoded("%1B[2J%E2%80%AE%25"), e.contacts.at(1));

    const QByteArray table = written(Format::Table, e, true);
    QCOMPARE(
        table,
        "CONTACT         CHATS  CALLS      TOTAL   LONGEST  LAST\n"
        "\\x1b[2J\\u202e%      0      1    0:05:00   0:05:00  1970-01-01 00:01:40\n"
        "Smith, Jo           0      1    0:05:00   0:05:00  1970-01-01 00:01:40\n"
        "\xf0\x9f\x98\x80                0      1    0:05:00   0:05:00  1970-01-01 00:01:40\n");

    const QByteArray json = written(Format::Json, e, true);
    QVERIFY(!actsOnTerminal(json));
    QStringList contacts;
    // The totals are one JSON object per line, so each line is parsed alone; the empty piece after
    // the last line feed is passed over. A line that doesn't parse adds an empty contact, which
    // fails the comparison below.
    for (const QByteArray &line : json.split('\n')) {
        if (!line.isEmpty())
            contacts.append(
                QJsonDocument::fromJson(line).object().value(QLatin1String("contact")).toString());
    }
    QCOMPARE(contacts, QStringList({e.contacts.at(1), e.contacts.at(0), e.contacts.at(2)}));
}

QTEST_GUILESS_MAIN(TestWriters)

#include "tst_writers.moc"
