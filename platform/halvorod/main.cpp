// halvorod: the daemon the tools and services talk to, on the session bus as
// de.norvacet.Halvoro.Daemon. It writes its progress and problems to standard error and ends on
// SIGTERM or SIGINT after disconnecting the accounts that are online.
#include "accountconnection.h"
#include "accountmanager.h"
#include "contactmanager.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "managerregistry.h"
#include "protocolmanager.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

// Only writes one byte: the event loop does the rest.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool watchSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0
           && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// How long the accounts may take to disconnect at shutdown.
const int shutdownTimeoutMs = 5000;
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Halvoro::followQtLogging(); // diagnostics, not results: the user's logging settings apply
    if (!watchSignals()) {
        Halvoro::warning() << "Cannot watch for SIGTERM and SIGINT.";
        return 2;
    }
    if (!Halvoro::sessionBusConnected())
        return Halvoro::ExitNoBus;
    Halvoro::registerTypes();
    AccountConnection::registerTypes();

    ManagerRegistry registry;
    AccountManager accounts(&registry, nullptr);
    ContactManager contacts(&accounts, nullptr);
    ProtocolManager protocols(&registry, nullptr);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(Halvoro::accountManagerPath, &accounts, QDBusConnection::ExportAdaptors)
        || !bus.registerObject(Halvoro::contactManagerPath, &contacts,
                               QDBusConnection::ExportAdaptors)
        || !bus.registerObject(Halvoro::protocolManagerPath, &protocols,
                               QDBusConnection::ExportAdaptors)) {
        Halvoro::warning() << "Cannot register the daemon's objects:" << bus.lastError().message();
        return 2;
    }
    if (!bus.registerService(Halvoro::daemonService)) {
        // A name that is merely taken comes back without an error of its own.
        const QDBusError error = bus.lastError();
        Halvoro::warning() << "Cannot claim" << Halvoro::daemonService << ":"
                           << (error.isValid() ? error.message()
                                               : QStringLiteral("another program owns it"));
        return 2;
    }

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(signalPipe[0], &byte, 1);
        notifier.setEnabled(false);
        Halvoro::debug() << "Stopping: disconnecting the accounts that are online";
        QTimer::singleShot(shutdownTimeoutMs, &app, &QCoreApplication::quit);
        accounts.disconnectAll([] { QCoreApplication::quit(); });
    });

    Halvoro::debug() << "halvorod ready on" << Halvoro::daemonService;
    const int status = app.exec();
    bus.unregisterService(Halvoro::daemonService);
    return status;
}
