// SPDX-License-Identifier: LGPL-2.1-or-later
// Taking entries out of the log: the editing interface's bad filters, a removal killed or out of
// room while it writes the new file, channels stored meanwhile, the days kept by the settings
// (by a clock of the test's) and the channels the settings never record.
#include "faketelepathy.h"
#include "halvoronames.h"
#include "log.h"
#include "logeditnames.h"
#include "loggerrun.h"
#include "loggersettings.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

// settings_data keeps std::optional<int> values in a test column, and QFETCH takes them back out
// by type, so the type has to be known to Qt's meta-type system.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {
// The error name that noRoom and afterBrokenLine both expect of a removal that could not be
// carried out; the two differ only in the message text.
const QString internalError = QStringLiteral("de.norvacet.Halvoro.Daemon.Error.internal_error");

// Blocks until the logger answers; a timeout of -1 means Qt's default. A failure comes back as an
// error message with no exception, so callers must look at errorName(), or read the first
// argument, which is an invalid QVariant and converts to 0 when the call failed.
QDBusMessage editorCall(const QString &method, const QVariantMap &filter, int timeout = -1)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        Halvoro::logService, Halvoro::logPath, QLatin1String(Halvoro::logEditorInterface), method);
    call << filter;
    return QDBusConnection::sessionBus().call(call, QDBus::Block, timeout);
}

// The value has to be a string list even for one name: badFilter has a row where a plain string
// under the same key is refused.
QVariantMap contact(const QString &name)
{
    return {{QStringLiteral("contacts"), QStringList{name}}};
}

// n entries, every tenth with the contact "gone"; the lines as the logger writes them.
QByteArray manyLines(int n, bool withGone = true)
{
    // With n = 100000 the "gone" lines are those with i = 3, 13, 23 and so on, 10000 in all, which
    // leaves 90000. The tests below rely on these two counts.
    QByteArray lines;
    for (int i = 0; i < n; ++i) {
        // Skipping a line leaves i running, so the other lines keep their times and names. The
        // result is thus byte for byte the full text without its "gone" lines, and can be compared
        // directly with a log that had them removed.
        if (!withGone && i % 10 == 3)
            continue;
        // For i = 3 this gives "1700000003:0:1700000063:irc:1:gone", for i = 4
        // "1700000004:0:1700000064:irc:0:c4". The first field is the start, the third the end,
        // sixty seconds later, and the contact comes last.
        lines += QByteArray::number(1700000000 + i) + ":0:" + QByteArray::number(1700000060 + i)
                 + ":irc:" + QByteArray::number(i % 2) + ':'
                 + (i % 10 == 3 ? QByteArray("gone") : "c" + QByteArray::number(i)) + '\n';
    }
    return lines;
}

// Lists hidden files too, so a leftover whose name starts with a dot would also make the
// comparison with a lone "channel.log" fail.
QStringList filesBeside(const LoggerHome &home)
{
    return QDir(QFileInfo(home.logFile()).path()).entryList(QDir::Files | QDir::Hidden);
}

// A null settings array means no logger.conf at all, while an empty but non-null one would create
// an empty file. The directory is made in both cases, so neverLog can write the file later without
// creating it.
QProcessEnvironment withSettings(const LoggerHome &home, const QByteArray &settings)
{
    QProcessEnvironment environment = home.environment();
    const QString config = home.path() + QStringLiteral("/config");
    // Points the logger at a configuration directory inside the test's own home, so that settings
    // of the user who runs the tests have no effect on the result.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    QDir().mkpath(config + QStringLiteral("/halvoro"));
    // The local QFile is closed when the function returns, so the text is on disk before the
    // caller starts a logger with the returned environment.
    QFile file(config + QStringLiteral("/halvoro/logger.conf"));
    if (!settings.isNull() && file.open(QIODevice::WriteOnly))
        file.write(settings);
    return environment;
}
} // namespace

class TestLoggerForget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void badFilter_data();
    void badFilter();
    void killedWhileWriting_data();
    void killedWhileWriting();
    void noRoom();
    void afterBrokenLine();
    void callsInWorkBounded();
    void storedMeanwhile();
    void settings_data();
    void settings();
    void keepDaysByClock();
    void keepDaysAtStart_data();
    void keepDaysAtStart();
    void neverLog_data();
    void neverLog();

