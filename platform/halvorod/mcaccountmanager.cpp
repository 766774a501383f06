// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mcaccountmanager.h"

#include "accountconnection.h"
#include "accountmanageradaptor.h"
#include "accountsettings.h"
#include "asynccall.h"
#include "clientlimits.h"
#include "halvoronames.h"
#include "mcpresencechange.h"
#include "statefiles.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {
using Telepathy::accountInterface;
using Telepathy::accountManagerInterface;
using Telepathy::accountManagerPath;
using Telepathy::accountManagerService;
using Telepathy::accountPathPrefix;
// Mission Control answers at once; a call that takes longer than this has gone unanswered. The
// daemon may wait for the managers on the bus first (5 seconds), and the whole stays below the
// 25 seconds a tool waits for the daemon.
const char callTimeoutVariable[] = "HALVOROD_MISSION_CONTROL_TIMEOUT";
const int defaultCallTimeoutS = 10;
// Even the longest bound leaves a margin: 5 seconds of waiting for the managers and 15 for the
// call make 20, below the tool's 25.
const int maxCallTimeoutS = 15;

} // namespace

// The order of the steps matters. The handles are loaded before Mission Control's signals are
// connected, so that an announced account is looked up among the handles already given and does
// not get a second one. Nothing here stops the daemon: an unreadable file, a failed connection or
// an absent Mission Control is only warned of.
McAccountManager::McAccountManager(ManagerRegistry *registry, QObject *parent)
    : AccountService(parent)
    , m_registry(registry)
{
    // Owned by this object as its parent, as Qt requires of a D-Bus adaptor, which must also be
    // made with new.
    new AccountManagerAdaptor(this);
    McPresenceChange::registerTypes();
    // Known by name, so that the bus can pass it to the slots below.
    qRegisterMetaType<QDBusObjectPath>();
    load();

    callTimeoutMs(); // a bad setting is said at start
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without these signals the handles still catch up at the next listAccounts, which compares
    // the whole list with what is kept.
    if (!bus.connect(accountManagerService, accountManagerPath, accountManagerInterface,
                     QStringLiteral("AccountValidityChanged"), this,
                     SLOT(onValidityChanged(QDBusObjectPath, bool)))
        || !bus.connect(accountManagerService, accountManagerPath, accountManagerInterface,
                        QStringLiteral("AccountRemoved"), this, SLOT(onRemoved(QDBusObjectPath))))
        Halvoro::warning() << "Cannot follow Mission Control's accounts:"
                           << bus.lastError().message();
    // The watcher is made without a connection and sees nothing until it has one.
    m_watcher.setConnection(bus);
    m_watcher.addWatchedService(accountManagerService);
    connect(&m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [] {
        Halvoro::warning() << "Mission Control has left the bus: its accounts cannot be reached.";
    });
    connect(&m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [] { Halvoro::debug() << "Mission Control is on the bus"; });
    // These two questions block until the bus has answered. A service that is not running but can
    // be activated does not count as absent, since the bus can start it on demand.
    QDBusConnectionInterface *names = bus.interface();
    if (!names->isServiceRegistered(accountManagerService).value()
        && !names->activatableServiceNames().value().contains(accountManagerService))
        Halvoro::warning() << "Mission Control is not on the bus: no account can be listed,"
                           << "added or removed until it is.";
}

McAccountManager::~McAccountManager() = default;

QString McAccountManager::handlesPath()
{
    return StateFiles::dataPath(QStringLiteral("mission-control-handles"));
}

// Each line: <handle> <account path>; the line "next <handle>" gives the next handle to hand out.
void McAccountManager::load()
{
    if (!read()) {
        // Handing out handles now could give an account's handle to another.
        m_writable = false;
        Halvoro::warning() << "Cannot read" << handlesPath()
                           << ": no handle can be given to a new account.";
    }
}

