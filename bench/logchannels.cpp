// SPDX-License-Identifier: LGPL-2.1-or-later
// bench_logchannels: what one logged channel and one getEntry cost a running logger. Run on a
// private bus (bench/logload starts one): it starts the logger given, hands it channels of a fake
// connection, closes them one by one waiting for each newEntry, then reads entries back, and
// times the same number of Peer.Ping calls on the logger as the bus round trip beside it. Each
// is given as wall-clock time and as the logger's CPU time (all its threads, from schedstat).
// With --trace it attaches strace to the logger while the channels close.
//   bench_logchannels [--channels N] [--reads N] [--trace FILE] <logger>
// Output: one "name value" line each on standard output; the batch read (getEntries of
// de.norvacet.Halvoro.LogReader) per entry is -1 where the logger has none.
#include "benchsupport.h"
#include "faketelepathy.h"
#include "halvoronames.h"
#include "loggerrun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {
bool nameOwned()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(Halvoro::logService);
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench_logchannels: %s\n", what);
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    Halvoro::registerTypes();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The logger's cost per channel and getEntry."));
    parser.addHelpOption();
    parser.addOptions(
        {{QStringLiteral("channels"), QStringLiteral("Channels to log."), QStringLiteral("n"),
          QStringLiteral("500")},
         {QStringLiteral("reads"), QStringLiteral("getEntry calls."), QStringLiteral("n"),
          QStringLiteral("2000")},
         {QStringLiteral("trace"), QStringLiteral("strace output file."), QStringLiteral("file")}});
    parser.addPositionalArgument(QStringLiteral("logger"), QStringLiteral("The logger program."));
    parser.process(app);
    const int channels = parser.value(QStringLiteral("channels")).toInt();
    const int reads = parser.value(QStringLiteral("reads")).toInt();
    if (parser.positionalArguments().size() != 1 || channels < 1 || reads < 1)
        parser.showHelp(64);
    if (nameOwned())
        return fail("the log service's name is taken on this bus");

    FakeTelepathy telepathy;
    const QString connection = telepathy.addConnection(
        QStringLiteral("idle"), QStringLiteral("irc"), QStringLiteral("me"), QStringLiteral("me"));
    QTemporaryDir home;
    QDir(home.path()).mkdir(QStringLiteral(".Halvoro"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    QProcess logger;
    logger.setProcessEnvironment(environment);
    logger.setStandardErrorFile(QProcess::nullDevice());
    logger.start(parser.positionalArguments().first(), {});
    if (!logger.waitForStarted() || !QTest::qWaitFor(nameOwned, 30000))
        return fail("the logger did not start");

    auto log = logProxy();
    int added = 0;
    QObject::connect(log.get(), &LogProxy::newEntry, [&] { ++added; });
    const QString service = FakeTelepathy::connectionService(connection);
    QStringList paths;
    for (int i = 0; i < channels; ++i) {
        FakeChannelSpec spec;
        spec.targetId = QStringLiteral("contact%1").arg(i);
        const QString path = telepathy.addChannel(connection, spec);
        if (handChannel(service, connection, path, true).type() != QDBusMessage::ReplyMessage)
            return fail("a channel was not taken");
        paths.append(path);
    }

    QProcess strace;
    const QString trace = parser.value(QStringLiteral("trace"));
    if (!trace.isEmpty()) {
        strace.start(QStringLiteral("strace"),
                     {QStringLiteral("-f"), QStringLiteral("-o"), trace, QStringLiteral("-p"),
                      QString::number(logger.processId())});
        QByteArray said;
        if (!QTest::qWaitFor(
                [&] {
                    said += strace.readAllStandardError();
                    return said.contains("attached") || strace.state() == QProcess::NotRunning;
                },
                10000)
            || strace.state() != QProcess::Running)
            return fail("strace did not attach");
    }

    // An event loop that ends at each announcement, not a wait that polls.
    QEventLoop loop;
    QObject::connect(log.get(), &LogProxy::newEntry, &loop, &QEventLoop::quit);
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    const qint64 pid = logger.processId();
    double cpu = Bench::cpuNs(pid);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < channels; ++i) {
        telepathy.closeChannel(paths.at(i));
        timeout.start(10000);
        while (added <= i && timeout.isActive())
            loop.exec();
        if (added <= i)
            return fail("an entry was not announced");
    }
    const double channelUs = double(timer.nsecsElapsed()) / 1000.0 / channels;
    const double channelCpuUs = (Bench::cpuNs(pid) - cpu) / 1000.0 / channels;
    if (!trace.isEmpty()) {
        ::kill(pid_t(strace.processId()), SIGINT);
        strace.waitForFinished();
    }

    cpu = Bench::cpuNs(pid);
    timer.restart();
    for (int i = 0; i < reads; ++i) {
        const QDBusReply<Halvoro::LogEntry> entry = log->getEntry(uint(i % channels));
        if (!entry.isValid()) {
            std::fprintf(stderr, "%s\n", qPrintable(entry.error().message()));
            return fail("getEntry failed");
        }
    }
    const double getEntryUs = double(timer.nsecsElapsed()) / 1000.0 / reads;
    const double getEntryCpuUs = (Bench::cpuNs(pid) - cpu) / 1000.0 / reads;
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        Halvoro::logService, Halvoro::logPath, QStringLiteral("org.freedesktop.DBus.Peer"),
        QStringLiteral("Ping"));
    timer.restart();
    for (int i = 0; i < reads; ++i) {
        if (QDBusConnection::sessionBus().call(ping).type() != QDBusMessage::ReplyMessage)
            return fail("Ping failed");
    }
    const double pingUs = double(timer.nsecsElapsed()) / 1000.0 / reads;

    // The batch read, where the logger has it: every entry in one call, per entry.
    QDBusMessage batch = QDBusMessage::createMethodCall(
        Halvoro::logService, Halvoro::logPath, QStringLiteral("de.norvacet.Halvoro.LogReader"),
        QStringLiteral("getEntries"));
    batch << 0u << uint(channels);
    const int batches = qMax(1, reads / channels);
    double batchUs = -1;
    timer.restart();
    for (int i = 0; i < batches; ++i) {
        if (QDBusConnection::sessionBus().call(batch).type() != QDBusMessage::ReplyMessage)
            break;
        if (i == batches - 1)
            batchUs = double(timer.nsecsElapsed()) / 1000.0 / batches / channels;
    }

    std::printf("channel-us %.1f\ngetentry-us %.1f\nping-us %.1f\nchannel-cpu-us %.1f\n"
                "getentry-cpu-us %.1f\nbatch-us-per-entry %.2f\n",
                channelUs, getEntryUs, pingUs, channelCpuUs, getEntryCpuUs, batchUs);
    ::kill(pid_t(logger.processId()), SIGTERM);
    logger.waitForFinished();
    return 0;
}
