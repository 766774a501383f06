// SPDX-License-Identifier: LGPL-2.1-or-later
// /ContactManager of the file store: opens a text or call channel to a contact through one of the
// user's accounts, on a connection of the daemon's own.
// Contacts are numbered in the contacts file, which gives each its address on each protocol.
#pragma once

#include "accountservice.h"
#include "halvorotypes.h"

class FileAccountManager;

class FileContactManager : public ContactService
{
    Q_OBJECT
public:
    FileContactManager(FileAccountManager *accounts, QObject *parent);

    Halvoro::ChannelInfo contactContactUsingAccount(uint contactId, uint accountHandle,
                                                    int channelType, bool suppressHandler) override;

private:
    FileAccountManager *m_accounts;
};
