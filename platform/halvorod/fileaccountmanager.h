// SPDX-License-Identifier: LGPL-2.1-or-later
// /AccountManager of the file store: the user's accounts, kept in the daemon's own accounts file
// (FileAccountStore), and their presence. Each account that is online has one AccountConnection;
// its new channels go to the ChannelDispatcher.
#pragma once

#include "accountconnection.h"
#include "accountservice.h"
#include "fileaccountstore.h"
#include "managerregistry.h"

#include <QList>
#include <QMap>
#include <QVariantMap>

#include <functional>

class FileAccountManager : public AccountService
{
    Q_OBJECT
public:
    FileAccountManager(ManagerRegistry *registry, QObject *parent);
    ~FileAccountManager() override;

    uint addAccount(const QVariantMap &settings) override;
    QList<uint> listAccounts() override;
    QVariantMap queryAccount(int handle) override;
    int statusChangeAndMessage(uint handle, int level, const QString &message) override;
    void profileDrop(uint handle) override;

    bool hasAccount(uint handle) override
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
    // The parameters of the account's protocol in its manager's file; nothing when it has none.
    std::optional<QList<ParameterSpec>> specsOf(const QVariantMap &settings) const;
    static QStringList secretKeys(const QList<ParameterSpec> &specs, const QVariantMap &settings);

    ManagerRegistry *m_registry;
    FileAccountStore m_store;
    QMap<uint, AccountConnection *> m_connections;
};
