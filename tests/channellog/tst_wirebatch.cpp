// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading a getEntries reply from its bytes: what libdbus writes reads back as the same entries,
// in either byte order, and bytes cut short or put wrong never read past the message.
#include "halvorotypes.h"
#include "loggerrun.h"
#include "wirebatch.h"

#include <QTest>
#include <QtEndian>

#include <dbus/dbus.h>

using Halvoro::LogEntry;
Q_DECLARE_METATYPE(QList<Halvoro::LogEntry>)

namespace {
bool appendString(DBusMessageIter *iter, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    const char *data = bytes.constData();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &data);
}

// The reply as libdbus marshals it: a method return whose body is the entries.
QByteArray marshalled(const QList<LogEntry> &entries)
{
    DBusMessage *message = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
    dbus_message_set_reply_serial(message, 7);
    dbus_message_set_serial(message, 9);
    DBusMessageIter body;
    DBusMessageIter list;
    dbus_message_iter_init_append(message, &body);
    bool ok = dbus_message_iter_open_container(&body, DBUS_TYPE_ARRAY, "(uuusbas)", &list);
    for (const LogEntry &e : entries) {
        DBusMessageIter item;
        DBusMessageIter contacts;
        const dbus_uint32_t times[] = {e.startTime, e.connectTime, e.endTime};
        const dbus_bool_t incoming = e.incoming;
        ok = ok && dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &item);
        for (const dbus_uint32_t &time : times)
            ok = ok && dbus_message_iter_append_basic(&item, DBUS_TYPE_UINT32, &time);
        ok = ok && appendString(&item, e.protocol)
             && dbus_message_iter_append_basic(&item, DBUS_TYPE_BOOLEAN, &incoming)
             && dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "s", &contacts);
        for (const QString &contact : e.contacts)
            ok = ok && appendString(&contacts, contact);
        ok = ok && dbus_message_iter_close_container(&item, &contacts)
             && dbus_message_iter_close_container(&list, &item);
    }
    ok = ok && dbus_message_iter_close_container(&body, &list);
    char *bytes = nullptr;
    int size = 0;
    ok = ok && dbus_message_marshal(message, &bytes, &size);
    dbus_message_unref(message);
    const QByteArray result = ok ? QByteArray(bytes, size) : QByteArray();
    dbus_free(bytes);
    return result;
}

// Every entry the reader gives, and whether it stayed valid.
QList<LogEntry> readAll(const QByteArray &message, bool *valid)
{
    WireBatch batch(message);
    QList<LogEntry> entries;
    LogEntry e;
    while (batch.next(&e))
        entries.append(e);
    *valid = batch.isValid();
    return entries;
}

const QList<LogEntry> threeEntries = {
    logEntry(1700000000, 1700000005, 1700000300, QStringLiteral("irc"), true,
             {QStringLiteral("alice"), QStringLiteral("bob")}),
    logEntry(1, 0, 0, QStringLiteral("sip"), false, {}),
    logEntry(4294967295u, 2, 3, QStringLiteral("irc"), false, {QStringLiteral("c\u00e4t")}),
};
} // namespace

class TestWireBatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsWhatLibdbusWrote_data();
    void readsWhatLibdbusWrote();
    void bigEndian();
    void cutShort();
    void wrongBytes_data();
    void wrongBytes();
};

void TestWireBatch::readsWhatLibdbusWrote_data()
{
    QTest::addColumn<QList<LogEntry>>("entries");
    QTest::newRow("none") << QList<LogEntry>();
    QTest::newRow("three") << threeEntries;
    QTest::newRow("empty texts") << QList<LogEntry>{
        logEntry(0, 0, 0, QString(), false, {QString()}),
        logEntry(0, 0, 0, QString(), true, {QString(), QString()})};
    QTest::newRow("beyond ASCII") << QList<LogEntry>{
        logEntry(5, 6, 7, QStringLiteral("\u00fcber"), true,
                 {QStringLiteral("\U0001F600"), QStringLiteral("\u202e\u0007%00,:")})};
    // The protocol's text is made once while it stays the same, and anew when it changes.
    QList<LogEntry> batch;
    for (uint i = 0; i < 10000; ++i)
        batch.append(logEntry(i, i + 1, i + 2,
                              i % 3 ? QStringLiteral("irc") : QStringLiteral("sip"), i % 2,
                              QStringList(i % 4, QStringLiteral("c%1").arg(i))));
    QTest::newRow("a whole batch") << batch;
}

