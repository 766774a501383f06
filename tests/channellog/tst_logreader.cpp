// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger's batch reader, de.norvacet.Halvoro.LogReader at /Log: which entries a getEntries
// call answers, its limit per call, and that the log interface beside it stays as it was (the
// editing interface beside both is the one its description gives).
#include "halvoronames.h"
#include "loggerrun.h"
#include "testbus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>

namespace {
// Runs a real logger process on log files the test writes itself and questions it over D-Bus.
// Every generated entry has its index as start time, so a list of start times shows exactly which
// entries came back and in what order. The batch rows and the interface check share the one logger
// started at the beginning. The last test replaces log and process in each of its rounds, and the
// final cleanup stops whichever logger was started last.
const QString readerInterface = QStringLiteral("de.norvacet.Halvoro.LogReader");

// The positions (start times, by construction of the log) of what getEntries answers, or the
// error name.
QVariantList getEntries(uint first, uint count)
{
    const QDBusMessage reply = busCall(Halvoro::logService, Halvoro::logPath, readerInterface,
                                       QStringLiteral("getEntries"), {first, count});
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {reply.errorName()};
    // Checked before decoding, as the cast below relies on this layout. A wrong signature, like an
    // error, becomes a list of one string, so it fails even the rows that expect an empty list and
    // shows up in the failure message.
    if (reply.signature() != QLatin1String("a(uuusbas)"))
        return {reply.signature()};
    QVariantList starts;
    const auto entries =
        qdbus_cast<QList<Halvoro::LogEntry>>(reply.arguments().value(0).value<QDBusArgument>());
    for (const Halvoro::LogEntry &entry : entries)
        starts.append(entry.startTime);
    return starts;
}

// Half open: range(17, 20) gives 17, 18, 19, and equal bounds give an empty list.
QVariantList range(uint from, uint to)
{
    QVariantList values;
    for (uint i = from; i < to; ++i)
        values.append(i);
    return values;
}

// An interface of an introspection document: its members in order, each "kind name" followed by
// its in-arguments in order and then its out-arguments in order (Qt writes the out-argument of a
// method first).
QStringList members(const QString &xml, const QString &interface)
{
    QStringList result;
    QStringList outs;
    // Out-arguments wait in outs until their member is complete, then go behind its in-arguments.
    // An out of a(uuusbas) read before two ins of u still gives "method getEntries in:u in:u
    // out:a(uuusbas)".
    const auto endMember = [&] {
        if (!result.isEmpty() && !outs.isEmpty())
            result.last() += QLatin1Char(' ') + outs.join(QLatin1Char(' '));
        outs.clear();
    };
    QXmlStreamReader reader(xml);
    bool inside = false;
    while (!reader.atEnd()) {
        reader.readNext();
        const QString name = reader.name().toString();
        if (reader.isStartElement() && name == QLatin1String("interface"))
            inside = reader.attributes().value(QLatin1String("name")) == interface;
        else if (inside && reader.isStartElement()
                 && (name == QLatin1String("method") || name == QLatin1String("signal"))) {
            // Must come before the append, while result.last() is still the member that the
            // collected out-arguments belong to.
            endMember();
            result.append(name + QLatin1Char(' ')
                          + reader.attributes().value(QLatin1String("name")).toString());
        } else if (inside && reader.isStartElement() && name == QLatin1String("arg")) {
            const QString direction =
                reader.attributes().value(QLatin1String("direction")).toString();
            // An argument without a direction counts as "in", for signals too. Both documents
            // being compared pass through this same rule.
            const QString arg = (direction.isEmpty() ? QStringLiteral("in") : direction)
                                + QLatin1Char(':')
                                + reader.attributes().value(QLatin1String("type")).toString();
            if (direction == QLatin1String("out"))
                outs.append(arg);
            else
                result.last() += QLatin1Char(' ') + arg;
        } else if (reader.isEndElement() && name == QLatin1String("interface")) {
            // The last member has no successor to complete it, so the end of the interface does.
            endMember();
            inside = false;
        }
    }
    return result;
}

// Gives an empty string when the file can't be opened; members() then finds nothing, which
// interfaces() reports as a failure.
QString interfaceFile(const QString &name)
{
    QFile file(QStringLiteral(HALVORO_INTERFACES_DIR "/") + name + QStringLiteral(".xml"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
} // namespace

// Qt Test runs the private slots as tests, in the order declared here, so moving one changes what
// state the next finds. onLogCleared is a public slot so that it isn't run as a test.
class TestLogReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void batch_data();
    void batch();
    void interfaces();
    // Last: it clears the log.
    void replyBeforeLaterChange();

public Q_SLOTS:
    void onLogCleared() { m_events.append(QStringLiteral("logCleared")); }

private:
    // Batch replies and clear signals in order of arrival.
    QStringList m_events;
    LoggerHome m_home;
    LoggerRun m_logger;
};

void TestLogReader::initTestCase()
{
    Halvoro::registerTypes();
    // 10005 entries: one more full batch than the limit, and five past it.
    QByteArray log;
    // Positions run from 0 to 10004.
    for (uint i = 0; i < 10005; ++i)
        log += fileLine(logEntry(i, 0, i, QStringLiteral("irc"), false, {QStringLiteral("c")}));
    QVERIFY(m_home.write(log));
    QVERIFY(m_logger.start(m_home.environment()));
}

void TestLogReader::cleanupTestCase()
{
    QCOMPARE(m_logger.stop(SIGTERM).exitStatus, 0);
}

void TestLogReader::batch_data()
{
    QTest::addColumn<uint>("first");
    QTest::addColumn<uint>("count");
    QTest::addColumn<QVariantList>("starts");

    QTest::newRow("none asked") << 0u << 0u << QVariantList();
    QTest::newRow("the first") << 0u << 1u << range(0, 1);
    QTest::newRow("a few inside") << 17u << 3u << range(17, 20);
    QTest::newRow("as many as allowed") << 0u << 10000u << range(0, 10000);
    // The limit counts from the first entry asked for: 3 + 10000 ends before 10003, although the
    // log goes on to 10004.
    QTest::newRow("more than allowed") << 3u << 20000u << range(3, 10003);
    QTest::newRow("the most a caller can ask") << 0u << 4294967295u << range(0, 10000);
    QTest::newRow("across the end") << 10000u << 10u << range(10000, 10005);
    QTest::newRow("the last") << 10004u << 1u << range(10004, 10005);
    // Starting at or past the end must give an empty list, not an error.
    QTest::newRow("at the end") << 10005u << 1u << QVariantList();
    // First plus count doesn't fit in 32 bits here; the sum would wrap to 4294967294.
    QTest::newRow("far past the end") << 4294967295u << 4294967295u << QVariantList();
}

void TestLogReader::batch()
{
    QFETCH(uint, first);
    QFETCH(uint, count);
    QFETCH(QVariantList, starts);
    QCOMPARE(getEntries(first, count), starts);
}

void TestLogReader::interfaces()
{
    const QDBusMessage reply = busCall(Halvoro::logService, Halvoro::logPath,
                                       QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                       QStringLiteral("Introspect"));
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    const QString served = reply.arguments().value(0).toString();

    // The log interface keeps its members, their order and signatures; the reader beside it is
    // the one its description gives.
    for (const QString &name : {QStringLiteral("de.norvacet.Halvoro.Log"), readerInterface,
                                QStringLiteral("de.norvacet.Halvoro.LogEditor")}) {
        const QStringList described = members(interfaceFile(name), name);
        QVERIFY2(!described.isEmpty(), qPrintable(name));
        QCOMPARE(members(served, name), described);
    }
    QCOMPARE(members(interfaceFile(readerInterface), readerInterface),
             QStringList{QStringLiteral("method getEntries in:u in:u out:a(uuusbas)")});
}

void TestLogReader::replyBeforeLaterChange()
{
    // A batch and a clear asked for back to back: the batch comes whole and before the clear's
    // announcement, so that a client never sees the signal before the batch read before it.
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.connect(Halvoro::logService, Halvoro::logPath,
                        QStringLiteral("de.norvacet.Halvoro.Log"), QStringLiteral("logCleared"),
                        this, SLOT(onLogCleared())));
    for (int round = 0; round < 2; ++round) {
        QByteArray log;
        for (uint i = 0; i < 10000; ++i)
            log += fileLine(logEntry(i, 0, i, QStringLiteral("irc"), false, {QStringLiteral("c")}));
        // The log is replaced only while no logger runs. Each round needs a new one because the
        // round before cleared it, and 10000 entries are just what one batch can hold.
        m_logger.stop(SIGTERM);
        QVERIFY(m_home.write(log));
        QVERIFY(m_logger.start(m_home.environment()));
        // Two events left from the round before would satisfy the wait below at once.
        m_events.clear();
        // Sent without waiting for the answer, so that the clear follows while the batch may still
        // be under way.
        const QDBusPendingCall batch = bus.asyncCall(
            QDBusMessage::createMethodCall(Halvoro::logService, Halvoro::logPath, readerInterface,
                                           QStringLiteral("getEntries"))
            << 0u << 10000u);
        QDBusPendingCallWatcher watcher(batch);
        // Capturing batch by reference is fine because the watcher is declared after it and goes
        // first at the end of the round.
        connect(&watcher, &QDBusPendingCallWatcher::finished, this, [&] {
            m_events.append(QStringLiteral("batch of %1")
                                .arg(qdbus_cast<QList<Halvoro::LogEntry>>(
                                         batch.reply().arguments().value(0).value<QDBusArgument>())
                                         .size()));
        });
        bus.asyncCall(QDBusMessage::createMethodCall(Halvoro::logService, Halvoro::logPath,
                                                     QStringLiteral("de.norvacet.Halvoro.Log"),
                                                     QStringLiteral("clearLog")));
        // Runs the event loop, which delivers both the reply and the signal, until two events are
        // in; the comparison after it then checks their order and the batch's size.
        QTRY_COMPARE(m_events.size(), 2);
        QCOMPARE(m_events,
                 QStringList({QStringLiteral("batch of 10000"), QStringLiteral("logCleared")}));
    }
}

HALVORO_TEST_MAIN(TestLogReader)
#include "tst_logreader.moc"