private:
    FakeTelepathy m_telepathy;
    // The irc connection made once in initTestCase. storedMeanwhile and neverLog add their
    // channels to it, and neverLog's protocol rows depend on its protocol being irc.
    QString m_connection;
};

void TestLoggerForget::initTestCase()
{
    // Has to come before the first reply that carries a Halvoro type, such as the LogEntry that
    // storedMeanwhile reads, because QtDBus can only unpack types that are registered.
    Halvoro::registerTypes();
    m_connection = m_telepathy.addConnection(QStringLiteral("idle"), QStringLiteral("irc"),
                                             QStringLiteral("me"), QStringLiteral("me"));
    QVERIFY(!m_connection.isEmpty());
}

// One row has a key the filter does not know; the others have a known key with a value of the
// wrong D-Bus type. The expected text includes the quotation marks, so the message must quote the
// offending key.
void TestLoggerForget::badFilter_data()
{
    QTest::addColumn<QVariantMap>("filter");
    QTest::addColumn<QString>("key");
    QTest::newRow("unknown key") << QVariantMap{{QStringLiteral("colour"), true}}
                                 << QStringLiteral("\"colour\"");
    QTest::newRow("since as text") << QVariantMap{{QStringLiteral("since"), QStringLiteral("-2h")}}
                                   << QStringLiteral("\"since\"");
    // A plain 5 is an int and travels as a signed 32-bit number. The type alone is enough for a
    // refusal, although the value would fit a wider one.
    QTest::newRow("since as 32 bits")
        << QVariantMap{{QStringLiteral("since"), 5}} << QStringLiteral("\"since\"");
    QTest::newRow("contacts as one string")
        << QVariantMap{{QStringLiteral("contacts"), QStringLiteral("c1")}}
        << QStringLiteral("\"contacts\"");
    QTest::newRow("last, signed") << QVariantMap{{QStringLiteral("last"), qlonglong(2)}}
                                  << QStringLiteral("\"last\"");
    QTest::newRow("below, 64 bits")
        << QVariantMap{{QStringLiteral("below"), qulonglong(1)}} << QStringLiteral("\"below\"");
    QTest::newRow("missed as a number")
        << QVariantMap{{QStringLiteral("missed"), 1u}} << QStringLiteral("\"missed\"");
}

void TestLoggerForget::badFilter()
{
    QFETCH(QVariantMap, filter);
    QFETCH(QString, key);
    StartedLogger run;
    const QByteArray two = "100:0:400:jabber:1:c1\n200:0:500:irc:0:c2\n";
    QVERIFY(run.start(two));
    // Both methods must refuse the same filters. Were forget to skip a key it cannot use, the
    // filter left over would be empty or wider than the caller meant, and entries could be lost.
    for (const QString &method : {QStringLiteral("count"), QStringLiteral("forget")}) {
        const QDBusMessage reply = editorCall(method, filter);
        QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
        QVERIFY2(reply.errorMessage().contains(key), qPrintable(reply.errorMessage()));
    }
    // Checked both in the running logger and in the file: a refused call must leave the two
    // entries in memory and the bytes on disk as they were.
    QCOMPARE(run.log->numberOfEntries().value(), 2u);
    QCOMPARE(run.home.read(), two);
}

void TestLoggerForget::killedWhileWriting_data()
{
    QTest::addColumn<int>("moment");
    QTest::newRow("as the call is sent") << 0;
    QTest::newRow("while the new file is written") << 1;
    QTest::newRow("once it answered") << 2;
}