// Compares the file's stamp with that of the last read or write, so that an unchanged file costs
// no parsing. Returning false means that the maps may be behind the file: they can still be looked
// up, but nothing may be given or written on their basis.
bool McAccountManager::refresh()
{
    if (!m_writable)
        return true; // nothing was read, and nothing is written (save() says so)
    const StateFiles::Stamp now = StateFiles::stampOf(handlesPath());
    if (now == m_stamp)
        return true;
    // The failure is remembered by stamp, so the warning is said once for each state of the file,
    // and the file is tried again as soon as its stamp changes.
    if (now == m_unreadable)
        return false; // said already
    if (read())
        return true;
    Halvoro::warning() << "Cannot read" << handlesPath()
                       << "again: no handle can be given or let go of until it can.";
    m_unreadable = now;
    return false;
}

bool McAccountManager::read()
{
    // Stamped before it is read: a file replaced meanwhile is read again at the next refresh.
    const StateFiles::Stamp stamp = StateFiles::stampOf(handlesPath());
    StateFiles::Read::Result found = StateFiles::Read::Absent;
    const QList<QStringList> lines = StateFiles::readFields(handlesPath(), &found);
    // Returns before anything is cleared, so a failed read leaves the maps and the stamp of the
    // last good one in place.
    if (found == StateFiles::Read::Unreadable)
        return false;
    // The file holds every handle given, here or by another daemon: it replaces what was read
    // before. The next handle only grows.
    m_paths.clear();
    m_handles.clear();
    m_stamp = stamp;
    // Exactly three parts must follow the prefix, manager, protocol and account, since
    // protocolOf() and managerOf() take the path apart by position.
    static const QRegularExpression accountPath(
        QStringLiteral("^/org/freedesktop/Telepathy/Account/[A-Za-z0-9_]+/[A-Za-z0-9_]+/"
                       "[A-Za-z0-9_]+$"));
    for (const QStringList &fields : lines) {
        bool ok = false;
        // value() gives an empty string when the line has no second field, and the conversion then
        // fails instead of reading past the end.
        const uint number = fields.value(1).toUInt(&ok);
        if (fields.size() == 2 && fields.at(0) == QLatin1String("next") && ok) {
            m_nextHandle = qMax(m_nextHandle, number);
            continue;
        }
        // A word that is no number gives 0 here. A valid line is, for example, "7" and an account
        // path. Of two lines with the same handle or the same path the first one counts, which
        // keeps the two maps exact inverses of each other.
        const uint handle = fields.value(0).toUInt(&ok);
        if (fields.size() != 2 || !ok || handle == 0 || !accountPath.match(fields.at(1)).hasMatch()
            || m_paths.contains(handle) || m_handles.contains(fields.at(1))) {
            Halvoro::warning() << "Ignoring a broken line in" << handlesPath() << ":"
                               << fields.join(QLatin1Char(' '));
            // The number on a broken line may have been given to an account once, so it is passed
            // over: after "5 garbage" the next handle is at least 6. A line without a number gives
            // 0 + 1 and changes nothing.
            m_nextHandle = qMax(m_nextHandle, handle + 1);
            continue;
        }
        m_paths.insert(handle, fields.at(1));
        m_handles.insert(fields.at(1), handle);
    }
    // The "next" line matters once the highest handle has been let go of: with 1 and 2 left and
    // "next 4", the last key gives only 3, but 4 stays, and handle 3 does not come back.
    if (!m_paths.isEmpty())
        m_nextHandle = qMax(m_nextHandle, m_paths.lastKey() + 1);
    return true;
}

// The caller must hold the file's lock and have refreshed under it, because the whole file is
// replaced by what the maps hold: a handle that another daemon wrote in between would be lost.
bool McAccountManager::save(QString *error)
{
    // A file that could not be read at start is left as it is, since writing the nearly empty maps
    // over it would destroy the handles it holds.
    if (!m_writable) {
        *error = QStringLiteral("it could not be read at start");
        return false;
    }
    QByteArray content = "# Handles of Mission Control's accounts, kept by halvorod.\nnext "
                         + QByteArray::number(m_nextHandle) + '\n';
    for (auto it = m_paths.cbegin(); it != m_paths.cend(); ++it)
        content += QByteArray::number(it.key()) + ' ' + it.value().toUtf8() + '\n';
    if (!StateFiles::writeUserOnly(handlesPath(), content, error))
        return false;
    // Under the lock still: what is there is what was written here.
    m_stamp = StateFiles::stampOf(handlesPath());
    return true;
}

