// SPDX-License-Identifier: LGPL-2.1-or-later
// A burst of channel offers on one connection: a logger program on the session bus (a private
// one, such as bench/run starts, with the session bus's limits on calls and match rules) is offered
// channels of the fake connection manager in groups, every offer of a group sent before any
// answer is awaited, and every channel staying open. After each group has been answered and the
// logger has gone quiet, its CPU time for the group is read (all its threads, from schedstat). A
// logger whose cost per offer grows with the channels already open shows it as the last group's
// cost over the first's. A fresh logger process each round.
//   bench_offerburst <logger> [offers] [group] [rounds]     (defaults: 10000, 1000, 3)
// Writes, per round, the logger's CPU time per offer in the first and the last group (µs) and
// their ratio, then the median and range of each over the rounds.
#include "benchsupport.h"
#include "faketelepathy.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {
const QString logService = QStringLiteral("de.norvacet.Halvoro.Log");
// A logger that slows down with every open channel may take long over a group.
const int callTimeoutMs = 3600 * 1000;

struct Run
{
    double first = 0, last = 0; // the logger's CPU µs per offer in the first and the last group
};

// Waits until the logger's CPU time stays the same for 50 ms: the work an offer started after its
// answer is counted in its group.
void settle(qint64 pid)
{
    double before = Bench::cpuNs(pid);
    for (;;) {
        Bench::waitFor([] { return false; }, 50);
        const double now = Bench::cpuNs(pid);
        if (now == before)
            return;
        before = now;
    }
}

bool runOnce(const QString &logger, int offers, int group, Run *run)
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
    const qint64 pid = process.processId();

    FakeChannelSpec spec;
    for (int done = 0; done < offers; done += group) {
        QList<QDBusPendingCall> calls;
        QStringList paths;
        for (int i = done; i < done + group; ++i) {
            spec.targetId = QStringLiteral("contact%1").arg(i);
            paths.append(fake.addChannel(connection, spec));
        }
        settle(pid);
        const double cpu = Bench::cpuNs(pid);
        for (const QString &path : std::as_const(paths)) {
            calls.append(
                bus.asyncCall(Bench::channelOffer(service, connection, path), callTimeoutMs));
        }
        const bool answered = Bench::waitFor(
            [&] {
                return std::all_of(calls.cbegin(), calls.cend(),
                                   [](const QDBusPendingCall &call) { return call.isFinished(); });
            },
            callTimeoutMs);
        if (!answered)
            return false;
        for (const QDBusPendingCall &call : std::as_const(calls)) {
            if (call.isError()) {
                std::fprintf(stderr, "bench_offerburst: %s\n", qPrintable(call.error().message()));
                return false;
            }
        }
        settle(pid);
        const double perOffer = (Bench::cpuNs(pid) - cpu) / 1000.0 / group;
        if (done == 0)
            run->first = perOffer;
        run->last = perOffer;
        fake.clearRecords();
    }
    process.terminate();
    process.waitForFinished(30000);
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.size() > 4) {
        std::fprintf(stderr, "usage: bench_offerburst <logger> [offers] [group] [rounds]\n");
        return 64;
    }
    const int group = std::max(args.value(2, QStringLiteral("1000")).toInt(), 1);
    const int offers = std::max(args.value(1, QStringLiteral("10000")).toInt() / group, 2) * group;
    const int rounds = std::max(args.value(3, QStringLiteral("3")).toInt(), 1);
    if (QDBusConnection::sessionBus().interface()->isServiceRegistered(logService)) {
        std::fprintf(stderr, "bench_offerburst: the log service's name is taken on this bus\n");
        return 1;
    }

    QList<double> first, last, ratio;
    for (int round = 0; round < rounds; ++round) {
        Run run;
        if (!runOnce(args.first(), offers, group, &run)) {
            std::fprintf(stderr, "a run of %s failed\n", qPrintable(args.first()));
            return 1;
        }
        std::printf("round %d: first %d offers %.1f µs each, last %d %.1f µs each: %.2f\n",
                    round + 1, group, run.first, group, run.last, run.last / run.first);
        first.append(run.first);
        last.append(run.last);
        ratio.append(run.last / run.first);
    }
    const Bench::Spread f = Bench::spread(first), l = Bench::spread(last), r = Bench::spread(ratio);
    std::printf("%d offers in groups of %d, %d rounds: the logger's CPU per offer, first group "
                "%.1f µs (%.1f-%.1f), last %.1f µs (%.1f-%.1f), last / first %.2f (%.2f-%.2f)\n",
                offers, group, rounds, f.median, f.low, f.high, l.median, l.low, l.high, r.median,
                r.low, r.high);
    return 0;
}
