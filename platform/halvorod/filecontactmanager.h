// SPDX-License-Identifier: LGPL-2.1-or-later
// /ContactManager of the file store: opens a text or call channel to a contact through one of the
// user's accounts, on a connection of the daemon's own.
// Contacts are numbered in the contacts file, which gives each its address on each protocol.
#pragma once

#include "accountservice.h"
#include "halvorotypes.h"

#include <QVariantMap>

#include <optional>

struct ChannelDetails;

class FileAccountManager;

class FileContactManager : public ContactService
{
    Q_OBJECT
public:
    FileContactManager(FileAccountManager *accounts, QObject *parent);

    Halvoro::ChannelInfo contactContactUsingAccount(uint contactId, uint accountHandle,
                                                    int channelType, bool suppressHandler) override;

    // The reply for "no connection": an empty connectionService, the paths "/" (an empty object
    // path cannot be sent at all).
    static Halvoro::ChannelInfo noConnection();
    // The reply for a channel of `channelType` that the connection at `service` and `path` made.
    static Halvoro::ChannelInfo channelReply(const QString &service, const QDBusObjectPath &path,
                                             const ChannelDetails &channel, int channelType);

    // The Telepathy request for a channel of `channelType` (0 text, 1 call) to the contact's
    // address on the protocol, which goes to `address`; nothing, with the bus error to answer in
    // `errorName` and `message`, when the type is neither or the contact has no such address.
    static std::optional<QVariantMap> channelRequest(uint contactId, const QString &protocol,
                                                     int channelType, QString *address,
                                                     QString *errorName, QString *message);

    static QString contactsPath();
    // The contact's address on the protocol; empty when the contacts file has none.
    static QString addressOf(uint contactId, const QString &protocol);

private:
    FileAccountManager *m_accounts;
};