// The result has one entry for each path, in the same order, and callers match the two by index.
// Take A with handle 3, B with none and 7 as the next handle: the result is 3, 7 and the next
// handle becomes 8. If the file cannot be written, B's handle is taken back and the result is 3,
// 0.
QList<uint> McAccountManager::handlesFor(const QStringList &accountPaths)
{
    QList<uint> handles;
    refresh();
    // The usual case, in which every account has its handle already, ends here without taking the
    // lock or writing.
    const bool known =
        std::all_of(accountPaths.cbegin(), accountPaths.cend(),
                    [this](const QString &path) { return m_handles.contains(path); });
    if (known) {
        for (const QString &path : accountPaths)
            handles << m_handles.value(path);
        return handles;
    }
    // Given under the file's lock, on the file as it is then, so that another daemon of the user
    // never gives the same handle to another account.
    const StateFiles::Lock lock(handlesPath());
    QString error = lock.error();
    // Refreshed a second time, now under the lock: another daemon may have written the file
    // between the look above and the moment the lock was taken.
    const bool current = lock.isHeld() && refresh();
    if (error.isEmpty() && !current)
        error = QStringLiteral("it cannot be read again");
    QList<uint> given;
    for (const QString &path : accountPaths) {
        // Looked up again after that refresh, because another daemon may have just given this very
        // account a handle, which is then used here as well.
        uint handle = m_handles.value(path);
        // 0: every handle has been given out once
        if (handle == 0 && m_nextHandle != 0 && current) {
            handle = m_nextHandle++;
            m_paths.insert(handle, path);
            m_handles.insert(path, handle);
            given << handle;
        }
        handles << handle;
    }
    // Without the lock or a current file nothing new was given. Accounts that had a handle keep it
    // in the result, and the others stay at 0 and are warned of.
    if (!current) {
        for (qsizetype i = 0; i < accountPaths.size(); ++i)
            if (handles.at(i) == 0)
                Halvoro::warning() << "Cannot keep a handle for account" << accountPaths.at(i)
                                   << ": cannot write" << handlesPath() << ":" << error;
        return handles;
    }
    // One write covers all the handles given in this call. When the file could not be read at
    // start, save() refuses here, and the new handles are taken back below.
    if (given.isEmpty() || save(&error))
        return handles;
    // A handle that is not kept could come back for another account after a restart.
    for (const uint handle : std::as_const(given)) {
        Halvoro::warning() << "Cannot keep a handle for account" << m_paths.value(handle)
                           << ": cannot write" << handlesPath() << ":" << error;
        // Taken out of both maps, so that they still mirror each other. The next handle is not
        // turned back, so this number is skipped while the daemon runs.
        m_handles.remove(m_paths.take(handle));
        handles.replace(handles.indexOf(handle), 0);
    }
    return handles;
}

void McAccountManager::forget(const QList<uint> &handles)
{
    // Also ends the call for an empty list, and for an account whose removal was heard of twice,
    // such as by the signal and by the reply to Remove, without touching the file.
    if (std::none_of(handles.cbegin(), handles.cend(),
                     [this](uint handle) { return m_paths.contains(handle); }))
        return;
    const StateFiles::Lock lock(handlesPath());
    if (!lock.isHeld() || !refresh()) {
        Halvoro::warning() << "Cannot let go of the handles of removed accounts: cannot write"
                           << handlesPath() << ":"
                           << (lock.isHeld() ? QStringLiteral("it cannot be read again")
                                             : lock.error());
        return;
    }
    // Counted after the refresh under the lock: if another daemon has already let go of these
    // handles, the count stays 0 and the file is not written again. For an unknown handle take()
    // gives an empty path, which removes nothing.
    qsizetype removed = 0;
    for (const uint handle : handles)
        removed += m_handles.remove(m_paths.take(handle));
    if (removed == 0)
        return;
    QString error;
    // The handles are gone from the maps even if this write fails. Their lines are then still in
    // the file and come back when it is next read, until a listing finds the accounts gone and
    // drops them once more.
    if (!save(&error))
        Halvoro::warning() << "Cannot write" << handlesPath() << ":" << error;
}

