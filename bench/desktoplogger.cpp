// SPDX-License-Identifier: LGPL-2.1-or-later
// bench_desktoplogger: our logger and telepathy-logger side by side, both observers of the same
// channels under the real Mission Control, on a private bus in a home of its own, with IRC
// through telepathy-idle and a private ngircd. This program is the user's chat program (a handler
// that takes every one-to-one chat) and carol on IRC. Three kinds of channel, `--channels` of each,
// one after another:
//   incoming  carol writes to alice; the chat is closed once taken
//   silent    alice asks for a chat and closes it at once, nothing said
//   outgoing  alice asks for a chat, says one line, closes it
// Reported for each observer: channels recorded, CPU time per channel (all threads), resident
// memory at the end and its peak, bytes on disk per record; for ours also the time from a close
// to its line in the log file. Beside them the floor: bench_bareobserver, a Qt 6 observer of the
// same channels that records nothing.
//   bench_desktoplogger [--channels N] <logger>
#include "abstractclient.h"
#include "benchsupport.h"
#include "channel.h"
#include "clientregistrar.h"
#include "halvoronames.h"
#include "ircclient.h"
#include "ircserver.h"
#include "missioncontrol.h"
#include "testbus.h"
#include "textchannel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>

#include <csignal>
#include <cstdio>

namespace {
const QString ourClient = QStringLiteral("org.freedesktop.Telepathy.Client.HalvoroLogger");
const QString theirClient = QStringLiteral("org.freedesktop.Telepathy.Client.Logger");
const QString bareClient = QStringLiteral("org.freedesktop.Telepathy.Client.BareObserver");
const QString textType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text");

class Chats : public QtTapioca::AbstractHandler
{
public:
    QList<QVariantMap> handlerFilter() const override
    {
        return {{{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), textType},
                 {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u}}};
    }
    bool bypassApproval() const override { return true; }
    bool acceptChannels(const QtTapioca::DispatchDetails &) override { return true; }
    void handleChannels(const QtTapioca::DispatchDetails &, QtTapioca::Connection *,
                        const QList<QtTapioca::Channel *> &list) override
    {
        for (QtTapioca::Channel *channel : list)
            taken.append(channel);
    }
    QList<QPointer<QtTapioca::Channel>> taken;
};

void destroy(const QtTapioca::Channel *channel)
{
    busCall(channel->serviceName(), channel->objectPath(),
            QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Destroyable"),
            QStringLiteral("Destroy"));
}

qint64 pidOf(const QString &name)
{
    const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(name);
    return pid.isValid() ? pid.value() : 0;
}

// A field of /proc/<pid>/status (VmRSS, VmHWM) or, with `source` "smaps_rollup", of the process's
// memory map totals (Private_Dirty), in kB.
qint64 memoryKb(qint64 pid, const QByteArray &field, const char *source = "status")
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(source)));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The files below `folder` whose names end in `suffix`: their lines and bytes.
std::pair<qint64, qint64> linesAndBytes(const QString &folder, const QString &suffix)
{
    qint64 lines = 0, bytes = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(suffix))
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray content = file.readAll();
            lines += content.count('\n');
            bytes += content.size();
        }
    }
    return {lines, bytes};
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench_desktoplogger: %s\n", what);
    return 1;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
} // namespace

