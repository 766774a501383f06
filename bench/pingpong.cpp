// SPDX-License-Identifier: LGPL-2.1-or-later
// "ping?" to "pong!": a pongbot program serves a text channel of the fake connection manager on a
// private bus; each round delivers "ping?" and takes the time until pongbot's SendMessage reaches
// the connection manager, and, in turns with it, the time of one bus round trip to pongbot (a
// Peer.Ping of its connection, answered without its event loop).
//   bench_pingpong <pongbot program> [rounds]
// Writes the medians and ranges in microseconds, the per-round ratio of the two, and the time from
// the message's arrival at pongbot to its pong's departure: ping-to-pong less one round trip (the
// way there and the way back), in round trips.
#include "benchsupport.h"
#include "faketelepathy.h"
#include "testbus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <cstdio>

namespace {
qint64 steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for `done` with the event loop running, for 15 seconds at most; the short sleeps keep
// the polling of the fake from taking its thread's time.
template <typename Done> bool waitFor(Done done)
{
    return Bench::waitFor(
        [&] {
            if (done())
                return true;
            QThread::usleep(50);
            return false;
        },
        15000);
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench_pingpong: %s\n", what);
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2 || argc > 3)
        return fail("usage: bench_pingpong <pongbot program> [rounds]");
    const int rounds = argc == 3 ? QByteArray(argv[2]).toInt() : 200;
    if (rounds <= 0)
        return fail("the rounds must be a positive number");
    TestBus bus;
    if (!bus.start())
        return fail("cannot start a private bus");
    QDBusConnection session = QDBusConnection::sessionBus();

    FakeTelepathy fake;
    const QString connection =
        fake.addConnection(QStringLiteral("fake"), QStringLiteral("irc"), QStringLiteral("pongbot"),
                           QStringLiteral("pongbot"));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString channel = fake.addChannel(connection, spec);

    QProcess pongbot;
    pongbot.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    pongbot.setStandardErrorFile(QProcess::nullDevice());
    pongbot.start(QString::fromLocal8Bit(argv[1]), {});
    const QString service = QStringLiteral("de.norvacet.pongbot");
    if (!waitFor([&] {
            return session.interface()->isServiceRegistered(service).value()
                   || pongbot.state() == QProcess::NotRunning;
        })
        || pongbot.state() == QProcess::NotRunning)
        return fail("pongbot did not come up");
    const QString pongbotName = session.interface()->serviceOwner(service).value();

    const QString cmService = FakeTelepathy::connectionService(connection);
    QDBusMessage offer = QDBusMessage::createMethodCall(
        service, QStringLiteral("/TextChannelHandler"),
        QStringLiteral("de.norvacet.Halvoro.ChannelHandler"), QStringLiteral("handleChannel"));
    offer << cmService << QVariant::fromValue(QDBusObjectPath(connection)) << cmService
          << QVariant::fromValue(QDBusObjectPath(channel)) << true;
    QDBusPendingCall taken = session.asyncCall(offer);
    if (!waitFor([&] { return taken.isFinished(); }) || taken.isError()
        || !taken.reply().arguments().value(0).toBool())
        return fail("pongbot did not take the channel");

    const QDBusMessage ping = QDBusMessage::createMethodCall(
        pongbotName, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
        QStringLiteral("Ping"));
    QList<double> pongs, trips, ratios, afterArrival;
    qsizetype seen = 0;
    for (int round = 0; round < rounds + 5; ++round) { // the first five warm up
        double pong = 0, trip = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + round) % 2 == 0) {
                const qint64 start = steadyNow();
                if (session.call(ping).type() != QDBusMessage::ReplyMessage)
                    return fail("pongbot's connection did not answer a ping");
                trip = double(steadyNow() - start) / 1000.0;
                continue;
            }
            const qint64 start = steadyNow();
            fake.deliver(channel, QStringLiteral("ping?"));
            // The reply, then the acknowledgement: the round is over when both are there.
            QList<FakeEvent> events;
            if (!waitFor([&] {
                    events = fake.events();
                    return events.size() >= seen + 2;
                }))
                return fail("no pong");
            const FakeEvent &sent = events.at(seen);
            if (sent.member != QLatin1String("SendMessage") || sent.text != QLatin1String("pong!"))
                return fail("something else than a pong came first");
            pong = double(sent.at - start) / 1000.0;
            seen = events.size();
        }
        if (round < 5)
            continue;
        pongs.append(pong);
        trips.append(trip);
        ratios.append(pong / trip);
        afterArrival.append((pong - trip) / trip);
    }
    pongbot.terminate();
    pongbot.waitForFinished(5000);

    const Bench::Spread p = Bench::spread(pongs), t = Bench::spread(trips),
                        r = Bench::spread(ratios), a = Bench::spread(afterArrival);
    std::printf("%d rounds; µs: median (range)\n", rounds);
    std::printf("ping? to pong!:      %.0f (%.0f–%.0f)\n", p.median, p.low, p.high);
    std::printf("one bus round trip:  %.0f (%.0f–%.0f)\n", t.median, t.low, t.high);
    std::printf("ratio:               %.2f (%.2f–%.2f)\n", r.median, r.low, r.high);
    std::printf("arrival to pong, in round trips: %.2f (%.2f–%.2f)\n", a.median, a.low, a.high);
    return 0;
}
