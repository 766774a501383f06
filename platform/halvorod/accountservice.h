// SPDX-License-Identifier: LGPL-2.1-or-later
// What /AccountManager and /ContactManager answer, whichever store keeps the accounts: the
// daemon's own files (AccountManager, ContactManager) or Mission Control's account manager
// (McAccountManager, McContactManager). The bus adaptors are made for these two classes, so that
// the tools see the same interface and the same replies from either store.
#pragma once

#include "halvorotypes.h"

#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class AccountService : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual uint addAccount(const QVariantMap &settings) = 0;
    virtual QList<uint> listAccounts() = 0;
    virtual QVariantMap queryAccount(int handle) = 0;
    virtual int statusChange(uint handle, int level) = 0;
    virtual int statusChangeAndMessage(uint handle, int level, const QString &message) = 0;
    virtual void profileDrop(uint handle) = 0;

    // Disconnects or lets go of what the store holds, then calls `done` (at shutdown).
    virtual void disconnectAll(const std::function<void()> &done) = 0;
};

class ContactService : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual Halvoro::ChannelInfo contactContactUsingAccount(uint contactId, uint accountHandle,
                                                            int channelType,
                                                            bool suppressHandler) = 0;
};
