// SPDX-License-Identifier: LGPL-2.1-or-later
#include "accountstore.h"

#include "accountsfile.h"
#include "statefiles.h"
#include "toolframe.h"

#include <QFile>

#include <cstdio> // rename

// Mirrors the accounts file in a map: the constructor loads the file once, and each add or remove
// writes the whole file anew. The map changes only after that write has succeeded, so a failed
// change leaves memory as it was; setSecrets alone changes memory without writing. Each account
// carries its encoded JSON, filled when first needed and cleared when its secrets change. When
// loading fails in a way that forbids writing over the file, m_writable makes save refuse.
AccountStore::AccountStore()
{
    load();
}

void AccountStore::load()
{
    const StateFiles::Read file = StateFiles::readFile(path(), fileMax);
    // No file yet: the defaults stand, so the store is empty, writable and gives out handle 1
    // first.
    if (file.result == StateFiles::Read::Absent)
        return;
    if (file.result == StateFiles::Read::Unreadable) {
        // Writing now would lose what could not be read: changes wait until it can be.
        m_writable = false;
        Halvoro::warning() << "Cannot read the accounts file" << path() << ":" << file.error
                           << "No account can be added or removed.";
        return;
    }

    QString error;
    const std::optional<AccountsFile::Content> read = AccountsFile::read(file.content, &error);
    if (!read) {
        // Kept aside, so that the next change of the accounts does not write over what may still
        // be mended by hand. rename(2) replaces an older copy in one step, so that one is lost
        // only once this is kept.
        const QString aside = path() + QStringLiteral(".damaged");
        const bool kept =
            ::rename(QFile::encodeName(path()).constData(), QFile::encodeName(aside).constData())
            == 0;
        m_writable = kept;
        Halvoro::warning() << "The accounts file" << path()
                           << "is damaged and was not read:" << error
                           << (kept ? "It is kept as"
                                    : "It cannot be kept aside, so it is not written over:")
                           << (kept ? aside : path());
        return;
    }
    for (const AccountsFile::Account &account : read->accounts)
        m_accounts.insert(account.handle, {account.settings, account.secrets, account.json});
    // A next handle that lags behind the accounts is raised past the largest: with 3 in the file
    // and accounts 1 and 7 it becomes 8, so that add does not reuse 7.
    m_nextHandle = read->nextHandle;
    if (!m_accounts.isEmpty())
        m_nextHandle = qMax(m_nextHandle, m_accounts.lastKey() + 1);
}

QString AccountStore::path()
{
    return StateFiles::dataPath(QStringLiteral("accounts"));
}

// An unknown handle counts as fitting, and so does an account of exactly accountMax bytes. The
// encoding made here is kept for save, which the mutable json allows in a const method.
bool AccountStore::fitsOnTheBus(uint handle) const
{
    const auto found = m_accounts.constFind(handle);
    if (found == m_accounts.constEnd())
        return true;
    if (found->json.isEmpty())
        found->json = AccountsFile::encoded(handle, found->settings, found->secrets);
    return found->json.size() <= accountMax;
}

void AccountStore::setSecrets(uint handle, const QStringList &secrets)
{
    const auto found = m_accounts.find(handle);
    // Secrets already recorded stay as they are, even when they are an empty list.
    if (found == m_accounts.end() || found->secrets)
        return;
    found->secrets = secrets;
    // The old encoding lacks the secrets; once cleared, it is made again by save or fitsOnTheBus.
    found->json.clear();
}

uint AccountStore::add(const QVariantMap &settings, const QStringList &secrets)
{
    // After handle 4294967295, handle + 1 wraps to 0, which marks the handles as used up.
    if (m_nextHandle == 0)
        return 0; // every handle has been given out once
    const uint handle = m_nextHandle;
    Account account{settings, secrets, AccountsFile::encoded(handle, settings, secrets)};
    if (account.json.size() > accountMax) {
        Halvoro::warning() << "No account added: its settings take" << account.json.size()
                           << "bytes, more than the" << accountMax << "an account may take.";
        return 0;
    }
    // Saved before the map changes: after a failure the next add tries the same handle again.
    if (!save(&account, 0, handle + 1))
        return 0;
    m_accounts.insert(handle, account);
    m_nextHandle = handle + 1;
    return handle;
}

bool AccountStore::remove(uint handle)
{
    if (!save(nullptr, handle, m_nextHandle))
        return false;
    m_accounts.remove(handle);
    return true;
}

// Writes the accounts as they will stand after the change, without touching the map. A skipped of
// 0 leaves none out, since add never gives out 0.
bool AccountStore::save(const Account *added, uint skipped, uint nextHandle) const
{
    if (!m_writable) {
        Halvoro::warning() << "Not writing the accounts file" << path()
                           << ": it could not be read or kept aside at start.";
        return false;
    }
    qsizetype size = added ? added->json.size() : 0;
    for (auto it = m_accounts.cbegin(); it != m_accounts.cend(); ++it) {
        if (it->json.isEmpty())
            it->json = AccountsFile::encoded(it.key(), it->settings, it->secrets);
        size += it->json.size() + 10;
    }
    AccountsFile::Writer writer(nextHandle, size);
    for (auto it = m_accounts.cbegin(); it != m_accounts.cend(); ++it)
        if (it.key() != skipped)
            writer.add(it->json);
    // Handles only grow, so the new account goes last and the file stays in handle order.
    if (added)
        writer.add(added->json);
    QString error;
    if (!StateFiles::writeUserOnly(path(), writer.finish(), &error)) {
        Halvoro::warning() << "Cannot write the accounts file" << path() << ":" << error;
        return false;
    }
    return true;
}
