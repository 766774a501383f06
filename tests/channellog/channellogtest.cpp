// SPDX-License-Identifier: LGPL-2.1-or-later
#include "channellogtest.h"

#include "halvorotypes.h"

#include <QDBusMessage>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <csignal>

using Halvoro::LogEntry;

// Supplies the known log, the runner for channellog and the JSON helpers that the derived test
// classes build on. initTestCase writes the fixture to the logger's file and adds a fake
// connection but starts no logger; addEntry needs that connection, and restoreFixture brings back
// the original log after entries were added. An entry's index here is the position passed to
// expectedJson, so inserting or reordering entries shifts what tests expect.
const QList<LogEntry> fixture = {
    logEntry(1700000000, 1700000005, 1700000300, QStringLiteral("irc"), false,
             {QStringLiteral("alice")}), // 0: 2023-11-14 22:13:20, outgoing
    logEntry(1700000400, 0, 1700000410, QStringLiteral("sip"), true,
             {QStringLiteral("bob")}), // 1: a missed call
    logEntry(1700003600, 1700003610, 1700004000, QStringLiteral("sip"), true,
             {QStringLiteral("alice"), QStringLiteral("carol")}), // 2: 2023-11-14 23:13:20
    logEntry(1700090000, 0, 1700090005, QStringLiteral("jabber"), true,
             {QStringLiteral("dave@example.com")}), // 3: 2023-11-15, a chat never connected
    logEntry(1700172800, 0, 1700172860, QStringLiteral("sip"), false,
             {QStringLiteral("bob")}), // 4: 2023-11-16 22:13:20, outgoing, never connected
    logEntry(1700200000, 1700200000, 1700203600, QStringLiteral("irc"), true,
             {QStringLiteral("unknown")}),                                    // 5: an hour
    logEntry(1700259200, 0, 1700259200, QStringLiteral("jabber"), false, {}), // 6: no contact
    logEntry(1700300000, 1700300001, 1700300100, QStringLiteral("irc"), false,
             {QStringLiteral("o\"neil"), QStringLiteral("back\\slash")}), // 7: quoting
    logEntry(
        1700300200, 0, 1700300260, QStringLiteral("sip"), false,
        {QStringLiteral("Smith, Jo"), QStringLiteral("100% \u00e9t\u00e9\tx:y")}), // 8: escaped
};

QProcessEnvironment environment(Bus bus)
{
    QProcessEnvironment env = toolEnvironment(bus);
    // Without a fixed zone, local times would depend on the machine that runs the tests.
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    return env;
}

Run channellog(const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(programPath(QStringLiteral("channellog")), arguments);
    // The event loop runs meanwhile, so that the fakes in this process answer.
    const bool ended =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000);
    if (!ended) {
        // The process has to be reaped before its output is read and the QProcess goes out of
        // scope, since destroying a running one is an error in Qt.
        process.kill();
        process.waitForFinished();
    }
    Run run;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // The timeout is tested first, so a program that exits by itself just after the 30 seconds
    // still counts as -1.
    run.status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n')) {
        // Output that ends in a newline leaves an empty last piece after the split, which is not a
        // broken line.
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning() << "not a JSON object:" << line << error.errorString();
            // One bad line discards the objects already read, so a test cannot pass on the good
            // part of the output. Empty output gives the same empty list, without the warning.
            return {};
        }
        objects.append(document.object());
    }
    return objects;
}

QList<int> positions(const QList<QJsonObject> &objects)
{
    QList<int> result;
    // A missing or non-numeric position becomes -1, which no entry has, so the result keeps one
    // number per object and the mismatch shows.
    for (const QJsonObject &object : objects)
        result.append(object.value(QLatin1String("position")).toInt(-1));
    return result;
}

QString iso(uint seconds)
{
    // For 1700000000 this gives "2023-11-14T22:13:20Z"; the Z comes from the UTC time spec.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

QJsonObject expectedJson(int position, const LogEntry &entry)
{
    // A time of 0 means that it did not happen and is null in the JSON, not 0 or 1970. The cast is
    // needed because QJsonValue has no constructor for uint.
    const auto time = [](uint t) { return t ? QJsonValue(qint64(t)) : QJsonValue(); };
    const auto isoTime = [](uint t) { return t ? QJsonValue(iso(t)) : QJsonValue(); };
    return QJsonObject{
        {QStringLiteral("position"), position},
        {QStringLiteral("start"), time(entry.startTime)},
        {QStringLiteral("start_iso"), isoTime(entry.startTime)},
        {QStringLiteral("connect"), time(entry.connectTime)},
        {QStringLiteral("connect_iso"), isoTime(entry.connectTime)},
        {QStringLiteral("end"), time(entry.endTime)},
        {QStringLiteral("end_iso"), isoTime(entry.endTime)},
        {QStringLiteral("duration"), qint64(entry.endTime - entry.startTime)},
        {QStringLiteral("protocol"), entry.protocol},
        {QStringLiteral("direction"),
         entry.incoming ? QStringLiteral("incoming") : QStringLiteral("outgoing")},
        {QStringLiteral("missed"),
         entry.incoming && entry.connectTime == 0 && entry.protocol == "sip"},
        {QStringLiteral("contacts"), QJsonArray::fromStringList(entry.contacts)},
    };
}

void ChannellogTest::initTestCase()
{
    Halvoro::registerTypes();
    QByteArray log;
    for (const LogEntry &entry : fixture)
        log += fileLine(entry);
    QVERIFY(m_home.write(log));
    m_connection = m_telepathy.addConnection(QStringLiteral("idle"), QStringLiteral("irc"),
                                             QStringLiteral("me"), QStringLiteral("me"));
    QVERIFY(!m_connection.isEmpty());
}

void ChannellogTest::cleanupTestCase()
{
    // A class whose tests started no logger has nothing to stop; a running one has to end cleanly
    // on SIGTERM.
    if (m_logger.pid())
        QCOMPARE(m_logger.stop(SIGTERM).exitStatus, 0);
}

bool ChannellogTest::addEntry(const QString &contact)
{
    FakeChannelSpec spec;
    spec.targetId = contact;
    const QString path = m_telepathy.addChannel(m_connection, spec);
    // Anything but a normal reply means that the logger did not take the channel. The channel is
    // closed only after the hand-over; true does not confirm that the entry has been stored.
    if (handChannel(FakeTelepathy::connectionService(m_connection), m_connection, path, true).type()
        != QDBusMessage::ReplyMessage)
        return false;
    m_telepathy.closeChannel(path);
    return true;
}

bool ChannellogTest::restoreFixture()
{
    // The logger is stopped first so that the file is replaced while nobody uses it, and the new
    // start then loads it. If writing fails, the logger stays stopped.
    m_logger.stop(SIGTERM);
    QByteArray content;
    for (const LogEntry &entry : fixture)
        content += fileLine(entry);
    return m_home.write(content) && m_logger.start(m_home.environment());
}
