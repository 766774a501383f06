// SPDX-License-Identifier: LGPL-2.1-or-later
// The shared names, the stream-form rendering that every program's output goes through, the
// reading of arguments and of the tools' reply timeout setting.
#include "halvoronames.h"
#include "toolframe.h"

#include <QTest>

// Four table-driven checks of the helpers that the command-line tools share. Each _data() slot
// fills rows with an input and the result expected for it, and Qt Test runs the slot of the same
// name once for each row. The composed names and the rendered lines are already computed while the
// table is filled, so their slots only compare two strings, whereas decodeArgument() and
// parseCallTimeout() are called in the slots themselves. The rows share no state and can run in
// any order.
class TestToolFrame : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void composedNames_data();
    void composedNames();
    void streamForm_data();
    void streamForm();
    void arguments_data();
    void arguments();
    void callTimeout_data();
    void callTimeout();
};

void TestToolFrame::composedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // The expected names are spelled out whole instead of being put together from busPrefix, so a
    // changed prefix fails here rather than changing both sides alike.
    QTest::newRow("busPrefix") << Halvoro::busPrefix << "de.norvacet.Halvoro";
    QTest::newRow("daemonService") << Halvoro::daemonService << "de.norvacet.Halvoro.Daemon";
    QTest::newRow("logService") << Halvoro::logService << "de.norvacet.Halvoro.Log";
    QTest::newRow("errorPrefix") << Halvoro::errorPrefix << "de.norvacet.Halvoro.Daemon.Error.";
    QTest::newRow("errorInvalidValue")
        << Halvoro::errorInvalidValue << "de.norvacet.Halvoro.Daemon.Error.invalid_value";
    QTest::newRow("errorCmFailed")
        << Halvoro::errorCmFailed << "de.norvacet.Halvoro.Daemon.Error.CM_failed";
    QTest::newRow("errorNoSuchConnection")
        << Halvoro::errorNoSuchConnection << "de.norvacet.Halvoro.Daemon.Error.no_such_connection";
}

void TestToolFrame::composedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(name, expected);
}

void TestToolFrame::streamForm_data()
{
    QTest::addColumn<QString>("rendered");
    QTest::addColumn<QString>("expected");
    // Streams the items from left to right into one Line, as a chain of << would. The plain return
    // type makes a value of the text, so it outlives the Line.
    auto render = [](auto &&...items) {
        Halvoro::Line line;
        (line << ... << items);
        return line.text();
    };
    // A literal comes out bare and a QString in quotes; one space follows each item, the last one
    // too.
    QTest::newRow("literal and string")
        << render("contacting:", QStringLiteral("a b")) << "contacting: \"a b\" ";
    // QDebug would by default escape the inner quotes and the tab; this form must leave them as
    // they are.
    QTest::newRow("quotes and tab unescaped")
        << render(QStringLiteral("say \"hi\"\tnow")) << "\"say \"hi\"\tnow\" ";
    // 4294967295 is the largest 32-bit unsigned value and would come out as -1 if it were narrowed
    // to int.
    QTest::newRow("numbers") << render(-1, 4294967295u, qint64(-7)) << "-1 4294967295 -7 ";
    QTest::newRow("bools") << render(true, false) << "true false ";
    QTest::newRow("empty string") << render(QString()) << "\"\" ";
    QTest::newRow("string list") << render("Contacts set to:", QStringList{"c1", "c2"})
                                 << "Contacts set to: (\"c1\", \"c2\") ";
    QTest::newRow("empty list") << render(QStringList()) << "() ";
    QTest::newRow("char") << render("Unsupported Type", QChar('q'), "found.")
                          << "Unsupported Type 'q' found. ";
    // The four spaces of the literal and the separator after it make the five in front of "port".
    QTest::newRow("int variant") << render("    ", QStringLiteral("port"), QVariant(5))
                                 << "     \"port\" QVariant(int, 5) ";
    QTest::newRow("string variant")
        << render(QVariant(QStringLiteral("x"))) << "QVariant(QString, \"x\") ";
}

void TestToolFrame::streamForm()
{
    QFETCH(QString, rendered);
    QFETCH(QString, expected);
    QCOMPARE(rendered, expected);
}

void TestToolFrame::arguments_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("utf8Locale");
    QTest::addColumn<QString>("read");
    const QString juergen = QString::fromUtf8("j\xc3\xbcrgen");
    QTest::newRow("ASCII") << QByteArray("anna") << false << QStringLiteral("anna");
    QTest::newRow("UTF-8 in a UTF-8 locale") << QByteArray("j\xc3\xbcrgen") << true << juergen;
    // In a locale of one byte a character, the same bytes are two characters that were typed.
    QTest::newRow("UTF-8 bytes in another locale")
        << QByteArray("j\xc3\xbcrgen") << false << QString::fromLatin1("j\xc3\xbcrgen");
    // The byte 0xfc cannot occur in UTF-8, so the argument is read as Latin-1, where it is the
    // same letter that the UTF-8 row gets from two bytes.
    QTest::newRow("Latin-1 in a UTF-8 locale") << QByteArray("j\xfcrgen") << true << juergen;
    QTest::newRow("a lone continuation byte")
        << QByteArray("\x80") << true << QString::fromLatin1("\x80");
    QTest::newRow("four bytes, beyond the BMP")
        << QByteArray("\xf0\x9f\x98\x80") << true << QString::fromUtf8("\xf0\x9f\x98\x80");
    // These bytes would encode U+110000, one past the last code point U+10FFFF, so they are read
    // as four Latin-1 characters.
    QTest::newRow("beyond Unicode")
        << QByteArray("\xf4\x90\x80\x80") << true << QString::fromLatin1("\xf4\x90\x80\x80");
    QTest::newRow("empty") << QByteArray() << true << QString();
}

void TestToolFrame::arguments()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, utf8Locale);
    QFETCH(QString, read);
    QCOMPARE(Halvoro::decodeArgument(bytes, utf8Locale), read);
}

void TestToolFrame::callTimeout_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("timeout"); // 0: not a timeout, ignored
    // Unset and empty both give the default of 25000 milliseconds, while text that is no timeout
    // gives 0.
    QTest::newRow("not set") << QByteArray() << 25000;
    QTest::newRow("empty") << QByteArray("") << 25000;
    QTest::newRow("one second") << QByteArray("1000") << 1000;
    QTest::newRow("the least") << QByteArray("1") << 1;
    // Read as decimal: 0050 is 50, not the octal 40.
    QTest::newRow("leading zeros") << QByteArray("0050") << 50;
    // The largest int is still accepted; one more, in a row below, must give 0 and neither wrap to
    // a negative number nor be clamped.
    QTest::newRow("the most") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("negative") << QByteArray("-1000") << 0;
    QTest::newRow("signed") << QByteArray("+1000") << 0;
    QTest::newRow("one past the most") << QByteArray("2147483648") << 0;
    QTest::newRow("far past the most") << QByteArray("99999999999999999999999") << 0;
    QTest::newRow("with a unit") << QByteArray("1000ms") << 0;
    QTest::newRow("spaces") << QByteArray(" 1000 ") << 0;
    QTest::newRow("a fraction") << QByteArray("1.5") << 0;
    QTest::newRow("words") << QByteArray("long") << 0;
}

void TestToolFrame::callTimeout()
{
    QFETCH(QByteArray, value);
    QFETCH(int, timeout);
    QCOMPARE(Halvoro::parseCallTimeout(value), timeout);
}

QTEST_GUILESS_MAIN(TestToolFrame)
#include "tst_toolframe.moc"
