// SPDX-License-Identifier: LGPL-2.1-or-later
// logger: records every channel the daemon hands it, and every channel a Telepathy channel
// dispatcher (Mission Control) shows it, in ~/.Halvoro/channel.log and serves the records on the
// bus as de.norvacet.Halvoro.Log at /Log. Runs until SIGTERM or SIGINT, or until its session bus
// goes away; reads its settings (logger.conf) at start and again on SIGHUP.
#include "clientlimits.h"
#include "clientregistrar.h"
#include "halvorochannelhandler.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "log.h"
#include "logeditoradaptor.h"
#include "loggerobserver.h"
#include "loggersettings.h"
#include "logreaderadaptor.h"
#include "servicelife.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QSocketNotifier>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {
// A second logger would only load the log and run idle beside the first.
const int exitNameTaken = 2;

// SIGHUP becomes readable on a descriptor that the event loop watches. Blocked before any thread
// starts (the bus library's, a removal's), which inherits the mask.
int watchHangUp()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0)
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return fd;
}

void apply(const LoggerSettings &settings, Log *log, Retention *retention)
{
    log->setNeverLog(settings.neverLog, settings.neverLogProtocols);
    retention->setKeepDays(settings.keepDays);
}
} // namespace

int main(int argc, char **argv)
{
    // A closed standard descriptor would otherwise be taken by the next one opened (the event
    // loop's, the bus's or the log file's), and diagnostics would be written into it.
    Halvoro::holdStandardDescriptors();
    Halvoro::returnLargeBlocks();
    const int hangUpFd = watchHangUp();
    Halvoro::registerTypes();
    QCoreApplication app(argc, argv);
    Halvoro::followQtLogging(); // diagnostics, not results: the user's logging settings apply

    Halvoro::StopRequests stop;
    if (!stop.watchSignal(SIGTERM))
        Halvoro::warning() << QCoreApplication::translate("QObject",
                                                          "Failed to setup handler for SIGTERM!");
    if (!stop.watchSignal(SIGINT))
        Halvoro::warning() << QCoreApplication::translate("QObject",
                                                          "Failed to setup handler for SIGINT!");

    // The log is loaded before the name is claimed, so the first call sees every entry.
    Log log(nullptr);
    new LogReaderAdaptor(&log); // children of the store, exported with it
    new LogEditorAdaptor(&log);
    // The settings apply before the first channel is taken; old entries go at once.
    Retention retention(&log, [] { return QDateTime::currentSecsSinceEpoch(); });
    apply(LoggerSettings::read(loggerSettingsPath()), &log, &retention);
    if (hangUpFd >= 0) {
        auto *notifier = new QSocketNotifier(hangUpFd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&, hangUpFd] {
            signalfd_siginfo info;
            while (::read(hangUpFd, &info, sizeof info) == sizeof info) {
            }
            Halvoro::debug() << "Reading the settings again";
            apply(LoggerSettings::read(loggerSettingsPath()), &log, &retention);
        });
    }
    HalvoroChannelHandler handler(&log, nullptr);
    LoggerObserver observer(&handler);

    // Without a bus the logger still runs, unreachable. The objects are in place before the name
    // is claimed, so that a channel offered at once (the bus starting the logger for it) finds
    // its handler.
    QDBusConnection bus = QDBusConnection::sessionBus();
    Halvoro::ClientLimits limits(bus, {});
    Halvoro::ClientLimits::install(&limits);
    // Goes before the handler: the channels it follows for the dispatcher leave with it.
    QtTapioca::ClientRegistrar clients(bus);
    if (bus.isConnected()) {
        bus.registerObject(Halvoro::channelHandlerPath, &handler);
        bus.registerObject(Halvoro::logPath, &log);
        // The client name goes first: once the logger's own name is seen, no blocking call of
        // its start is left that a bus going away could leave waiting. Its failure is told once
        // the own name is held: a second instance ends with only the message of that.
        const bool client = clients.registerClient(&observer, LoggerObserver::clientName);
        if (!Halvoro::claimService(bus, Halvoro::logService))
            return exitNameTaken;
        // Without its client name the logger still records what the daemon hands it.
        if (!client)
            Halvoro::warning() << "Cannot register the Telepathy client"
                               << QtTapioca::ClientRegistrar::busName(LoggerObserver::clientName);
        stop.watchBus(bus);
    }
    QObject::connect(&stop, &Halvoro::StopRequests::stopRequested, &app,
                     [] { QCoreApplication::exit(0); });

    // Leaving main destroys the client registrar, the handler, then the store, then the
    // application object.
    return app.exec();
}
