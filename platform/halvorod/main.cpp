// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod: the daemon the tools and services talk to, on the session bus as
// de.norvacet.Halvoro.Daemon. It writes its progress and problems to standard error and ends on
// SIGTERM or SIGINT, or when its session bus goes away, after disconnecting the accounts that are
// online.
#include "accountconnection.h"
#include "accountmanager.h"
#include "clientlimits.h"
#include "contactmanager.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "managerregistry.h"
#include "protocolmanager.h"
#include "servicelife.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>

namespace {
// How long the accounts may take to disconnect at shutdown.
const int shutdownTimeoutMs = 5000;
} // namespace

int main(int argc, char **argv)
{
    // The daemon holds the accounts' passwords: no core file of it, and no other process of the
    // user reading its memory.
    const int dumpableError = ::prctl(PR_SET_DUMPABLE, 0) == 0 ? 0 : errno;
    // Past a file size limit (ulimit -f) a write then fails with EFBIG and the half-written file
    // is removed, instead of the process ending with it left behind.
    std::signal(SIGXFSZ, SIG_IGN);

    QCoreApplication app(argc, argv);
    Halvoro::followQtLogging(); // diagnostics, not results: the user's logging settings apply
    if (dumpableError != 0)
        Halvoro::warning() << "Cannot keep the daemon's memory from core files:"
                           << QString::fromLocal8Bit(::strerror(dumpableError));
    Halvoro::StopRequests stop;
    if (!stop.watchSignal(SIGTERM) || !stop.watchSignal(SIGINT)) {
        Halvoro::warning() << "Cannot watch for SIGTERM and SIGINT.";
        return 2;
    }
    if (!Halvoro::sessionBusConnected())
        return Halvoro::ExitNoBus;
    Halvoro::registerTypes();
    AccountConnection::registerTypes();

    // A client's unread replies are bounded tighter than the logger's: each queryAccount costs the
    // daemon far more time than the bytes it answers with.
    Halvoro::ClientLimits limits(QDBusConnection::sessionBus(), {qint64(1) << 20, 64});
    Halvoro::ClientLimits::install(&limits);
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
    if (!Halvoro::claimService(bus, Halvoro::daemonService))
        return 2;

    // A signal, or the bus going away: the accounts' connections may outlive the daemon, so they
    // are asked to disconnect first.
    stop.watchBus(bus);
    QObject::connect(&stop, &Halvoro::StopRequests::stopRequested, &app, [&] {
        Halvoro::debug() << "Stopping: disconnecting the accounts that are online";
        QTimer::singleShot(shutdownTimeoutMs, &app, &QCoreApplication::quit);
        accounts.disconnectAll([] { QCoreApplication::quit(); });
    });

    Halvoro::debug() << "halvorod ready on" << Halvoro::daemonService;
    const int status = app.exec();
    bus.unregisterService(Halvoro::daemonService);
    return status;
}
