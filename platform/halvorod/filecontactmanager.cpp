// SPDX-License-Identifier: LGPL-2.1-or-later
#include "filecontactmanager.h"

#include "clientlimits.h"
#include "contactmanageradaptor.h"
#include "fileaccountmanager.h"
#include "halvoronames.h"
#include "statefiles.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusMessage>

// Opens a channel to a contact for a bus caller and answers once the outcome is known. A request
// passes the client limits, the account check and the building of the channel request, in that
// order, and ends early at the first that fails. After that the reply is delayed: the account is
// brought online, then the channel is requested on its connection, and one of the two nested
// callbacks sends the single answer.
FileContactManager::FileContactManager(FileAccountManager *accounts, QObject *parent)
    : ContactService(parent)
    , m_accounts(accounts)
{
    // Owned by this object as its parent. main() registers the object with ExportAdaptors, so its
    // bus methods are those of the adaptor.
    new ContactManagerAdaptor(this);
}

Halvoro::ChannelInfo FileContactManager::contactContactUsingAccount(uint contactId,
                                                                    uint accountHandle,
                                                                    int channelType,
                                                                    bool suppressHandler)
{
    // The value returned here is never sent: errors and the delayed reply take its place.
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return noConnection();
    // hasAccount() reads the accounts file again if it was replaced, so an account just added by
    // another daemon is found here.
    if (!m_accounts->hasAccount(accountHandle)) {
        refuseUnknownAccount(accountHandle);
        return noConnection();
    }
    QString address;
    const std::optional<QVariantMap> request =
        channelRequest(contactId, m_accounts->protocolOf(accountHandle), channelType, &address);
    if (!request)
        return noConnection();

    // Set before connectAccount(), so that Qt sends no reply of its own when this method returns.
    // From here on each path has to send one, or the caller waits until its timeout.
    setDelayedReply(true);
    // Copied because the context's message is valid only during this call, while the callbacks may
    // run after it.
    const QDBusMessage call = QDBusContext::message();
    Halvoro::debug() << "Contacting" << address << "through account" << accountHandle;
    // `work` goes with the last copy of these callbacks, once the answer is sent.
    m_accounts->connectAccount(accountHandle, [=, held = work](AccountConnection *connection,
                                                               const QString &,
                                                               const QString &message) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!connection) {
            // No connection: the caller learns it from the empty connectionService.
            Halvoro::warning() << "No connection for account" << accountHandle << ":" << message;
            bus.send(call.createReply(QVariant::fromValue(noConnection())));
            return;
        }
        // Taken by value now, so that the inner callback need not touch the connection, which may
        // be gone by then.
        const QString service = connection->service();
        const QDBusObjectPath path = connection->path();
        // Text channels are reused when one is open already; a call is always a new one.
        connection->requestChannel(
            *request, channelType == TextChannel, suppressHandler,
            [=, held = held](bool ok, const QString &errorName, const QString &why,
                             const ChannelDetails &channel) {
                QDBusConnection bus = QDBusConnection::sessionBus();
                if (!ok) {
                    Halvoro::warning() << "The channel to" << address << "was refused:" << why;
                    // Either of these two errors becomes errorNotSupported; another one, such as a
                    // network failure, becomes errorConnectionError. Both carry the reason as
                    // text.
                    const bool unsupported = errorName == Telepathy::notImplementedError
                                             || errorName == Telepathy::notCapableError;
                    bus.send(call.createErrorReply(unsupported ? Halvoro::errorNotSupported
                                                               : Halvoro::errorConnectionError,
                                                   why));
                    return;
                }
                bus.send(call.createReply(
                    QVariant::fromValue(channelReply(service, path, channel, channelType))));
            });
    });
    return noConnection();
}
