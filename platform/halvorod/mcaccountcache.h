// SPDX-License-Identifier: LGPL-2.1-or-later
// What the daemon knows of Mission Control's accounts: each account's properties, read with one
// GetAll when first needed and then kept as Mission Control announces its changes (an account's
// AccountPropertyChanged, the account manager's AccountValidityChanged and AccountRemoved), so that
// a query is answered without a round trip to Mission Control. Mission Control sends its messages
// in order: a change it announced before it answered a read is in that answer, and one it
// announces after comes after it. Whatever the daemon cannot be sure of is read again: an account
// not read yet or no longer valid, every account once another Mission Control owns its name, and
// every account, every time, when the announcements cannot be followed.
#pragma once

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class McAccountCache : public QObject
{
    Q_OBJECT
public:
    // An account's properties, or none and Mission Control's error when it could not be read.
    using Answer = std::function<void(const QVariantMap &properties, const QDBusError &error)>;

    // `callTimeoutMs`: how long Mission Control may take to answer one read.
    explicit McAccountCache(int callTimeoutMs, QObject *parent = nullptr);
    ~McAccountCache() override;

    // Calls `answer` with the account's properties: at once when they are known, else once
    // Mission Control has answered a read (or it ran out), even if the cache is gone by then.
    void properties(const QString &path, const Answer &answer);
    // Mission Control's accounts as it has just listed them, `valid` in the order they are likely
    // to be asked for: what is kept of an account no longer there goes, and the valid accounts not
    // known yet are read ahead, a few at a time.
    void listed(const QStringList &valid, const QStringList &existing);

private Q_SLOTS:
    void onPropertyChanged(const QVariantMap &changes, const QDBusMessage &message);
    void onValidityChanged(const QDBusObjectPath &account, bool valid);
    void onRemoved(const QDBusObjectPath &account);

private:
    struct Read;
    // The read of the account under way, or a new one.
    std::shared_ptr<Read> read(const QString &path);
    void readAhead();
    void forgetAll();

    const int m_timeoutMs;
    bool m_following = false;            // the announcements are followed: what is read may be kept
    QHash<QString, QVariantMap> m_known; // account path -> its properties
    QHash<QString, std::shared_ptr<Read>> m_reading; // reads under way that may be kept
    QStringList m_ahead;                             // accounts to read ahead, in order
    int m_aheadReading = 0;
    QDBusServiceWatcher m_owner;
};