int McAccountManager::callTimeoutMs()
{
    // Worked out once, on the first call, so a later change of the variable has no effect and a
    // bad value is warned of only once. "12" gives 12000 ms; "0", "16" and "10s" give the default
    // of 10000, and so does an unset variable, but silently.
    static const int bound = [] {
        const QByteArray text = qgetenv(callTimeoutVariable);
        bool ok = false;
        const int seconds = text.toInt(&ok);
        if (ok && seconds >= 1 && seconds <= maxCallTimeoutS)
            return seconds * 1000;
        if (!text.isEmpty())
            Halvoro::warning() << "Ignoring" << callTimeoutVariable << "="
                               << QString::fromLocal8Bit(text) << ": not a number of seconds from"
                               << 1 << "to" << maxCallTimeoutS << "; waiting" << defaultCallTimeoutS
                               << "seconds for Mission Control.";
        return defaultCallTimeoutS * 1000;
    }();
    return bound;
}

// Ask this before treating an error as a refusal: these types say nothing about whether the call
// was carried out.
bool McAccountManager::unanswered(const QDBusError &error)
{
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout
           || error.type() == QDBusError::TimedOut;
}

QDBusMessage McAccountManager::unansweredReply(const QDBusMessage &call, const QString &outcome)
{
    // The division is exact, since the bound is always a whole number of seconds times 1000.
    return call.createErrorReply(QDBusError::Timeout,
                                 QStringLiteral("Mission Control did not answer within %1 "
                                                "seconds: %2")
                                     .arg(callTimeoutMs() / 1000)
                                     .arg(outcome));
}

QDBusPendingCall McAccountManager::setAccountProperty(const QString &path, const QString &name,
                                                      const QVariant &value)
{
    // Properties.Set takes its value as a D-Bus variant, so the value is wrapped; unwrapped, it
    // would go out under its own type and the signature would not match.
    return callAsync(
        accountManagerService, path, Telepathy::propertiesInterface, QStringLiteral("Set"),
        {accountInterface, name, QVariant::fromValue(QDBusVariant(value))}, callTimeoutMs());
}

QDBusPendingCall McAccountManager::getAll(const QString &path, const QString &interface)
{
    return callAsync(accountManagerService, path, Telepathy::propertiesInterface,
                     QStringLiteral("GetAll"), {interface}, callTimeoutMs());
}

// An empty map can mean an error, a reply without arguments or an object without properties, so a
// caller that must tell them apart has to look at the call's error as well.
QVariantMap McAccountManager::mapOf(const QDBusPendingCallWatcher &call)
{
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<QVariantMap>(reply.arguments().first());
}

void McAccountManager::onValidityChanged(const QDBusObjectPath &account, bool valid)
{
    // An account that turns invalid keeps its handle, because it still exists and may become valid
    // again; only its removal lets go of it. The look into the map spares a known account the
    // check of the file.
    if (valid && account.path().startsWith(accountPathPrefix)
        && !m_handles.contains(account.path()))
        handlesFor({account.path()});
}

void McAccountManager::onRemoved(const QDBusObjectPath &account)
{
    // 0 is never a handle, so it stands for an account that has none.
    if (const uint handle = m_handles.value(account.path()))
        forget({handle});
}

// Mission Control takes an account's object off the bus with the account, so a call on it fails
// with one of these names. Other errors do not prove that the account is gone and must not cost it
// its handle.
bool McAccountManager::accountGone(const QString &errorName)
{
    return errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
           || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
           || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface");
}

