// SPDX-License-Identifier: LGPL-2.1-or-later
// What textdial and voicedial share: the command line, the contact request on the daemon's contact
// manager, the reply test and the connection object of the channel the daemon opened.
#pragma once

#include "contactmanagerproxy.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "qttapioca.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusReply>

enum ContactToolStatus {
    ExitNoChannel = 1, // the connection has no open text channel matching the reply
    ExitNoConnection = 4,
    ExitBadAccount = 10,
    ExitBadContact = 11,
};

// Asks for a channel of `channelType` to the contact through the account on the command line
// (<account-handle> <contact-id>), then hands the connection that carries it and the reply to
// `onConnection`, whose status the tool ends with. The proxy and the reply live until then.
template <typename OnConnection>
int dialContact(QCoreApplication &app, int argc, char **argv, const char *synopsis, int channelType,
                bool suppressHandler, OnConnection onConnection)
{
    if (argc != 3)
        return Halvoro::usage(synopsis);
    // Anything that is not a decimal number in the signed 32-bit range reads as 0.
    const int accountHandle = Halvoro::argument(argv[1]).toInt();
    const int contactId = Halvoro::argument(argv[2]).toInt();
    if (accountHandle <= 0) {
        Halvoro::printfLine("Invalid account handle given (not a number?).");
        return ExitBadAccount;
    }
    if (contactId == 0) {
        Halvoro::printfLine("Invalid contact ID given (not a number?).");
        return ExitBadContact;
    }
    if (!Halvoro::sessionBusConnected())
        return Halvoro::ExitNoBus;
    Halvoro::registerTypes();
    Halvoro::debug() << "D-Bus set up.";

    Halvoro::debug() << "contacting:" << Halvoro::daemonService << Halvoro::contactManagerPath;
    DeNorvacetHalvoroContactManagerInterface manager(
        Halvoro::daemonService, Halvoro::contactManagerPath, QDBusConnection::sessionBus(), &app);
    manager.setTimeout(Halvoro::callTimeoutMs());
    Halvoro::debug() << "ContactManager acquired.";
    // A negative contact id is sent with the same bits (-1 as 4294967295).
    const QDBusReply<Halvoro::ChannelInfo> reply =
        Halvoro::waitForReply(manager.contactContactUsingAccount(
            uint(contactId), uint(accountHandle), channelType, suppressHandler));
    Halvoro::debug() << "Got my reply.";
    if (!reply.isValid()) {
        Halvoro::reportBusError("DBus Error while contacting a contact:", reply.error());
        return Halvoro::ExitBusError;
    }
    const Halvoro::ChannelInfo info = reply.value();
    if (info.connectionService.isEmpty()) {
        Halvoro::debug() << "Some error occurred when creating connection.";
        return ExitNoConnection;
    }
    Halvoro::debug() << "Reply is valid.";

    // Owned by the application object; its construction is not checked.
    auto *connection =
        new QtTapioca::Connection(info.connectionService, info.connectionPath.path(), &app);
    return onConnection(connection, info);
}