// Kills the logger with SIGKILL, which it cannot catch, at three points of a removal. At the first
// two points either outcome is allowed, since the kill races with the work; after the answer only
// the renewed log is.
void TestLoggerForget::killedWhileWriting()
{
    QFETCH(int, moment);
    // The log is large so that writing it anew takes long enough for a kill to land in the middle.
    const QByteArray old = manyLines(100000);
    const QByteArray renewed = manyLines(100000, false);
    StartedLogger run;
    QVERIFY(run.start(old));
    // The name under which the new file is awaited while it is being written, next to the log
    // itself.
    const QString aside = run.home.logFile() + QStringLiteral(".rewrite");

    QDBusMessage call = QDBusMessage::createMethodCall(Halvoro::logService, Halvoro::logPath,
                                                       QLatin1String(Halvoro::logEditorInterface),
                                                       QStringLiteral("forget"));
    call << contact(QStringLiteral("gone"));
    // Sent without waiting, because the test has to act while the logger is still at work on the
    // call.
    const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
    // The answer counts as an end of the wait too: the new file may appear and be gone again
    // between two polls, and waiting for it alone would then time out.
    if (moment == 1)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(aside) || pending.isFinished(), 20000);
    if (moment == 2) {
        // waitForFinished() is not const while pending is, hence the copy. Copies of a pending
        // call share one state, so pending is finished as well afterwards.
        QDBusPendingCall(pending).waitForFinished();
        QCOMPARE(QDBusReply<uint>(pending.reply()).value(), 10000u);
    }
    ::kill(pid_t(run.logger.pid()), SIGKILL);
    // Waits for the killed process to be gone before the file is read and a second logger takes
    // over the same home and bus name.
    run.logger.finish();

    // The whole old log or the whole new one, and once a logger started again, nothing beside.
    const QByteArray file = run.home.read();
    QVERIFY2(file == old || file == renewed, QByteArray::number(file.size()).constData());
    if (moment == 2)
        QCOMPARE(file, renewed);
    LoggerRun again;
    QVERIFY(again.start(run.home.environment()));
    auto log = logProxy();
    // The count has to agree with whichever file survived: 100000 entries for the old one, 90000
    // for the new one. This shows that the surviving file also loads completely.
    QCOMPARE(log->numberOfEntries().value(), file == old ? 100000u : 90000u);
    // A kill at the second point can leave the ".rewrite" file behind; by now the new logger must
    // have cleared it away.
    QCOMPARE(filesBeside(run.home), QStringList{QStringLiteral("channel.log")});
    QCOMPARE(again.stop(SIGTERM).exitStatus, 0);
}

