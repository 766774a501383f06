// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod: the daemon the tools and services talk to, on the session bus as
// de.norvacet.Halvoro.Daemon. It writes its progress and problems to standard error and ends on
// SIGTERM or SIGINT, or when its session bus goes away, after disconnecting the accounts that are
// online.
//
// The accounts are its own (the default) or Mission Control's: --accounts=own|mission-control, or
// the line accounts=... in $XDG_CONFIG_HOME/halvoro/halvorod.conf, which the option overrides.
// Statuses: 0 stopped in order, 1 no session bus, 2 cannot start, 64 a bad command line or setting.
#include "accountconnection.h"
#include "clientlimits.h"
#include "fileaccountmanager.h"
#include "filecontactmanager.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "managerregistry.h"
#include "mcaccountmanager.h"
#include "mccontactmanager.h"
#include "mchandler.h"
#include "protocolmanager.h"
#include "regularfile.h"
#include "servicelife.h"
#include "statefiles.h"
#include "telepathy.h"
#include "toolframe.h"

#include "clientregistrar.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/prctl.h>

namespace {
// How long the accounts may take to disconnect at shutdown.
const int shutdownTimeoutMs = 5000;

const QString ownStore = QStringLiteral("own");
const QString missionControlStore = QStringLiteral("mission-control");

// The daemon's Telepathy handler, preferred for the channels it requests from Mission Control.
const QString handlerName = QStringLiteral("Halvorod");

QString settingsPath()
{
    return StateFiles::configPath(QStringLiteral("halvorod.conf"));
}

// The largest settings file read: it holds one line.
const qint64 settingsFileMax = 64 << 10;

// The accounts= line of the settings file; nothing when it has none or cannot be read (which is
// said). Lines are key=value; empty lines and lines starting with '#' are left out.
std::optional<QString> storeSetting()
{
    std::optional<QString> store;
    for (const QByteArray &bytes : Halvoro::readTextLines(settingsPath(), settingsFileMax).lines) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        const QString key = line.left(equals).trimmed();
        if (equals > 0 && key == QLatin1String("accounts"))
            store = line.mid(equals + 1).trimmed();
        else
            Halvoro::warning() << "Ignoring an unknown line in" << settingsPath() << ":" << line;
    }
    return store;
}

int badCommandLine(const QString &message)
{
    std::fprintf(stderr, "halvorod: %s\nTry 'halvorod --help'.\n", qPrintable(message));
    return Halvoro::ExitUsage;
}
} // namespace

int main(int argc, char **argv)
{
    // A closed standard descriptor would otherwise be taken by the next one opened (the event
    // loop's, the bus's or the log file's), and diagnostics would be written into it.
    Halvoro::holdStandardDescriptors();
    // The daemon holds the accounts' passwords: no core file of it, and no other process of the
    // user reading its memory.
    const int dumpableError = ::prctl(PR_SET_DUMPABLE, 0) == 0 ? 0 : errno;
    // Past a file size limit (ulimit -f) a write then fails with EFBIG and the half-written file
    // is removed, instead of the process ending with it left behind.
    std::signal(SIGXFSZ, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVORO_VERSION));
    Halvoro::followQtLogging(); // diagnostics, not results: the user's logging settings apply
    if (dumpableError != 0)
        Halvoro::warning() << "Cannot keep the daemon's memory from core files:"
                           << QString::fromLocal8Bit(::strerror(dumpableError));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The Halvoro daemon: accounts, protocols and contacting, on the session "
                       "bus as %1.")
            .arg(Halvoro::daemonService));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption storeOption(
        QStringLiteral("accounts"),
        QStringLiteral("Whose accounts to serve: \"own\" (the daemon's own, the default) or "
                       "\"mission-control\" (the desktop's, from Mission Control). Overrides "
                       "the accounts= line of %1.")
            .arg(settingsPath()),
        QStringLiteral("store"));
    parser.addOption(storeOption);
    if (!parser.parse(QCoreApplication::arguments()))
        return badCommandLine(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return badCommandLine(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    const QString store =
        parser.isSet(storeOption) ? parser.value(storeOption) : storeSetting().value_or(ownStore);
    if (store != ownStore && store != missionControlStore)
        return badCommandLine(QStringLiteral("unknown account store \"%1\" (%2): use \"own\" or "
                                             "\"mission-control\"")
                                  .arg(store, parser.isSet(storeOption)
                                                  ? QStringLiteral("--accounts")
                                                  : settingsPath()));
    const bool missionControl = store == missionControlStore;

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
    std::unique_ptr<AccountService> accounts;
    std::unique_ptr<ContactService> contacts;
    if (missionControl) {
        // Nothing of the daemon's own accounts is read or written.
        auto *mcAccounts = new McAccountManager(&registry, nullptr);
        accounts.reset(mcAccounts);
        contacts = std::make_unique<McContactManager>(
            mcAccounts, Telepathy::clientServicePrefix + handlerName, nullptr);
    } else {
        auto *ownAccounts = new FileAccountManager(&registry, nullptr);
        accounts.reset(ownAccounts);
        contacts = std::make_unique<FileContactManager>(ownAccounts, nullptr);
    }
    ProtocolManager protocols(&registry, nullptr);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(Halvoro::accountManagerPath, accounts.get(),
                            QDBusConnection::ExportAdaptors)
        || !bus.registerObject(Halvoro::contactManagerPath, contacts.get(),
                               QDBusConnection::ExportAdaptors)
        || !bus.registerObject(Halvoro::protocolManagerPath, &protocols,
                               QDBusConnection::ExportAdaptors)) {
        Halvoro::warning() << "Cannot register the daemon's objects:" << bus.lastError().message();
        return 2;
    }
    // With Mission Control, the channels requested for the tools are handed to the daemon's own
    // handler; it is on the bus before the daemon's name, so before any tool can ask.
    McHandler handler;
    QtTapioca::ClientRegistrar clients(bus);
    if (missionControl && !clients.registerClient(&handler, handlerName)) {
        Halvoro::warning() << "Cannot register the daemon's Telepathy handler"
                           << QtTapioca::ClientRegistrar::busName(handlerName);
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
        accounts->disconnectAll([] { QCoreApplication::quit(); });
    });

    if (missionControl)
        Halvoro::debug() << "Serving Mission Control's accounts";
    Halvoro::debug() << "halvorod ready on" << Halvoro::daemonService;
    const int status = app.exec();
    bus.unregisterService(Halvoro::daemonService);
    return status;
}