void TestWireBatch::readsWhatLibdbusWrote()
{
    QFETCH(QList<LogEntry>, entries);
    const QByteArray message = marshalled(entries);
    QVERIFY(!message.isEmpty());
    bool valid = false;
    const QList<LogEntry> read = readAll(message, &valid);
    QVERIFY(valid);
    QCOMPARE(read.size(), entries.size());
    for (qsizetype i = 0; i < read.size(); ++i)
        QVERIFY2(fields(read.at(i)) == fields(entries.at(i)), qPrintable(QString::number(i)));
}

void TestWireBatch::bigEndian()
{
    // Written by GLib's serializer (GDBusMessage, big-endian) for two entries.
    const QByteArray message = QByteArray::fromHex(
        "420200010000005c0000000900000018080167000a6128757575736261732900050175000000000700000054"
        "000000006553f1006553f1056553f22c0000000369726300000000010000001500000005616c696365000000"
        "0000000462c3b662000000000000000000000001000000000000000000000003736970000000000000000000");
    bool valid = false;
    const QList<LogEntry> read = readAll(message, &valid);
    QVERIFY(valid);
    QCOMPARE(read.size(), 2);
    QVERIFY(fields(read.at(0))
            == fields(logEntry(1700000000, 1700000005, 1700000300, QStringLiteral("irc"), true,
                               {QStringLiteral("alice"), QStringLiteral("b\u00f6b")})));
    QVERIFY(fields(read.at(1)) == fields(logEntry(1, 0, 0, QStringLiteral("sip"), false, {})));
}

void TestWireBatch::cutShort()
{
    // The header's body length no longer matches: nothing is read, at any length.
    const QByteArray message = marshalled(threeEntries);
    for (qsizetype size = 0; size < message.size(); ++size) {
        bool valid = true;
        const QByteArray cut = message.left(size);
        QVERIFY2(readAll(cut, &valid).isEmpty() && !valid, qPrintable(QString::number(size)));
    }
}

void TestWireBatch::wrongBytes_data()
{
    // Offsets into the message of threeEntries: the body begins at `body`.
    QTest::addColumn<int>("offset"); // from the body's start
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("entriesRead");
    // body: list length, padding, then the first entry: three times (12 bytes), "irc"
    // (length 4 bytes, 3 bytes, NUL), then the boolean at 8 + 20.
    QTest::newRow("list longer than the body") << 0 << QByteArray::fromHex("ffff0000") << 0;
    QTest::newRow("padding not zero") << 4 << QByteArray::fromHex("01") << 0;
    QTest::newRow("protocol past the list") << 20 << QByteArray::fromHex("ffffff00") << 0;
    QTest::newRow("protocol without its NUL") << 27 << QByteArray("x") << 0;
    QTest::newRow("boolean of 2") << 28 << QByteArray::fromHex("02000000") << 0;
    QTest::newRow("contacts past the list") << 32 << QByteArray::fromHex("ffff0000") << 0;
    QTest::newRow("contact past its list") << 36 << QByteArray::fromHex("10000000") << 0;
    // The second entry begins at 56, its boolean at 76: the first is read.
    QTest::newRow("the second entry wrong") << 76 << QByteArray::fromHex("02000000") << 1;
}

void TestWireBatch::wrongBytes()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, bytes);
    QFETCH(int, entriesRead);
    QByteArray message = marshalled(threeEntries);
    // The body follows the header's fields, at the next multiple of eight.
    const quint32 fields = qFromLittleEndian<quint32>(message.constData() + 12);
    QCOMPARE(message.at(0), 'l');
    const int body = int((16 + fields + 7) & ~7u);
    message.replace(body + offset, bytes.size(), bytes);
    bool valid = true;
    QCOMPARE(readAll(message, &valid).size(), entriesRead);
    QVERIFY(!valid);
}

QTEST_GUILESS_MAIN(TestWireBatch)
#include "tst_wirebatch.moc"
