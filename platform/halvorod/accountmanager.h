// SPDX-License-Identifier: LGPL-2.1-or-later
// /AccountManager: the user's accounts and their presence. Each account that is online has one
// AccountConnection; its new channels go to the ChannelDispatcher.
#pragma once

#include "accountconnection.h"
#include "accountservice.h"
#include "accountstore.h"
#include "managerregistry.h"

#include <QList>
#include <QMap>
#include <QVariantMap>

#include <functional>

class AccountManager : public AccountService
{
    Q_OBJECT
public:
    // The settings keys that the daemon reads itself; all others are parameters of the manager.
    static const QString protocolKey; // "protocol", required
    static const QString managerKey;  // "manager", optional: else the protocol's default

    // Result codes of statusChange and statusChangeAndMessage.
    enum Result {
        Done = 0,
        OnlineWithoutPresence = 1, // online, but the connection has no presence to set
        InvalidLevel = -1,
        NoManager = -2,        // the account's settings no longer make a connection
        ConnectFailed = -3,    // the manager or the connection refused, or it timed out
        PresenceRefused = -4,  // connected, but the connection refused the presence
        DisconnectFailed = -5, // the connection refused to disconnect
    };

    AccountManager(ManagerRegistry *registry, QObject *parent);
    ~AccountManager() override;

    uint addAccount(const QVariantMap &settings) override;
    QList<uint> listAccounts() override;
    QVariantMap queryAccount(int handle) override;
    int statusChange(uint handle, int level) override;
    int statusChangeAndMessage(uint handle, int level, const QString &message) override;
    void profileDrop(uint handle) override;

    // Also the accounts that another daemon of the user has added meanwhile.
    bool hasAccount(uint handle)
    {
        m_store.refresh();
        return m_store.contains(handle);
    }
    QString protocolOf(uint handle) const;

    using Connected = std::function<void(AccountConnection *connection, const QString &errorName,
                                         const QString &message)>;
    // Brings the account online unless it is; `done` gets the connection, or null and why not.
    void connectAccount(uint handle, const Connected &done);
    // Disconnects every account, then calls `done` (at shutdown).
    void disconnectAll(const std::function<void()> &done) override;

private:
    AccountConnection *connectionFor(uint handle, QString *error);
    std::optional<QVariantMap> parametersOf(const QVariantMap &settings, QString *manager,
                                            QString *error) const;
    bool refuseUnknown(uint handle);
    // The parameters of the account's protocol in its manager's file; nothing when it has none.
    std::optional<QList<ParameterSpec>> specsOf(const QVariantMap &settings) const;
    static QStringList secretKeys(const QList<ParameterSpec> &specs, const QVariantMap &settings);

    ManagerRegistry *m_registry;
    AccountStore m_store;
    QMap<uint, AccountConnection *> m_connections;
};