void TestLoggerForget::noRoom()
{
    // The file size limit stops the new file halfway: nothing changes, and the caller is told.
    const QByteArray old = manyLines(100000);
    StartedLogger run;
    QVERIFY(run.start(old));
    // The new file would hold 90000 of 100000 lines, about nine tenths of the old size, so it hits
    // a limit of one half while being written. Only the soft limit is lowered; the hard one stays
    // unlimited, so the test can lift the limit again on the running process without special
    // rights.
    rlimit limit = {rlim_t(old.size() / 2), RLIM_INFINITY};
    QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    // Watches through the failed removal, channellog's attempt and the one that succeeds. Removing
    // entries must not announce new ones, which the last line of the test checks.
    QSignalSpy changed(run.log.get(), &LogProxy::newEntry);
    const QDBusMessage reply =
        editorCall(QStringLiteral("forget"), contact(QStringLiteral("gone")));
    QCOMPARE(reply.errorName(), internalError);
    QVERIFY2(reply.errorMessage().contains(run.home.logFile()), qPrintable(reply.errorMessage()));
    // Besides telling the caller, the logger has to report the failure in its own output.
    QVERIFY(run.logger.waitFor("Cannot remove entries from logfile"));
    // The entries in memory must not run ahead of the file: after a failed write the removed ones
    // still count, and the half-written file is gone from the directory.
    QCOMPARE(run.log->numberOfEntries().value(), 100000u);
    QCOMPARE(run.home.read(), old);
    QCOMPARE(filesBeside(run.home), QStringList{QStringLiteral("channel.log")});

    // channellog says so and ends with the bus error's status.
    QProcess channellog;
    channellog.setProcessEnvironment(run.home.environment());
    channellog.start(
        programPath(QStringLiteral("channellog")),
        {QStringLiteral("--contact=gone"), QStringLiteral("--forget"), QStringLiteral("--yes")});
    // Waits with the event loop running, unlike QProcess::waitForFinished(), so this process can
    // still handle bus traffic and the logger's output meanwhile.
    QVERIFY(QTest::qWaitFor([&] { return channellog.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(channellog.exitCode(), 3);
    QCOMPARE(channellog.readAllStandardOutput(), QByteArray());
    const QByteArray err = channellog.readAllStandardError();
    QVERIFY2(err.contains("internal_error") && err.contains("cannot be written anew"),
             err.constData());
    QCOMPARE(run.home.read(), old);

    // With room again, it works.
    limit.rlim_cur = RLIM_INFINITY;
    QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    const QDBusMessage done = editorCall(QStringLiteral("forget"), contact(QStringLiteral("gone")));
    // An error reply would give 0 here, so this also shows that the call succeeded. The logger was
    // not restarted: the same process that failed before now removes all 10000.
    QCOMPARE(done.arguments().value(0).toUInt(), 10000u);
    QCOMPARE(run.home.read(), manyLines(100000, false));
    QCOMPARE(changed.count(), 0);
}

void TestLoggerForget::afterBrokenLine()
{
    // Written anew, the log keeps the lines its load could not read: they are moved aside first,
    // and while they cannot be (the logger started under a file size limit below their size) no
    // entry is removed.
    const QByteArray kept =
        "1700000000:0:1700000060:irc:1:alice\n1700000100:0:1700000160:irc:1:gone\n";
    // The second of these lines is well formed and names "gone", but it stands behind the
    // unreadable one and is not loaded either. That is why the log counts two entries, and why the
    // removal below takes one and not two.
    const QByteArray unread = "xyz:0:1:irc:1:broken\n1700000200:0:1700000260:irc:1:gone\n";
    StartedLogger run;
    QVERIFY(run.home.write(kept + unread));
    rlimit limit = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t unlimited = limit.rlim_cur;
    // Eight bytes are far fewer than the unread lines take up, so their copy cannot be written.
    limit.rlim_cur = 8;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The limit is set on the test process because a child inherits it, which puts it in force
    // from the logger's first moment. The result is kept and checked only after the limit is
    // restored; a failing QVERIFY here would return and leave the whole test program limited.
    const bool started = run.start();
    limit.rlim_cur = unlimited;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    QVERIFY(started);
    QCOMPARE(run.log->numberOfEntries().value(), 2u);

    const QDBusMessage refused =
        editorCall(QStringLiteral("forget"), contact(QStringLiteral("gone")));
    QCOMPARE(refused.errorName(), internalError);
    QVERIFY2(refused.errorMessage().contains("cannot be moved aside"),
             qPrintable(refused.errorMessage()));
    // The refusal comes before anything is written: the log still has its two loaded entries, and
    // the file its four lines.
    QCOMPARE(run.home.read(), kept + unread);
    QCOMPARE(run.log->numberOfEntries().value(), 2u);

    // limit holds the original soft limit again by now. It is given to the running logger, which
    // must still know that lines wait to be moved aside.
    QCOMPARE(::prlimit(pid_t(run.logger.pid()), RLIMIT_FSIZE, &limit, nullptr), 0);
    const QDBusMessage done = editorCall(QStringLiteral("forget"), contact(QStringLiteral("gone")));
    QCOMPARE(done.arguments().value(0).toUInt(), 1u);
    QCOMPARE(run.home.read(), QByteArray("1700000000:0:1700000060:irc:1:alice\n"));
    QFile aside(run.home.logFile() + QStringLiteral(".broken.1"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    // The unread lines arrive unchanged, including the well-formed "gone" line: the filter applies
    // to loaded entries only.
    QCOMPARE(aside.readAll(), unread);
    QCOMPARE(run.logger.stop(SIGTERM).exitStatus, 0);
}

void TestLoggerForget::callsInWorkBounded()
{
    // Counts wait their turn behind each other: a client that asks for many at once has 64 in
    // work at most, the rest are refused as its other calls would be, and once they are answered
    // it is served again.
    StartedLogger run;
    // Each count has to go through 100000 entries, which keeps the calls in work long enough to
    // pile up.
    QVERIFY(run.start(manyLines(100000)));
    QList<QDBusPendingCall> calls;
    for (int i = 0; i < 200; ++i) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            Halvoro::logService, Halvoro::logPath, QLatin1String(Halvoro::logEditorInterface),
            QStringLiteral("count"));
        call << contact(QStringLiteral("gone"));
        // The long timeout lets calls at the end of the queue get their real answer. One that
        // timed out would be neither counted nor refused, and the sum of 200 would not come out.
        calls.append(QDBusConnection::sessionBus().asyncCall(call, 120000));
    }
    int counted = 0;
    int refused = 0;
    for (QDBusPendingCall &call : calls) {
        call.waitForFinished();
        const QDBusMessage reply = call.reply();
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0) == 10000u)
            ++counted;
        else if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.LimitsExceeded"))
            ++refused;
    }
    QCOMPARE(counted + refused, 200);
    // More than 64 may be counted, because places become free while later calls are still
    // arriving. Hence only a lower bound for the counted ones, and at least one refusal.
    QVERIFY2(counted >= 64 && refused > 0, qPrintable(QStringLiteral("%1 counted").arg(counted)));
    // Retried rather than asked once: a refusal has no arguments and so compares unequal to 10000,
    // which leads to another try until the logger serves this client again.
    QTRY_COMPARE_WITH_TIMEOUT(
        editorCall(QStringLiteral("count"), contact(QStringLiteral("gone"))).arguments().value(0),
        QVariant(10000u), 20000);
}

void TestLoggerForget::storedMeanwhile()
{
    // A channel that closes while the removal runs is stored behind the kept entries, announced,
    // and in the new file.
    StartedLogger run;
    QVERIFY(run.start(manyLines(100000)));
    QDBusMessage call = QDBusMessage::createMethodCall(Halvoro::logService, Halvoro::logPath,
                                                       QLatin1String(Halvoro::logEditorInterface),
                                                       QStringLiteral("forget"));
    call << contact(QStringLiteral("gone"));
    // The removal is under way before the channel exists, so the logger meets the hand-over and
    // the close with that work in hand.
    const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("late");
    const QString path = m_telepathy.addChannel(m_connection, spec);
    QCOMPARE(handChannel(FakeTelepathy::connectionService(m_connection), m_connection, path, true)
                 .type(),
             QDBusMessage::ReplyMessage);
    // Closed only after the hand-over was answered, so the logger already knows the channel whose
    // end it is to record.
    m_telepathy.closeChannel(path);
    QTRY_COMPARE_WITH_TIMEOUT(run.added->count(), 1, 20000);
    QDBusPendingCall(pending).waitForFinished();
    QCOMPARE(QDBusReply<uint>(pending.reply()).value(), 10000u);

    // 100000 entries less 10000 plus the late one make 90001. Indexes start at 0, so the late
    // entry is number 90000, behind the kept ones.
    QCOMPARE(run.log->numberOfEntries().value(), 90001u);
    const Halvoro::LogEntry last = run.log->getEntry(90000).value();
    QCOMPARE(last.contacts, QStringList{QStringLiteral("late")});
    const QByteArray file = run.home.read();
    // The prefix shows that the kept lines are unchanged and in order, the line count that exactly
    // one was added, and the ending that it is the late channel's. A line appended to the old file
    // during the rewrite would be missing here.
    QVERIFY(file.startsWith(manyLines(100000, false)));
    QCOMPARE(file.count('\n'), 90001);
    QVERIFY(file.endsWith(":late\n"));
}

void TestLoggerForget::settings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<std::optional<int>>("keepDays");
    QTest::addColumn<QStringList>("neverLog");
    QTest::addColumn<QStringList>("neverLogProtocols");
    QTest::addColumn<QStringList>("warnings");
    const QString f = QStringLiteral("logger.conf");
    QTest::newRow("none") << QByteArray() << std::optional<int>() << QStringList() << QStringList()
                          << QStringList();
    // Covers comments and blank lines, a key given twice, whose values add up in order, and blanks
    // around key and value, which are dropped.
    QTest::newRow("all of them") << QByteArray(
        "# mine\n\nkeep-days=30\nnever-log=sip:bob@example.com\nnever-log=carol\n"
        " never-log-protocol = jabber \n")
                                 << std::optional<int>(30)
                                 << QStringList{QStringLiteral("sip:bob@example.com"),
                                                QStringLiteral("carol")}
                                 << QStringList{QStringLiteral("jabber")} << QStringList();
    QTest::newRow("keep-days, a word")
        << QByteArray("keep-days=month\n") << std::optional<int>() << QStringList() << QStringList()
        << QStringList{f
                       + QStringLiteral(":1: keep-days takes a number of days from 1 to 100000;"
                                        " the whole log is kept: \"keep-days=month\"")};
    // A bad keep-days outweighs a good one further down: the result is no limit, not 3 days. When
    // in doubt about the days, nothing is removed.
    QTest::newRow("keep-days, zero, then a good one")
        << QByteArray("keep-days=0\nkeep-days=3\n") << std::optional<int>() << QStringList()
        << QStringList()
        << QStringList{f
                       + QStringLiteral(":1: keep-days takes a number of days from 1 to 100000;"
                                        " the whole log is kept: \"keep-days=0\"")};
    // The text ends without a newline, so this also shows that a last line without one is read.
    QTest::newRow("keep-days, negative")
        << QByteArray("keep-days=-3") << std::optional<int>() << QStringList() << QStringList()
        << QStringList{f
                       + QStringLiteral(":1: keep-days takes a number of days from 1 to 100000;"
                                        " the whole log is kept: \"keep-days=-3\"")};
    QTest::newRow("unknown key, no value, no =")
        << QByteArray("colour=blue\nnever-log=\nkeep-days 3\nkeep-days=2\n")
        << std::optional<int>(2) << QStringList() << QStringList()
        << QStringList{f + QStringLiteral(":1: unknown key, ignored: \"colour=blue\""),
                       f + QStringLiteral(":2: never-log takes a value, ignored: \"never-log=\""),
                       f + QStringLiteral(":3: not a key=value line, ignored: \"keep-days 3\"")};
}

