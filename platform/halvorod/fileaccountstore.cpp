// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fileaccountstore.h"

#include "fileaccountformat.h"
#include "statefiles.h"
#include "toolframe.h"

#include <QFile>

#include <cstdio> // rename

FileAccountStore::FileAccountStore()
{
    load();
}

void FileAccountStore::load()
{
    // Stamped before it is read: a file replaced meanwhile is read again at the next refresh.
    m_stamp = StateFiles::stampOf(path());
    const StateFiles::Read file = StateFiles::readFile(path(), fileMax);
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
    const std::optional<FileAccountFormat::Content> read =
        FileAccountFormat::read(file.content, &error);
    if (!read) {
        // Kept aside, so that the next change of the accounts does not write over what may still
        // be mended by hand. rename(2) replaces an older copy in one step, so that one is lost
        // only once this is kept.
        const QString aside = path() + QStringLiteral(".damaged");
        const bool kept =
            ::rename(QFile::encodeName(path()).constData(), QFile::encodeName(aside).constData())
            == 0;
        m_writable = kept;
        m_stamp = StateFiles::stampOf(path());
        Halvoro::warning() << "The accounts file" << path()
                           << "is damaged and was not read:" << error
                           << (kept ? "It is kept as"
                                    : "It cannot be kept aside, so it is not written over:")
                           << (kept ? aside : path());
        return;
    }
    for (const FileAccountFormat::Account &account : read->accounts)
        m_accounts.insert(account.handle, {account.settings, account.secrets, account.json});
    m_nextHandle = read->nextHandle;
    if (!m_accounts.isEmpty())
        m_nextHandle = qMax(m_nextHandle, m_accounts.lastKey() + 1);
}

bool FileAccountStore::refresh()
{
    if (!m_writable)
        return true; // nothing was read, and nothing is written (save() says so)
    const StateFiles::Stamp now = StateFiles::stampOf(path());
    if (now == m_stamp)
        return true;
    if (now == m_unreadable)
        return false; // said already
    const StateFiles::Read file = StateFiles::readFile(path(), fileMax);
    std::optional<FileAccountFormat::Content> read = FileAccountFormat::Content();
    QString error = file.error;
    if (file.result == StateFiles::Read::Done)
        read = FileAccountFormat::read(file.content, &error);
    if (file.result == StateFiles::Read::Unreadable || !read) {
        // Written by another daemon, it was whole: what is there now is not to be written over.
        Halvoro::warning() << "Cannot read the accounts file" << path() << "again:" << error
                           << "No account can be added or removed until it can.";
        m_unreadable = now;
        return false;
    }
    QMap<uint, Account> accounts;
    for (const FileAccountFormat::Account &account : std::as_const(read->accounts)) {
        Account kept{account.settings, account.secrets, account.json};
        // A handle is never given to another account: secrets learned here still hold.
        const auto known = m_accounts.constFind(account.handle);
        if (!kept.secrets && known != m_accounts.constEnd() && known->secrets) {
            kept.secrets = known->secrets;
            kept.json.clear();
        }
        accounts.insert(account.handle, kept);
    }
    m_accounts = accounts;
    // Never a handle given before, here or there.
    m_nextHandle = qMax(m_nextHandle, read->nextHandle);
    if (!m_accounts.isEmpty())
        m_nextHandle = qMax(m_nextHandle, m_accounts.lastKey() + 1);
    m_stamp = now;
    return true;
}

bool FileAccountStore::locked(const StateFiles::Lock &lock) const
{
    if (!lock.isHeld())
        Halvoro::warning() << "Cannot lock the accounts file:" << lock.error();
    return lock.isHeld();
}

QString FileAccountStore::path()
{
    return StateFiles::dataPath(QStringLiteral("accounts"));
}

bool FileAccountStore::fitsOnTheBus(uint handle) const
{
    const auto found = m_accounts.constFind(handle);
    if (found == m_accounts.constEnd())
        return true;
    if (found->json.isEmpty())
        found->json = FileAccountFormat::encoded(handle, found->settings, found->secrets);
    return found->json.size() <= accountMax;
}

void FileAccountStore::setSecrets(uint handle, const QStringList &secrets)
{
    const auto found = m_accounts.find(handle);
    if (found == m_accounts.end() || found->secrets)
        return;
    found->secrets = secrets;
    found->json.clear();
}

uint FileAccountStore::add(const QVariantMap &settings, const QStringList &secrets)
{
    if (!writable())
        return 0;
    const StateFiles::Lock lock(path());
    if (!locked(lock) || !refresh())
        return 0;
    if (m_nextHandle == 0)
        return 0; // every handle has been given out once
    const uint handle = m_nextHandle;
    Account account{settings, secrets, FileAccountFormat::encoded(handle, settings, secrets)};
    if (account.json.size() > accountMax) {
        Halvoro::warning() << "No account added: its settings take" << account.json.size()
                           << "bytes, more than the" << accountMax << "an account may take.";
        return 0;
    }
    if (!save(&account, 0, handle + 1))
        return 0;
    m_accounts.insert(handle, account);
    m_nextHandle = handle + 1;
    return handle;
}

bool FileAccountStore::remove(uint handle)
{
    if (!writable())
        return false;
    const StateFiles::Lock lock(path());
    if (!locked(lock) || !refresh())
        return false;
    if (!m_accounts.contains(handle))
        return true;
    if (!save(nullptr, handle, m_nextHandle))
        return false;
    m_accounts.remove(handle);
    return true;
}

bool FileAccountStore::writable() const
{
    if (!m_writable)
        Halvoro::warning() << "Not writing the accounts file" << path()
                           << ": it could not be read or kept aside at start.";
    return m_writable;
}

bool FileAccountStore::save(const Account *added, uint skipped, uint nextHandle)
{
    qsizetype size = added ? added->json.size() : 0;
    for (auto it = m_accounts.cbegin(); it != m_accounts.cend(); ++it) {
        if (it->json.isEmpty())
            it->json = FileAccountFormat::encoded(it.key(), it->settings, it->secrets);
        size += it->json.size() + 10;
    }
    FileAccountFormat::Writer writer(nextHandle, size);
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
    // Under the lock still: what is there is what was written here.
    m_stamp = StateFiles::stampOf(path());
    return true;
}