QString McAccountManager::protocolOf(const QString &accountPath)
{
    // <manager>/<protocol>/<account>, the protocol's "-" written "_".
    return accountPath.mid(accountPathPrefix.size())
        .section(QLatin1Char('/'), 1, 1)
        .replace(QLatin1Char('_'), QLatin1Char('-'));
}

QString McAccountManager::managerOf(const QString &accountPath)
{
    return accountPath.mid(accountPathPrefix.size()).section(QLatin1Char('/'), 0, 0);
}

// The reverse of the step in addAccount() that turns a registry name into Mission Control's. The
// registry is searched by bus name: "sofiasip" is found as the manager whose bus name is the
// common prefix followed by "sofiasip". A manager that the registry does not know keeps Mission
// Control's name for it.
QString McAccountManager::registryName(const QString &mcManager) const
{
    for (const QString &name : m_registry->managers()) {
        const auto info = m_registry->manager(name);
        if (info && info->busName == Telepathy::managerServicePrefix + mcManager)
            return name;
    }
    return mcManager;
}

QList<uint> McAccountManager::listAccounts()
{
    // In work until answered: each call is a call on Mission Control.
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return {};
    // From here on the value returned below is not sent; the reply goes out from the callback. The
    // message is captured now because the D-Bus context is only valid during the call itself, and
    // the guarded pointer because the manager may be gone when the answer comes.
    setDelayedReply(true);
    whenFinished(
        getAll(accountManagerPath, accountManagerInterface),
        [this, work, call = message(), self = QPointer(this)](auto &reply) {
            if (reply.isError()) {
                // No list is no account: the caller hears that the accounts were not read.
                Halvoro::warning() << "Mission Control does not answer:" << reply.error().message();
                QDBusConnection::sessionBus().send(
                    unanswered(reply.error())
                        ? unansweredReply(call, QStringLiteral("the accounts were not read."))
                        : call.createErrorReply(reply.error().name(),
                                                QStringLiteral("Mission Control cannot be asked "
                                                               "for the accounts: ")
                                                    + reply.error().message()));
                return;
            }
            const QVariantMap properties = mapOf(reply);
            QStringList valid;
            for (const auto &path : qdbus_cast<QList<QDBusObjectPath>>(
                     properties.value(QStringLiteral("ValidAccounts"))))
                if (path.path().startsWith(accountPathPrefix))
                    valid << path.path();
            // Invalid accounts are not listed to the caller, but they count as existing, so that
            // they keep their handles and what the cache knows of them.
            QStringList existing = valid;
            for (const auto &path : qdbus_cast<QList<QDBusObjectPath>>(
                     properties.value(QStringLiteral("InvalidAccounts"))))
                existing << path.path();
            // The map sorts by handle, so its keys and values line up: valid accounts B and A with
            // handles 5 and 2 are answered as 2, 5 and read ahead as A, B.
            QMap<uint, QString> listed; // handle -> account path
            if (self) {
                // An account that is gone lets go of its handle, which is never given again.
                const QSet<QString> there(existing.cbegin(), existing.cend());
                // Collected first and forgotten after the loop, since forget() changes the map
                // that is walked here.
                QList<uint> gone;
                for (auto it = self->m_paths.cbegin(); it != self->m_paths.cend(); ++it)
                    if (!there.contains(it.value()))
                        gone << it.key();
                self->forget(gone);
                const QList<uint> given = self->handlesFor(valid);
                for (qsizetype i = 0; i < valid.size(); ++i)
                    if (given.at(i) != 0)
                        listed.insert(given.at(i), valid.at(i));
            }
            const QList<uint> handles = listed.keys();
            // Answered before the reading ahead starts, so the caller does not wait for it.
            QDBusConnection::sessionBus().send(call.createReply(QVariant::fromValue(handles)));
            // Read ahead in the order of the handles, as the queries after a listing come.
            if (self)
                self->m_cache.listed(listed.values(), existing);
        });
    return {};
}