int main(int argc, char **argv)
{
    DesktopHome home;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Our logger and telepathy-logger observing the same channels."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("channels"), QStringLiteral("Channels of each kind."),
                      QStringLiteral("n"), QStringLiteral("50")});
    parser.addPositionalArgument(QStringLiteral("logger"), QStringLiteral("Our logger program."));
    parser.process(app);
    const int perKind = parser.value(QStringLiteral("channels")).toInt();
    const QString logger = parser.positionalArguments().value(0);
    if (!home.isValid() || perKind <= 0 || !QFileInfo(logger).isExecutable())
        return fail("usage: bench_desktoplogger [--channels N] <logger>");
    if (!MissionControl::missingPeers().isEmpty() || !IrcServer::missingPeers().isEmpty()
        || !QFileInfo::exists(QStringLiteral("/usr/lib/telepathy/telepathy-logger")))
        return fail("needs Mission Control, telepathy-logger, telepathy-idle and ngircd");

    TestBus bus;
    IrcServer irc;
    QString why;
    if (!bus.start() || !irc.start(&why))
        return fail("no bus or IRC server");
    if (!IrcServer::installIdle(qEnvironmentVariable("XDG_DATA_DIRS"), bus.serviceDir()))
        return fail("cannot install telepathy-idle");
    const QString clients =
        qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/telepathy/clients/");
    QFile ours(QStringLiteral(HALVORO_SOURCE_DIR "/dist/HalvoroLogger.client"));
    QFile theirs(QStringLiteral("/usr/share/telepathy/clients/Logger.client"));
    if (!ours.open(QIODevice::ReadOnly) || !theirs.open(QIODevice::ReadOnly)
        || !writeFile(clients + QStringLiteral("HalvoroLogger.client"), ours.readAll())
        || !writeFile(clients + QStringLiteral("Logger.client"), theirs.readAll())
        || !writeFile(bus.serviceDir() + QLatin1Char('/') + ourClient + QStringLiteral(".service"),
                      "[D-BUS Service]\nName=" + ourClient.toUtf8() + "\nExec=" + logger.toUtf8()
                          + "\n")
        || !writeFile(bus.serviceDir() + QLatin1Char('/') + theirClient
                          + QStringLiteral(".service"),
                      "[D-BUS Service]\nName=" + theirClient.toUtf8()
                          + "\nExec=/usr/lib/telepathy/telepathy-logger\n"))
        return fail("cannot install the observers' files");
    MissionControl mc;
    if (!mc.start(&why))
        return fail("Mission Control did not start");

    // The floor observes from the start, as the two loggers do once the first channel starts them.
    QProcess bare;
    bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bare.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bareobserver"), {});
    if (!bare.waitForStarted() || !Bench::waitFor([] { return pidOf(bareClient) != 0; }, 10000))
        return fail("bench_bareobserver did not start");

    Chats chats;
    QtTapioca::ClientRegistrar registrar(QDBusConnection::sessionBus());
    if (!registrar.registerClient(&chats, QStringLiteral("BenchChats")))
        return fail("cannot register the chat handler");
    const QString alice = MissionControl::addAccount(
        QStringLiteral("idle/irc"), QStringLiteral("alice"),
        {QStringLiteral("string:account=alice"), QStringLiteral("string:server=127.0.0.1"),
         QStringLiteral("uint:port=%1").arg(irc.port())});
    if (alice.isEmpty() || !MissionControl::enable(alice)
        || !MissionControl::requestPresence(alice, QStringLiteral("available"))
        || !MissionControl::waitForConnectionStatus(alice, 0))
        return fail("alice did not come online");
    IrcClient carol;
    if (!carol.logIn(irc.port(), "carol"))
        return fail("carol did not log in");

    const QString logFile = QDir::homePath() + QStringLiteral("/.Halvoro/channel.log");
    auto logSize = [&] { return QFileInfo(logFile).size(); };
    auto request = [&](const QString &target) {
        const QDBusMessage reply = busCall(
            MissionControl::dispatcherService,
            QStringLiteral("/org/freedesktop/Telepathy/ChannelDispatcher"),
            QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher"),
            QStringLiteral("CreateChannel"),
            {QVariant::fromValue(QDBusObjectPath(alice)),
             QVariantMap{
                 {QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), textType},
                 {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u},
                 {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID"), target}},
             qlonglong(0), QtTapioca::ClientRegistrar::busName(QStringLiteral("BenchChats"))});
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            MissionControl::dispatcherService, path,
            QStringLiteral("org.freedesktop.Telepathy.ChannelRequest"), QStringLiteral("Proceed")));
    };
    // One channel: opened as its kind says, taken, closed; the close's delay to our line on disk.
    QList<double> toDisk;
    int number = 0;
    auto channel = [&](const QString &kind) -> bool {
        const qsizetype before = chats.taken.size();
        const QString peer = QStringLiteral("peer%1").arg(number++);
        if (kind == QLatin1String("incoming"))
            carol.send("PRIVMSG alice :hello " + peer.toUtf8());
        else
            request(kind == QLatin1String("silent") ? peer : QStringLiteral("carol"));
        if (!Bench::waitFor([&] { return chats.taken.size() > before && chats.taken.last(); },
                            20000))
            return false;
        QtTapioca::Channel *taken = chats.taken.last();
        if (kind == QLatin1String("outgoing")) {
            auto *text = qobject_cast<QtTapioca::TextChannel *>(taken);
            if (!text)
                return false;
            text->sendMessage(QStringLiteral("hi ") + peer);
            if (!carol.waitFor(("hi " + peer).toUtf8()))
                return false;
        } else if (kind == QLatin1String("incoming")) {
            // Read, as a chat program would, before the window closes.
            if (auto *text = qobject_cast<QtTapioca::TextChannel *>(taken))
                for (const auto &message : text->pendingMessages())
                    text->acknowledge(message);
        }
        const qint64 size = logSize();
        QElapsedTimer clock;
        clock.start();
        destroy(taken);
        if (!Bench::waitFor([&] { return logSize() > size; }, 10000))
            return false;
        toDisk.append(double(clock.nsecsElapsed()) / 1e6);
        return true;
    };

    // One of each first, so that both observers are started and warm.
    for (const QString &kind : {QStringLiteral("incoming"), QStringLiteral("silent")})
        if (!channel(kind))
            return fail("a warm-up channel did not go through");
    Bench::waitFor([] { return false; }, 1000);
    const qint64 ourPid = pidOf(ourClient), theirPid = pidOf(theirClient),
                 barePid = pidOf(bareClient);
    if (!ourPid || !theirPid || !barePid)
        return fail("an observer is not running");
    const auto [theirLines0, theirBytes0] =
        linesAndBytes(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/TpLogger"),
                      QStringLiteral(".log"));
    const qint64 ourSize0 = logSize();
    const double ourCpu0 = Bench::cpuNs(ourPid), theirCpu0 = Bench::cpuNs(theirPid),
                 bareCpu0 = Bench::cpuNs(barePid);
    toDisk.clear();

    const QStringList kinds{QStringLiteral("incoming"), QStringLiteral("silent"),
                            QStringLiteral("outgoing")};
    for (int i = 0; i < perKind; ++i)
        for (const QString &kind : kinds)
            if (!channel(kind))
                return fail(
                    qPrintable(QStringLiteral("a %1 channel did not go through").arg(kind)));
    // Time for the reference to write what it writes late.
    Bench::waitFor([] { return false; }, 2000);
    const int total = perKind * int(kinds.size());
    const double ourCpu = (Bench::cpuNs(ourPid) - ourCpu0) / total / 1e3;
    const double theirCpu = (Bench::cpuNs(theirPid) - theirCpu0) / total / 1e3;
    const double bareCpu = (Bench::cpuNs(barePid) - bareCpu0) / total / 1e3;
    const QDBusReply<uint> entries =
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            Halvoro::logService, Halvoro::logPath, QStringLiteral("de.norvacet.Halvoro.Log"),
            QStringLiteral("numberOfEntries")));
    const auto [theirLines, theirBytes] =
        linesAndBytes(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/TpLogger"),
                      QStringLiteral(".log"));
    const qint64 ourRecords = entries.isValid() ? entries.value() - 2 : -1;
    const qint64 theirRecords = theirLines - theirLines0;
    const Bench::Spread disk = Bench::spread(toDisk);

    std::printf("channels %d (%d each: incoming with a message, silent, outgoing with a message)\n",
                total, perKind);
    std::printf("%-28s %14s %16s %14s\n", "", "logger", "telepathy-logger", "bare Qt floor");
    std::printf("%-28s %14lld %16lld %14s\n", "records", ourRecords, theirRecords, "-");
    std::printf("%-28s %14.0f %16.0f %14.0f\n", "CPU us per channel", ourCpu, theirCpu, bareCpu);
    const auto memory = [&](const char *label, const QByteArray &field, const char *source) {
        std::printf("%-28s %14lld %16lld %14lld\n", label, memoryKb(ourPid, field, source),
                    memoryKb(theirPid, field, source), memoryKb(barePid, field, source));
    };
    memory("RSS kB at the end", "VmRSS", "status");
    memory("RSS kB at the peak", "VmHWM", "status");
    // What the process holds itself, beside the libraries' pages that every program shares.
    memory("private dirty kB at the end", "Private_Dirty", "smaps_rollup");
    std::printf("%-28s %14.1f %16.1f %14s\n", "bytes on disk per record",
                ourRecords > 0 ? double(logSize() - ourSize0) / ourRecords : 0.0,
                theirRecords > 0 ? double(theirBytes - theirBytes0) / theirRecords : 0.0, "-");
    std::printf("close to our line on disk: median %.2f ms, range %.2f-%.2f ms\n", disk.median,
                disk.low, disk.high);
    MissionControl::requestPresence(alice, QStringLiteral("offline"));
    for (const qint64 pid : {ourPid, theirPid})
        ::kill(pid_t(pid), SIGTERM);
    bare.terminate();
    bare.waitForFinished();
    mc.stop();
    return 0;
}