void TestLoggerForget::settings()
{
    QFETCH(QByteArray, text);
    QFETCH(std::optional<int>, keepDays);
    QFETCH(QStringList, neverLog);
    QFETCH(QStringList, neverLogProtocols);
    QFETCH(QStringList, warnings);
    QStringList said;
    const LoggerSettings settings =
        LoggerSettings::parse(text, QStringLiteral("logger.conf"), &said);
    QCOMPARE(settings.keepDays, keepDays);
    QCOMPARE(settings.neverLog, neverLog);
    QCOMPARE(settings.neverLogProtocols, neverLogProtocols);
    QCOMPARE(said, warnings);
}

void TestLoggerForget::keepDaysByClock()
{
    // The store in this process, under a HOME of the test's, its clock the test's own.
    LoggerHome home;
    const qint64 day = 86400;
    const qint64 now = 1700000000;
    QByteArray lines;
    // The four entries end ten days, five days and one day before now, and at now. Each starts a
    // minute before its end.
    for (const qint64 ended : {now - 10 * day, now - 5 * day, now - day, now})
        lines += QByteArray::number(ended - 60) + ":0:" + QByteArray::number(ended) + ":irc:0:c\n";
    QVERIFY(home.write(lines));
    const QByteArray oldHome = qgetenv("HOME");
    // The store finds its file through HOME. The old value is put back only after the inner block,
    // once the store and its retention are destroyed.
    qputenv("HOME", QFile::encodeName(home.path()));
    {
        Log log(nullptr);
        QCOMPARE(log.size(), 4u);
        // The lambda holds this variable by reference, so assigning to it moves the retention's
        // time. It is declared first and therefore outlives the retention.
        qint64 clock = now;
        Retention retention(
            &log, [&clock] { return clock; }, 50);
        // At once: what ended more than seven days back.
        retention.setKeepDays(7);
        // Seven days back from now lies between the entry of ten days ago and that of five days
        // ago, so one goes and three stay.
        QTRY_COMPARE_WITH_TIMEOUT(log.size(), 3u, 20000);
        // Three days on, the timer takes the next one; nothing else goes.
        clock = now + 3 * day;
        // The limit is now at now - 4 days: the entry that ended at now - 5 days falls behind it,
        // the one at now - 1 day does not.
        QTRY_COMPARE_WITH_TIMEOUT(log.size(), 2u, 20000);
        QCOMPARE(log.entryAt(0).endTime, uint(now - day));
        // The text from behind the second newline on, which is the last two lines exactly as they
        // were written.
        QCOMPARE(home.read(), lines.mid(lines.indexOf('\n', lines.indexOf('\n') + 1) + 1));
        // No days to keep: the timer stops, and nothing more goes.
        retention.setKeepDays(std::nullopt);
        clock = now + 30 * day;
        // At this clock both remaining entries are over seven days old, so a timer still running
        // would take them. The wait keeps the event loop going to give it the chance.
        QTest::qWait(200);
        QCOMPARE(log.size(), 2u);
    }
    qputenv("HOME", oldHome);
}

