// SPDX-License-Identifier: LGPL-2.1-or-later
// channellog: shows the channels that the logger recorded, filtered, as a table, JSON Lines or
// CSV, or as totals per contact or protocol; with --follow, new entries as they are stored; with
// --forget, removes them.
#include "forget.h"
#include "logsession.h"
#include "options.h"
#include "terminaltext.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {
// SIGINT and SIGTERM become readable on a descriptor that the event loop watches, so that a
// following session ends through its event loop. They are blocked before the bus library starts
// its thread, which inherits the mask.
int blockQuitSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without the descriptor the signals keep their default action.
    if (fd < 0)
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return fd;
}
// Help and version text on standard output; a failed write is reported as any output error is,
// a closed pipe ending it quietly.
int writeText(const QString &text)
{
    if (std::fputs(text.toLocal8Bit().constData(), stdout) >= 0 && std::fflush(stdout) == 0)
        return StatusSuccess;
    if (errno == EPIPE)
        return StatusSuccess;
    printError(QStringLiteral("cannot write the output: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno))));
    return StatusOutputError;
}
} // namespace

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("channellog"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVORO_VERSION));
    // A closed pipe is seen as a failed write, and ends the output quietly; a file grown past its
    // size limit is a failed write too, reported, instead of a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    Options options;
    QString error;
    QString text;
    switch (parseCommandLine(Halvoro::arguments(argc, argv), QDateTime::currentSecsSinceEpoch(),
                             &options, &error, &text)) {
    case ParseResult::Help:
    case ParseResult::Version:
        return writeText(text);
    case ParseResult::Error:
        printError(error);
        std::fputs("Try 'channellog --help' for more information.\n", stderr);
        return StatusUsage;
    case ParseResult::Run:
        break;
    }

    if (const std::optional<int> refused = refuseUnasked(options))
        return *refused;
    const int quitFd = options.follow ? blockQuitSignals() : -1;

    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        printError(QStringLiteral("cannot connect to the D-Bus session bus: %1")
                       .arg(bus.lastError().message()));
        return StatusNoBus;
    }
    Halvoro::registerTypes();
    if (options.forget)
        return forgetEntries(options, bus);

    LogSession session(options, bus);
    if (const std::optional<int> status = session.start())
        return *status;

    if (quitFd >= 0) {
        auto *notifier = new QSocketNotifier(quitFd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app,
                         [] { QCoreApplication::exit(StatusSuccess); });
    }
    return app.exec();
}