QVariantMap McAccountManager::queryAccount(int handle)
{
    const Halvoro::ClientLimits::Work work = admitQuery(handle);
    if (!work)
        return {};
    setDelayedReply(true);
    // Taken now, while the handle is known to be valid: the account may be removed and its handle
    // forgotten while the managers are awaited.
    const QString path = accountPath(uint(handle));
    m_registry->rescan();
    // Which parameters are secret may be known only once the managers on the bus have answered.
    m_registry->whenSettled(this, [this, handle, path, work, call = message()] {
        m_cache.properties(path, [this, handle, path, call, work, self = QPointer(this)](
                                     const QVariantMap &properties, const QDBusError &error) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            // An empty map is the cache's sign of failure. The timeout is told apart first,
            // because it does not show that the account is gone.
            if (properties.isEmpty() && unanswered(error)) {
                bus.send(
                    unansweredReply(call, QStringLiteral("account %1 was not read.").arg(handle)));
                return;
            }
            if (properties.isEmpty()) {
                // The caller hears of a missing account for any other error too, but the handle
                // goes only when the error proves that the account's object is gone.
                if (self && accountGone(error.name()))
                    self->forget({uint(handle)});
                const QString why = noSuchAccount(handle) + QLatin1Char(' ') + error.message();
                bus.send(call.createErrorReply(Halvoro::errorNoSuchAccount, why));
                return;
            }
            QVariantMap settings =
                qdbus_cast<QVariantMap>(properties.value(QStringLiteral("Parameters")));
            // Put in after the account's parameters, so these two replace a parameter of the same
            // name. Both must be there before the specs are looked up below, which go by these
            // settings.
            settings.insert(protocolKey, protocolOf(path));
            settings.insert(managerKey,
                            self ? self->registryName(managerOf(path)) : managerOf(path));
            QStringList secrets;
            if (self)
                if (const auto specs = AccountSettings::specs(*self->m_registry, settings))
                    secrets = AccountSettings::secretKeys(*specs, settings);
            AccountSettings::mask(settings, secrets);
            bus.send(call.createReply(settings));
        });
    });
    return {};
}

// Every refusal is answered with 0, which is no handle; only a timeout is answered with an error,
// because the account may exist after all.
uint McAccountManager::addAccount(const QVariantMap &settings)
{
    setDelayedReply(true);
    m_registry->rescan();
    m_registry->whenSettled(this, [this, settings, call = message()] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QString manager;
        QString error;
        const auto parameters =
            AccountSettings::parameters(*m_registry, settings, &manager, &error);
        // Past this point `manager` is taken to be a name the registry knows, as its entry is used
        // below without a check.
        if (!parameters) {
            Halvoro::warning() << "No account added:" << error;
            bus.send(call.createReply(0u));
            return;
        }
        // Mission Control names a manager by the tail of its bus name (rakia's is "sofiasip").
        const QString busName = m_registry->manager(manager)->busName;
        const QString mcManager = busName.startsWith(Telepathy::managerServicePrefix)
                                      ? busName.mid(Telepathy::managerServicePrefix.size())
                                      : manager;
        const QString protocol = settings.value(protocolKey).toString();
        const QString display = settings.value(QStringLiteral("account")).toString();
        // CreateAccount takes properties under their full names, interface included. The account
        // is enabled from the start.
        const QVariantMap properties{{accountInterface + QStringLiteral(".Enabled"), true}};
        whenFinished(
            callAsync(accountManagerService, accountManagerPath, accountManagerInterface,
                      QStringLiteral("CreateAccount"),
                      {mcManager, protocol, display.isEmpty() ? protocol : display, *parameters,
                       properties},
                      callTimeoutMs()),
            [this, call, manager, protocol, self = QPointer(this)](auto &reply) {
                QDBusConnection bus = QDBusConnection::sessionBus();
                const QDBusPendingReply<QDBusObjectPath> created = reply;
                if (created.isError() && unanswered(created.error())) {
                    // It may still be made: the daemon then gives it a handle as it is told.
                    Halvoro::warning() << "Mission Control did not answer the account's creation:"
                                       << created.error().message();
                    bus.send(unansweredReply(call, QStringLiteral("the account may still be made, "
                                                                  "and is then listed with a "
                                                                  "handle of its own.")));
                    return;
                }
                // A reply whose path lies outside the account prefix counts as a refusal as well,
                // since protocolOf() and managerOf() cut that prefix off by its length.
                if (created.isError() || !created.value().path().startsWith(accountPathPrefix)) {
                    Halvoro::warning() << "No account added: Mission Control refused it:"
                                       << created.error().message();
                    bus.send(call.createReply(0u));
                    return;
                }
                const QString path = created.value().path();
                // The account's validity may have been announced before this reply, and its handle
                // given then; handlesFor() finds that one and gives no second.
                const uint handle = self ? self->handlesFor({path}).first() : 0;
                if (handle == 0) {
                    // An account without a handle cannot be reached: it goes again.
                    callAsync(accountManagerService, path, accountInterface,
                              QStringLiteral("Remove"), {});
                    bus.send(call.createReply(0u));
                    return;
                }
                Halvoro::debug() << "Account" << handle << "added for protocol" << protocol
                                 << "through" << manager << "as" << path;
                bus.send(call.createReply(handle));
            });
    });
    return 0;
}