void TestLoggerForget::keepDaysAtStart_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<uint>("kept");
    QTest::addColumn<QByteArray>("warning");
    QTest::newRow("thirty days") << QByteArray("keep-days=30\n") << 1u << QByteArray();
    QTest::newRow("a bad value keeps everything")
        << QByteArray("keep-days=30d\n") << 3u
        << QByteArray(":1: keep-days takes a number of days from 1 to 100000; the whole log is "
                      "kept: \"keep-days=30d\"");
    QTest::newRow("no settings") << QByteArray() << 3u << QByteArray();
}

void TestLoggerForget::keepDaysAtStart()
{
    QFETCH(QByteArray, settings);
    QFETCH(uint, kept);
    QFETCH(QByteArray, warning);
    LoggerHome home;
    // The third entry ends at the present moment and so is within thirty days. The other two end
    // at 400 and 500 seconds after the epoch, long outside.
    const QByteArray recent = QByteArray::number(QDateTime::currentSecsSinceEpoch());
    QVERIFY(home.write("100:0:400:jabber:1:c1\n200:0:500:irc:0:c2\n" + recent + ":0:" + recent
                       + ":irc:0:c3\n"));
    LoggerRun logger;
    QVERIFY(logger.start(withSettings(home, settings)));
    auto log = logProxy();
    // Polled, because the logger may answer on the bus before its first removal is done.
    QTRY_COMPARE_WITH_TIMEOUT(log->numberOfEntries().value(), kept, 20000);
    if (!warning.isEmpty())
        QVERIFY2(logger.output().contains(warning), logger.output().constData());
    QCOMPARE(uint(home.read().count('\n')), kept);
    // Recording goes on.
    QCOMPARE(logger.stop(SIGTERM).exitStatus, 0);
}

