// SPDX-License-Identifier: LGPL-2.1-or-later
// Names of the Telepathy D-Bus API, as the daemon and the client layer speak it to connection
// managers.
#pragma once

#include <QString>

// The client interfaces as plain literals too, for the adaptors' Q_CLASSINFO (moc reads literals).
#define TELEPATHY_CLIENT_INTERFACE "org.freedesktop.Telepathy.Client"
#define TELEPATHY_OBSERVER_INTERFACE "org.freedesktop.Telepathy.Client.Observer"
#define TELEPATHY_HANDLER_INTERFACE "org.freedesktop.Telepathy.Client.Handler"

namespace Telepathy {

inline const QString prefix = QStringLiteral("org.freedesktop.Telepathy");
inline const QString managerInterface =
    QStringLiteral("org.freedesktop.Telepathy.ConnectionManager");
// A connection manager's bus name is this and its name.
inline const QString managerServicePrefix =
    QStringLiteral("org.freedesktop.Telepathy.ConnectionManager.");
inline const QString connectionInterface = QStringLiteral("org.freedesktop.Telepathy.Connection");
inline const QString requestsInterface =
    QStringLiteral("org.freedesktop.Telepathy.Connection.Interface.Requests");
inline const QString contactsInterface =
    QStringLiteral("org.freedesktop.Telepathy.Connection.Interface.Contacts");
inline const QString presenceInterface =
    QStringLiteral("org.freedesktop.Telepathy.Connection.Interface.SimplePresence");
inline const QString channelInterface = QStringLiteral("org.freedesktop.Telepathy.Channel");
inline const QString groupInterface =
    QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Group");
inline const QString messagesInterface =
    QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Messages");
inline const QString textType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text");
inline const QString callType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Call1");
inline const QString streamedMediaType =
    QStringLiteral("org.freedesktop.Telepathy.Channel.Type.StreamedMedia");
inline const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString protocolParametersKey =
    QStringLiteral("org.freedesktop.Telepathy.Protocol.Parameters");
inline const QString connectionPathPrefix =
    QStringLiteral("/org/freedesktop/Telepathy/Connection/");

// Mission Control: the account manager, its accounts, the channel dispatcher and its requests.
inline const QString accountManagerService =
    QStringLiteral("org.freedesktop.Telepathy.AccountManager");
inline const QString accountManagerPath =
    QStringLiteral("/org/freedesktop/Telepathy/AccountManager");
inline const QString accountManagerInterface =
    QStringLiteral("org.freedesktop.Telepathy.AccountManager");
inline const QString accountInterface = QStringLiteral("org.freedesktop.Telepathy.Account");
// An account's path is this and <manager>/<protocol>/<account>.
inline const QString accountPathPrefix = QStringLiteral("/org/freedesktop/Telepathy/Account/");
inline const QString dispatcherService =
    QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher");
inline const QString dispatcherPath =
    QStringLiteral("/org/freedesktop/Telepathy/ChannelDispatcher");
inline const QString dispatcherInterface =
    QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher");
inline const QString channelRequestInterface =
    QStringLiteral("org.freedesktop.Telepathy.ChannelRequest");

// The clients that the dispatcher hands channels to: org.freedesktop.Telepathy.Client.<name> at
// /org/freedesktop/Telepathy/Client/<name>.
inline const QString clientServicePrefix = QStringLiteral("org.freedesktop.Telepathy.Client.");
inline const QString clientPathPrefix = QStringLiteral("/org/freedesktop/Telepathy/Client/");
inline const QString clientInterface = QStringLiteral(TELEPATHY_CLIENT_INTERFACE);
inline const QString observerInterface = QStringLiteral(TELEPATHY_OBSERVER_INTERFACE);
inline const QString handlerInterface = QStringLiteral(TELEPATHY_HANDLER_INTERFACE);

// Channel property keys, fully qualified as in requests and channel details.
inline const QString channelTypeKey =
    QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType");
inline const QString interfacesKey = QStringLiteral("org.freedesktop.Telepathy.Channel.Interfaces");
inline const QString targetHandleTypeKey =
    QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType");
inline const QString targetHandleKey =
    QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandle");
inline const QString targetIdKey = QStringLiteral("org.freedesktop.Telepathy.Channel.TargetID");
inline const QString requestedKey = QStringLiteral("org.freedesktop.Telepathy.Channel.Requested");
inline const QString initialAudioKey =
    QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Call1.InitialAudio");

// The contact attribute that holds a contact's identifier.
inline const QString contactIdAttribute =
    QStringLiteral("org.freedesktop.Telepathy.Connection/contact-id");

inline const QString notImplementedError =
    QStringLiteral("org.freedesktop.Telepathy.Error.NotImplemented");
inline const QString notCapableError = QStringLiteral("org.freedesktop.Telepathy.Error.NotCapable");
inline const QString notAvailableError =
    QStringLiteral("org.freedesktop.Telepathy.Error.NotAvailable");
inline const QString invalidArgumentError =
    QStringLiteral("org.freedesktop.Telepathy.Error.InvalidArgument");
inline const QString permissionDeniedError =
    QStringLiteral("org.freedesktop.Telepathy.Error.PermissionDenied");
// The errors of a connection that could not be made or was lost.
inline const QString disconnectedError =
    QStringLiteral("org.freedesktop.Telepathy.Error.Disconnected");
inline const QString networkError = QStringLiteral("org.freedesktop.Telepathy.Error.NetworkError");
inline const QString offlineError = QStringLiteral("org.freedesktop.Telepathy.Error.Offline");
inline const QString authenticationFailedError =
    QStringLiteral("org.freedesktop.Telepathy.Error.AuthenticationFailed");
inline const QString connectionRefusedError =
    QStringLiteral("org.freedesktop.Telepathy.Error.ConnectionRefused");
inline const QString connectionFailedError =
    QStringLiteral("org.freedesktop.Telepathy.Error.ConnectionFailed");
inline const QString connectionLostError =
    QStringLiteral("org.freedesktop.Telepathy.Error.ConnectionLost");

// The values are the ones sent on the bus as unsigned integers, so they must not be renumbered.
// Zero means connected, so a status that was merely zero-initialised reads as Connected.
enum ConnectionStatus : uint { Connected = 0, Connecting = 1, Disconnected = 2 };
// Goes with targetHandleTypeKey: 1 says that the target handle names a contact.
enum HandleType : uint { HandleContact = 1 };

// Connection_Presence_Type: 0 is a presence not set (a connection without presences), 7 one not
// known and 8 an error.
enum PresenceType : uint {
    PresenceUnset = 0,
    PresenceOffline = 1,
    PresenceAvailable = 2,
    PresenceAway = 3,
    PresenceExtendedAway = 4,
    PresenceHidden = 5,
    PresenceBusy = 6,
    PresenceUnknown = 7,
    PresenceError = 8
};

// The conventional SimplePresence status of a presence type from available to busy; "offline"
// for any other.
inline QString conventionalStatus(uint type)
{
    switch (type) {
    case PresenceAvailable:
        return QStringLiteral("available");
    case PresenceAway:
        return QStringLiteral("away");
    case PresenceExtendedAway:
        return QStringLiteral("xa");
    case PresenceHidden:
        return QStringLiteral("hidden");
    case PresenceBusy:
        return QStringLiteral("busy");
    default:
        return QStringLiteral("offline");
    }
}

// Parameter flags of Param_Spec and of the .manager files.
enum ParameterFlag : uint {
    // Each flag is one bit, so a parameter's flags are combined with | and tested with &: a
    // required secret is 1 | 8 = 9.
    Required = 1,
    Register = 2,
    HasDefault = 4,
    Secret = 8,
    DBusProperty = 16
};

inline QString managerService(const QString &manager)
{
    return managerServicePrefix + manager;
}

// Must be given the same name as managerService, since service and path together address one
// manager.
inline QString managerPath(const QString &manager)
{
    return QStringLiteral("/org/freedesktop/Telepathy/ConnectionManager/") + manager;
}

} // namespace Telepathy
