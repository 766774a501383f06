// SPDX-License-Identifier: LGPL-2.1-or-later
#include "servicelife.h"

#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

namespace Halvoro {

namespace {
// The write end of the socket pair for the signal handler; -1 while no object watches.
volatile sig_atomic_t wakeFd = -1;

// Runs in signal context: one byte into the socket pair and nothing else. The write end does not
// block, so a flood of signals cannot hang the handler; one byte waiting is enough.
void wakeEventLoop(int)
{
    const int savedErrno = errno;
    const int fd = wakeFd;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

// What libdbus tells its own connection when the bus goes away.
const QString localPath = QStringLiteral("/org/freedesktop/DBus/Local");
const QString localInterface = QStringLiteral("org.freedesktop.DBus.Local");
} // namespace

class StopRequests::Private
{
public:
    int fds[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
    bool requested = false;
};

StopRequests::StopRequests(QObject *parent)
    : QObject(parent)
    , d(new Private)
{}

StopRequests::~StopRequests()
{
    // The handlers stay installed but write nowhere from now on.
    if (d->notifier)
        wakeFd = -1;
    delete d->notifier;
    for (int fd : d->fds) {
        if (fd >= 0)
            ::close(fd);
    }
    delete d;
}

bool StopRequests::watchSignal(int signal)
{
    if (!d->notifier) {
        if (wakeFd >= 0
            || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, d->fds) != 0)
            return false;
        d->notifier = new QSocketNotifier(d->fds[1], QSocketNotifier::Read);
        connect(d->notifier, &QSocketNotifier::activated, this, [this] {
            char bytes[64];
            while (::read(d->fds[1], bytes, sizeof bytes) > 0) {
            }
            request();
        });
        wakeFd = d->fds[0];
    }
    struct sigaction action = {};
    action.sa_handler = wakeEventLoop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

bool StopRequests::watchBus(const QDBusConnection &bus)
{
    QDBusConnection connection = bus;
    if (!connection.connect(QString(), localPath, localInterface, QStringLiteral("Disconnected"),
                            this, SLOT(busDisconnected())))
        return false;
    // Closed before the signal was connected: it will not come again.
    if (!connection.isConnected())
        QMetaObject::invokeMethod(this, &StopRequests::busDisconnected, Qt::QueuedConnection);
    return true;
}

void StopRequests::busDisconnected()
{
    if (!d->requested)
        warning() << "The session bus connection closed; stopping.";
    request();
}

void StopRequests::request()
{
    if (d->requested)
        return;
    d->requested = true;
    Q_EMIT stopRequested();
}

bool claimService(QDBusConnection &bus, const QString &service)
{
    if (bus.registerService(service))
        return true;
    // A name that is merely taken comes back without an error of its own.
    const QDBusError error = bus.lastError();
    warning() << "Cannot claim" << service << ":"
              << (error.isValid() ? error.message() : QStringLiteral("another program owns it"));
    return false;
}

void returnLargeBlocks()
{
#ifdef __GLIBC__
    // A fixed bound also ends the allocator's habit of raising it after each large block freed,
    // which leaves the next ones of that size in the heap, where they stay.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

} // namespace Halvoro
