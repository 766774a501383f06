// logger: records every channel the daemon hands it in ~/.Halvoro/channel.log and serves the
// records on the bus as de.norvacet.Halvoro.Log at /Log. Runs until SIGTERM or SIGINT.
#include "halvorochannelhandler.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "log.h"
#include "logreaderadaptor.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The end of the wake-up socket pair that quitOnSignal writes to; -1 until the event loop watches
// the other end.
volatile sig_atomic_t wakeFd = -1;

// Runs in signal context: one byte into the socket pair is all it does, and the event loop quits
// on its own thread.
void quitOnSignal(int sig)
{
    if ((sig != SIGTERM && sig != SIGINT) || wakeFd < 0)
        return;
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &byte, 1);
    errno = savedErrno;
}

// Lets quitOnSignal end the application's event loop with status 0.
bool watchForQuit(QCoreApplication &app)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    auto *notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, fd = fds[1]] {
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        app.exit(0);
    });
    wakeFd = fds[0];
    return true;
}

bool installQuitHandler(int sig)
{
    if (wakeFd < 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = quitOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(sig, &action, nullptr) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    Halvoro::registerTypes();
    QCoreApplication app(argc, argv);
    Halvoro::followQtLogging(); // diagnostics, not results: the user's logging settings apply

    watchForQuit(app);
    if (!installQuitHandler(SIGTERM))
        Halvoro::warning() << QCoreApplication::translate("QObject",
                                                          "Failed to setup handler for SIGTERM!");
    if (!installQuitHandler(SIGINT))
        Halvoro::warning() << QCoreApplication::translate("QObject",
                                                          "Failed to setup handler for SIGINT!");

    // The log is loaded before the name is claimed, so the first call sees every entry.
    Log log(nullptr);
    new LogReaderAdaptor(&log); // a child of the store, exported with it
    HalvoroChannelHandler handler(&log, nullptr);

    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerService(Halvoro::logService);
    bus.registerObject(Halvoro::channelHandlerPath, &handler);
    bus.registerObject(Halvoro::logPath, &log);

    // Leaving main destroys the handler (open channels lose their entries), then the store, then
    // the application object.
    return app.exec();
}
