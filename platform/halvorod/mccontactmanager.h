// SPDX-License-Identifier: LGPL-2.1-or-later
// /ContactManager on Mission Control: a channel to a contact is requested from Mission Control's
// channel dispatcher, with the daemon's own Telepathy handler as the preferred handler, so that the
// tool gets the channel as it does from the daemon's own accounts; the channel is then offered to
// the handlers of the handlers file that Mission Control does not hand channels to itself.
#pragma once

#include "accountservice.h"

class McAccountManager;

class McContactManager : public ContactService
{
    Q_OBJECT
public:
    // `preferredHandler`: the bus name of the daemon's own Telepathy handler.
    McContactManager(McAccountManager *accounts, const QString &preferredHandler, QObject *parent);

    Halvoro::ChannelInfo contactContactUsingAccount(uint contactId, uint accountHandle,
                                                    int channelType, bool suppressHandler) override;

private:
    McAccountManager *m_accounts;
    QString m_preferredHandler;
};
