// SPDX-License-Identifier: LGPL-2.1-or-later
// Channels opened and closed on one connection that stays up: a logger program is offered one
// channel of the fake connection manager after the other on a private bus, while a first channel
// stays open the whole time; each channel is closed and counted once the logger has announced its
// entry. Two logger programs (a before and an after) take turns, in alternating order, a fresh
// process each run.
//   bench_channelchurn <logger program> [<other logger program>] [channels] [rounds]
// Writes, per program, the medians and ranges in milliseconds of the first and the last 200
// channels of a run, the per-run ratio of the two (a logger that keeps what its closed channels
// left behind gets slower as they pile up), and its resident memory's growth per channel after
// the first 200 (which includes the entries that its log keeps).
#include "benchsupport.h"
#include "faketelepathy.h"
#include "testbus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {
const QString logService = QStringLiteral("de.norvacet.Halvoro.Log");
const int batch = 200;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using Bench::Spread;
using Bench::spread;

// Counts the logger's newEntry signals.
class EntryCounter : public QObject
{
    Q_OBJECT
public:
    int count = 0;
public Q_SLOTS:
    void newEntry() { ++count; }
};

struct Run
{
    double first = 0, last = 0; // ms for the first and the last batch of channels
    double growth = 0;          // bytes of resident memory per channel after the first batch
};

// The resident memory of a process, in KiB.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

bool runOnce(const QString &logger, int channels, Run *run)
{
    FakeTelepathy fake;
    const QString connection = fake.addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                                  QStringLiteral("alice"), QStringLiteral("alice"));
    const QString service = FakeTelepathy::connectionService(connection);
    QTemporaryDir home;
    QProcess process;
    if (!Bench::startLogger(&process, logger, home.path()))
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();

    EntryCounter counter;
    bus.connect(logService, QStringLiteral("/Log"), QStringLiteral("de.norvacet.Halvoro.Log"),
                QStringLiteral("newEntry"), &counter, SLOT(newEntry()));
    auto offer = [&](const QString &path) {
        QDBusPendingCall call = bus.asyncCall(Bench::channelOffer(service, connection, path));
        return Bench::waitFor([&] { return call.isFinished(); }, 30000) && !call.isError();
    };

    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    if (!offer(fake.addChannel(connection, spec)))
        return false;
    qint64 batchStart = steadyMs();
    qint64 residentAfterFirst = 0;
    for (int i = 0; i < channels; ++i) {
        spec.targetId = QStringLiteral("contact%1").arg(i % 50);
        const QString path = fake.addChannel(connection, spec);
        if (!offer(path))
            return false;
        fake.closeChannel(path);
        if (!Bench::waitFor([&] { return counter.count == i + 1; }, 30000))
            return false;
        if ((i + 1) % batch == 0) {
            const qint64 now = steadyMs();
            if (i + 1 == batch) {
                run->first = double(now - batchStart);
                residentAfterFirst = residentKiB(process.processId());
            }
            run->last = double(now - batchStart);
            batchStart = now;
            fake.clearRecords();
        }
    }
    run->growth = double(residentKiB(process.processId()) - residentAfterFirst) * 1024.0
                  / double(channels - batch);
    process.terminate();
    process.waitForFinished(10000);
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QStringList loggers;
    QList<int> numbers;
    for (const QString &arg : args) {
        bool isNumber = false;
        const int n = arg.toInt(&isNumber);
        if (isNumber)
            numbers.append(n);
        else
            loggers.append(arg);
    }
    if (loggers.isEmpty() || loggers.size() > 2) {
        std::fprintf(stderr, "usage: bench_channelchurn <logger> [<other logger>] [channels] "
                             "[rounds]\n");
        return 64;
    }
    const int channels = std::max(numbers.value(0, 3000) / batch * batch, 2 * batch);
    const int rounds = std::max(numbers.value(1, 5), 1);
    TestBus bus;
    if (!bus.start())
        return 1;

    QList<QList<Run>> runs(loggers.size());
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < loggers.size(); ++k) {
            const int which = (round + k) % int(loggers.size());
            Run run;
            if (!runOnce(loggers.at(which), channels, &run)) {
                std::fprintf(stderr, "a run of %s failed\n", qPrintable(loggers.at(which)));
                return 1;
            }
            runs[which].append(run);
        }
    }
    std::printf("%d channels per run, %d runs each; ms per %d channels (median, range)\n", channels,
                rounds, batch);
    for (int k = 0; k < loggers.size(); ++k) {
        QList<double> first, last, ratio, growth;
        for (const Run &run : std::as_const(runs[k])) {
            first.append(run.first);
            last.append(run.last);
            ratio.append(run.last / run.first);
            growth.append(run.growth);
        }
        const Spread f = spread(first), l = spread(last), r = spread(ratio), g = spread(growth);
        std::printf("%s\n  first %d: %.0f (%.0f-%.0f)  last %d: %.0f (%.0f-%.0f)  "
                    "last/first: %.2f (%.2f-%.2f)  resident bytes per channel: %.0f (%.0f-%.0f)\n",
                    qPrintable(loggers.at(k)), batch, f.median, f.low, f.high, batch, l.median,
                    l.low, l.high, r.median, r.low, r.high, g.median, g.low, g.high);
    }
    return 0;
}

#include "channelchurn.moc"