void TestLoggerForget::neverLog_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("contact");
    QTest::addColumn<bool>("logged");
    QTest::newRow("the contact") << QByteArray("never-log=erin\n") << QStringLiteral("erin")
                                 << false;
    QTest::newRow("another contact")
        << QByteArray("never-log=erin\n") << QStringLiteral("frank") << true;
    // The setting differs from the contact only in the case of one letter, and the channel is
    // still logged.
    QTest::newRow("exact only") << QByteArray("never-log=Erin\n") << QStringLiteral("erin") << true;
    QTest::newRow("the protocol") << QByteArray("never-log-protocol=irc\n")
                                  << QStringLiteral("frank") << false;
    QTest::newRow("another protocol")
        << QByteArray("never-log-protocol=sip\n") << QStringLiteral("frank") << true;
    // The empty settings select the branch in neverLog that writes the file after the start and
    // sends the signal.
    QTest::newRow("read again on SIGHUP") << QByteArray() << QStringLiteral("erin") << false;
}

void TestLoggerForget::neverLog()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, contact);
    QFETCH(bool, logged);
    LoggerHome home;
    QVERIFY(home.write("100:0:400:jabber:1:c1\n"));
    LoggerRun logger;
    const QProcessEnvironment environment = withSettings(home, settings);
    QVERIFY(logger.start(environment));
    if (settings.isEmpty()) {
        // Written after the start, read on the signal.
        QFile file(environment.value(QStringLiteral("XDG_CONFIG_HOME"))
                   + QStringLiteral("/halvoro/logger.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("never-log=" + contact.toUtf8() + '\n');
        // Closing flushes the text to disk. It must come before the signal, or the logger could
        // read an empty file.
        file.close();
        ::kill(pid_t(logger.pid()), SIGHUP);
        // Without this wait the channel could be handed over while the old settings still apply,
        // and be logged.
        QVERIFY(logger.waitFor("Reading the settings again"));
    }
    auto log = logProxy();
    QSignalSpy added(log.get(), &LogProxy::newEntry);
    FakeChannelSpec spec;
    spec.targetId = contact;
    const QString path = m_telepathy.addChannel(m_connection, spec);
    QCOMPARE(handChannel(FakeTelepathy::connectionService(m_connection), m_connection, path, true)
                 .type(),
             QDBusMessage::ReplyMessage);
    m_telepathy.closeChannel(path);
    if (logged) {
        QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, 20000);
    } else {
        QVERIFY(logger.waitFor("Not logging a channel the settings exclude"));
        // The announcement would have come before this answer.
        QCOMPARE(log->numberOfEntries().value(), 1u);
        QCOMPARE(added.count(), 0);
    }
    QCOMPARE(logger.stop(SIGTERM).exitStatus, 0);
    // Read after the logger has stopped, so nothing more can be written. The prepared line names
    // only c1 and cannot match the contact by accident.
    QCOMPARE(home.read().contains(contact.toUtf8()), logged);
}

HALVORO_TEST_MAIN(TestLoggerForget)

#include "tst_loggerforget.moc"
