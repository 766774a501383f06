// SPDX-License-Identifier: LGPL-2.1-or-later
// What /AccountManager and /ContactManager answer, whichever store keeps the accounts: the file
// store, the daemon's own accounts file (FileAccountManager, FileContactManager, FileAccountStore),
// or the Mission Control store, Mission Control's account manager (McAccountManager,
// McContactManager). The bus adaptors are made for these two classes, so that
// the tools see the same interface and the same replies from either store. What both stores
// share is here too: the settings keys, the presence levels, the result codes and the refusal of
// a handle that names no account; the channel request to a contact and the replies of
// contactContactUsingAccount.
#pragma once

#include "clientlimits.h"
#include "halvorotypes.h"
#include "telepathy.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

struct ChannelDetails;

class AccountService : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The settings keys that the daemon reads itself; all others are parameters of the manager.
    static const QString protocolKey; // "protocol", required
    static const QString managerKey;  // "manager", optional: else the protocol's default

    // Presence levels are Telepathy's presence types, from offline to busy.
    static constexpr int offlineLevel = Telepathy::PresenceOffline;
    static constexpr int availableLevel = Telepathy::PresenceAvailable;
    static constexpr int busyLevel = Telepathy::PresenceBusy;
    static bool validLevel(int level) { return level >= offlineLevel && level <= busyLevel; }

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

    virtual uint addAccount(const QVariantMap &settings) = 0;
    virtual QList<uint> listAccounts() = 0;
    virtual QVariantMap queryAccount(int handle) = 0;
    int statusChange(uint handle, int level)
    {
        return statusChangeAndMessage(handle, level, QString());
    }
    virtual int statusChangeAndMessage(uint handle, int level, const QString &message) = 0;
    virtual void profileDrop(uint handle) = 0;

    // True when the handle names an account now, also one that another daemon of the user has
    // added or given a handle meanwhile.
    virtual bool hasAccount(uint handle) = 0;

    // Disconnects or lets go of what the store holds, then calls `done` (at shutdown).
    virtual void disconnectAll(const std::function<void()> &done) = 0;

    // What a call on a handle that names no account hears.
    static QString noSuchAccount(int handle);
    static QDBusMessage noSuchAccountReply(const QDBusMessage &call, int handle);

protected:
    // Answers the call with the error above unless the handle names an account: true when it
    // did.
    bool refuseUnknown(uint handle);
    // The opening steps of queryAccount: the call's Work, or null when the call is answered
    // already (the limits refused it, or the handle names no account).
    Halvoro::ClientLimits::Work admitQuery(int handle);
};

class ContactService : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual Halvoro::ChannelInfo contactContactUsingAccount(uint contactId, uint accountHandle,
                                                            int channelType,
                                                            bool suppressHandler) = 0;

    // The channel types of contactContactUsingAccount.
    enum ChannelKind { TextChannel = 0, CallChannel = 1 };

    // The reply for "no connection": an empty connectionService, the paths "/" (an empty object
    // path cannot be sent at all).
    static Halvoro::ChannelInfo noConnection();
    // The reply for a channel of `channelType` that the connection at `service` and `path` made.
    static Halvoro::ChannelInfo channelReply(const QString &service, const QDBusObjectPath &path,
                                             const ChannelDetails &channel, int channelType);

    static QString contactsPath();
    // The contact's address on the protocol; empty when the contacts file has none.
    static QString addressOf(uint contactId, const QString &protocol);

protected:
    // Answers the call with "no such account", the handle as it was given.
    void refuseUnknownAccount(uint accountHandle);
    // The Telepathy request for a channel of `channelType` (0 text, 1 call) to the contact's
    // address on the protocol, which goes to `address`; nothing, the call answered with the
    // error, when the type is neither or the contact has no such address.
    std::optional<QVariantMap> channelRequest(uint contactId, const QString &protocol,
                                              int channelType, QString *address);
};
