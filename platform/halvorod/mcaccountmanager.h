// SPDX-License-Identifier: LGPL-2.1-or-later
// /AccountManager on Mission Control: the desktop's accounts, as Mission Control's account manager
// keeps them, under handles of the daemon's own. Mission Control is asked for the list at every
// call, so that accounts that other programs add or remove are seen at once; an account's settings
// come from what the daemon keeps of them as Mission Control announces their changes
// (McAccountCache). The handles are kept in a small state file, so that an account keeps its
// handle across restarts of either program, and a handle once given is never given to another
// account. Two daemons of one user share that file: each change is made under its lock on the
// file as it is then, and it is read again whenever another daemon has replaced it, as the
// accounts file is.
#pragma once

#include "accountservice.h"
#include "managerregistry.h"
#include "mcaccountcache.h"
#include "statefiles.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QString>

class McAccountManager : public AccountService
{
    Q_OBJECT
public:
    McAccountManager(ManagerRegistry *registry, QObject *parent);
    ~McAccountManager() override;

    uint addAccount(const QVariantMap &settings) override;
    QList<uint> listAccounts() override;
    QVariantMap queryAccount(int handle) override;
    int statusChangeAndMessage(uint handle, int level, const QString &message) override;
    void profileDrop(uint handle) override;
    bool hasAccount(uint handle) override { return !accountPath(handle).isEmpty(); }
    // The accounts' connections are Mission Control's, and stay.
    void disconnectAll(const std::function<void()> &done) override { done(); }

    // The account's object path; empty for a handle that names none. Also the handles that
    // another daemon of the user has given meanwhile.
    QString accountPath(uint handle)
    {
        refresh();
        return m_paths.value(handle);
    }
    // The protocol and the Mission Control manager name that an account's path names.
    static QString protocolOf(const QString &accountPath);
    static QString managerOf(const QString &accountPath);
    // Where the handles are kept.
    static QString handlesPath();

    // The ways a call on an account can end that every caller tells apart.
    static bool accountGone(const QString &errorName);

    // How long Mission Control may take to answer one call: HALVOROD_MISSION_CONTROL_TIMEOUT
    // seconds (1 to 20), else 10. It stays below the tools' own bound, so that a tool hears the
    // daemon's answer, not its own timeout.
    static int callTimeoutMs();
    // True for a call that Mission Control did not answer within that bound. Such a call may
    // still be carried out once Mission Control goes on, so its caller hears neither "done" nor
    // "refused" but the timeout (unansweredReply).
    static bool unanswered(const QDBusError &error);
    // The error that answers `call` when Mission Control did not answer in time; `outcome`
    // says what may still come of it.
    static QDBusMessage unansweredReply(const QDBusMessage &call, const QString &outcome);

    // Calls on Mission Control's objects within that bound: Properties.GetAll of an interface,
    // and Properties.Set of an Account property; mapOf reads a GetAll reply, empty for an error.
    static QDBusPendingCall getAll(const QString &path, const QString &interface);
    static QDBusPendingCall setAccountProperty(const QString &path, const QString &name,
                                               const QVariant &value);
    static QVariantMap mapOf(const QDBusPendingCallWatcher &call);

public Q_SLOTS:
    // Mission Control's own news of its accounts, also of what it does after a call to it has
    // timed out: a new valid account gets its handle at once, a removed one lets go of its.
    void onValidityChanged(const QDBusObjectPath &account, bool valid);
    void onRemoved(const QDBusObjectPath &account);

private:
    void load();
    // Reads the file again when another daemon has replaced it since; false, with the warning
    // said, when it cannot be read now.
    bool refresh();
    // Reads the handles file into the maps; false when it is unreadable.
    bool read();
    bool save(QString *error);
    // The accounts' handles, given now and kept (in one write) for those that have none; 0 for
    // an account whose handle cannot be kept.
    QList<uint> handlesFor(const QStringList &accountPaths);
    // Lets go of the handles of accounts that are gone; their handles are not given again.
    void forget(const QList<uint> &handles);
    // The registry's name of the manager that Mission Control names by its bus name's tail.
    QString registryName(const QString &mcManager) const;

    ManagerRegistry *m_registry;
    QMap<uint, QString> m_paths;    // handle -> account path
    QHash<QString, uint> m_handles; // account path -> handle
    uint m_nextHandle = 1;
    bool m_writable = true;
    StateFiles::Stamp m_stamp;      // the file as it was read or written here last
    StateFiles::Stamp m_unreadable; // the file as it was when it could not be read again
    QDBusServiceWatcher m_watcher;
    McAccountCache m_cache{callTimeoutMs()}; // what queries are answered from
};
