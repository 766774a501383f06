// SPDX-License-Identifier: LGPL-2.1-or-later
// The file store's accounts: those the user has registered, kept in one file under the user's data
// directory. The file
// holds passwords, so it is written readable by the user only, and replaced in one step so that a
// crash never leaves half of it. A file that cannot be read, or that is damaged and cannot be set
// aside, is never written over: changes are refused instead.
//
// Two daemons of one user (on two session buses) may share the file. Each change is made under
// the file's lock, on the file as it is then: read again when another daemon has replaced it,
// changed, written. So neither loses what the other added, and handles stay unique across both.
// refresh() reads it again in the same way between changes, so that the accounts another daemon
// added or removed are served.
#pragma once

#include "statefiles.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

class FileAccountStore
{
public:
    FileAccountStore();

    QList<uint> handles() const { return m_accounts.keys(); }
    bool contains(uint handle) const { return m_accounts.contains(handle); }
    QVariantMap settings(uint handle) const { return m_accounts.value(handle).settings; }
    // The keys of the account's secret settings, as its manager declared them when it was added;
    // nothing for an account from a file that did not record them.
    std::optional<QStringList> secrets(uint handle) const
    {
        return m_accounts.value(handle).secrets;
    }
    // False for an account too large to be sent in one bus message (a libdbus message holds
    // arrays of 64 MiB at most), which only a file edited by hand can hold: addAccount refuses
    // one.
    bool fitsOnTheBus(uint handle) const;
    // Records the secret keys of an account that had none recorded; written with the next change.
    void setSecrets(uint handle, const QStringList &secrets);

    // A new handle, never 0 and never one given before; 0 when the file cannot be written.
    uint add(const QVariantMap &settings, const QStringList &secrets);
    // False when the file cannot be written; the account is then kept. True also when another
    // daemon has removed it already.
    bool remove(uint handle);

    // Reads the file again when another daemon has replaced it since it was read or written
    // here; false, with the warning said, when it cannot be read now (what was read before is
    // then served, and no change is made until it can be).
    bool refresh();

    static QString path();

    // The largest accounts file read, and the largest account as the file holds it: settings of
    // more than 1 MiB are not an account's but a mistake's or an attack's.
    static constexpr qint64 fileMax = qint64(64) << 20;
    static constexpr qsizetype accountMax = qsizetype(1) << 20;

private:
    struct Account
    {
        QVariantMap settings;
        std::optional<QStringList> secrets;
        // The account as it stands in the file, kept so that a change writes the file from the
        // pieces instead of encoding every account again; empty until needed.
        mutable QByteArray json;
    };
    void load();
    bool save(const Account *added, uint skipped, uint nextHandle);
    // False, said on the warning channel, when the file is never to be written (it could not be
    // read or kept aside at start).
    bool writable() const;
    // True when `lock` holds the file's lock; else says why not.
    bool locked(const StateFiles::Lock &lock) const;

    QMap<uint, Account> m_accounts;
    uint m_nextHandle = 1;
    bool m_writable = true;
    StateFiles::Stamp m_stamp;      // the file as it was read or written here last
    StateFiles::Stamp m_unreadable; // the file as it was when it could not be read again
};