void McAccountManager::profileDrop(uint handle)
{
    if (refuseUnknown(handle))
        return;
    setDelayedReply(true);
    const QString path = accountPath(handle);
    whenFinished(callAsync(accountManagerService, path, accountInterface, QStringLiteral("Remove"),
                           {}, callTimeoutMs()),
                 [this, handle, path, call = message(), self = QPointer(this)](auto &reply) {
                     QDBusConnection bus = QDBusConnection::sessionBus();
                     if (reply.isError() && unanswered(reply.error())) {
                         // It may still go: its handle then goes with it, as Mission Control tells.
                         bus.send(unansweredReply(
                             call, QStringLiteral("account %1 may still be removed.").arg(handle)));
                         return;
                     }
                     // An account that is already gone is no failure to remove it: it passes on,
                     // so that its handle is let go of before the caller hears that there is no
                     // such account.
                     if (reply.isError() && !accountGone(reply.error().name())) {
                         bus.send(call.createErrorReply(
                             Halvoro::errorInternalError,
                             QStringLiteral("Mission Control did not remove the account: ")
                                 + reply.error().message()));
                         return;
                     }
                     // If Mission Control's AccountRemoved came before this reply, the handle is
                     // already forgotten and this does nothing.
                     if (self)
                         self->forget({handle});
                     if (reply.isError()) {
                         bus.send(noSuchAccountReply(call, int(handle)));
                         return;
                     }
                     Halvoro::debug() << "Account" << handle << "removed:" << path;
                     bus.send(call.createReply());
                 });
}

int McAccountManager::statusChangeAndMessage(uint handle, int level, const QString &message)
{
    if (refuseUnknown(handle))
        return 0;
    // These early refusals must come before the delayed reply is set, because only until then does
    // the bus send the returned value.
    if (!validLevel(level))
        return InvalidLevel;
    setDelayedReply(true);
    auto *change = new McPresenceChange(
        accountPath(handle), level, message,
        [this, handle, call = QDBusContext::message(),
         self = QPointer(this)](int result, McPresenceChange::Ending ending) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (ending == McPresenceChange::Answered) {
                bus.send(call.createReply(result));
                return;
            }
            if (ending == McPresenceChange::Unanswered) {
                bus.send(unansweredReply(call, QStringLiteral("the presence of account %1 is left "
                                                              "as it was.")
                                                   .arg(handle)));
                return;
            }
            // Neither answered nor timed out leaves an account that is gone: its handle goes, and
            // the caller is told so.
            if (self)
                forget({handle});
            bus.send(noSuchAccountReply(call, int(handle)));
        });
    // As a child of the manager, a change still under way is deleted with it at the latest.
    change->setParent(this);
    change->start();
    return 0;
}
