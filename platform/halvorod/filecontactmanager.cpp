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

namespace {
enum ChannelKind { TextChannel = 0, CallChannel = 1 };
} // namespace

Halvoro::ChannelInfo FileContactManager::noConnection()
{
    Halvoro::ChannelInfo info;
    info.connectionPath = QDBusObjectPath(QStringLiteral("/"));
    info.channelPath = QDBusObjectPath(QStringLiteral("/"));
    return info;
}

Halvoro::ChannelInfo FileContactManager::channelReply(const QString &service,
                                                      const QDBusObjectPath &path,
                                                      const ChannelDetails &channel,
                                                      int channelType)
{
    Halvoro::ChannelInfo info;
    info.connectionService = service;
    info.connectionPath = path;
    info.channelService = service;
    info.channelPath = channel.path;
    info.channelType = channelType;
    info.targetHandleType = channel.properties.value(Telepathy::targetHandleTypeKey).toUInt();
    info.targetHandleId = channel.properties.value(Telepathy::targetHandleKey).toUInt();
    return info;
}

FileContactManager::FileContactManager(FileAccountManager *accounts, QObject *parent)
    : ContactService(parent)
    , m_accounts(accounts)
{
    new ContactManagerAdaptor(this);
}

QString FileContactManager::contactsPath()
{
    return StateFiles::configPath(QStringLiteral("contacts"));
}

// Each line of the contacts file: <contact id> <protocol> <address>.
QString FileContactManager::addressOf(uint contactId, const QString &protocol)
{
    for (const QStringList &fields : StateFiles::readFields(contactsPath())) {
        bool ok = false;
        if (fields.size() == 3 && fields.at(0).toUInt(&ok) == contactId && ok
            && fields.at(1) == protocol)
            return fields.at(2);
    }
    return {};
}

std::optional<QVariantMap> FileContactManager::channelRequest(uint contactId,
                                                              const QString &protocol,
                                                              int channelType, QString *address,
                                                              QString *errorName, QString *message)
{
    *errorName = Halvoro::errorInvalidValue;
    if (channelType != TextChannel && channelType != CallChannel) {
        *message =
            QStringLiteral("Channel type %1 is neither 0 (text) nor 1 (call).").arg(channelType);
        return std::nullopt;
    }
    *address = addressOf(contactId, protocol);
    if (address->isEmpty()) {
        *message = QStringLiteral("Contact %1 has no address on protocol %2.")
                       .arg(contactId)
                       .arg(protocol);
        return std::nullopt;
    }
    QVariantMap request{{Telepathy::targetHandleTypeKey, uint(Telepathy::HandleContact)},
                        {Telepathy::targetIdKey, *address}};
    if (channelType == TextChannel) {
        request.insert(Telepathy::channelTypeKey, Telepathy::textType);
    } else {
        request.insert(Telepathy::channelTypeKey, Telepathy::callType);
        request.insert(Telepathy::initialAudioKey, true);
    }
    return request;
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
    if (!m_accounts->hasAccount(accountHandle)) {
        sendErrorReply(Halvoro::errorNoSuchAccount,
                       QStringLiteral("No account has handle %1.").arg(accountHandle));
        return noConnection();
    }
    QString address;
    QString errorName;
    QString why;
    const std::optional<QVariantMap> request = channelRequest(
        contactId, m_accounts->protocolOf(accountHandle), channelType, &address, &errorName, &why);
    if (!request) {
        sendErrorReply(errorName, why);
        return noConnection();
    }

    setDelayedReply(true);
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
