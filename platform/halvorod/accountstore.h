// The accounts the user has registered, kept in one file under the user's data directory. The file
// holds passwords, so it is written readable by the user only, and replaced in one step so that a
// crash never leaves half of it.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

class AccountStore
{
public:
    AccountStore();

    QList<uint> handles() const { return m_accounts.keys(); }
    bool contains(uint handle) const { return m_accounts.contains(handle); }
    QVariantMap settings(uint handle) const { return m_accounts.value(handle); }

    // A new handle, never 0 and never one given before; 0 when the file cannot be written.
    uint add(const QVariantMap &settings);
    // False when the file cannot be written; the account is then kept.
    bool remove(uint handle);

    static QString path();

private:
    bool save(const QMap<uint, QVariantMap> &accounts, uint nextHandle);

    QMap<uint, QVariantMap> m_accounts;
    uint m_nextHandle = 1;
};
