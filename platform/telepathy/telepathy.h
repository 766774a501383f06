// SPDX-License-Identifier: LGPL-2.1-or-later
// Names of the Telepathy D-Bus API, as the daemon and the client layer speak it to connection
// managers.
#pragma once

#include <QString>

namespace Telepathy {

// Shares the D-Bus strings and numbers of Telepathy, so that code which builds a request and code
// which reads a reply compare the same values. The constants are inline, giving one object however
// many sources include the header. Interface names and property keys are used as they stand; a
// manager's bus name and object path are built from its short name by the two functions at the
// end.
inline const QString prefix = QStringLiteral("org.freedesktop.Telepathy");
inline const QString managerInterface =
    QStringLiteral("org.freedesktop.Telepathy.ConnectionManager");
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

// The values are the ones sent on the bus as unsigned integers, so they must not be renumbered.
// Zero means connected, so a status that was merely zero-initialised reads as Connected.
enum ConnectionStatus : uint { Connected = 0, Connecting = 1, Disconnected = 2 };
// Goes with targetHandleTypeKey: 1 says that the target handle names a contact.
enum HandleType : uint { HandleContact = 1 };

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

// For "gabble" this gives "org.freedesktop.Telepathy.ConnectionManager.gabble". The name is
// appended unchecked, so it must already be a valid bus name element.
inline QString managerService(const QString &manager)
{
    return managerInterface + QLatin1Char('.') + manager;
}

// Must be given the same name as managerService, since service and path together address one
// manager.
inline QString managerPath(const QString &manager)
{
    return QStringLiteral("/org/freedesktop/Telepathy/ConnectionManager/") + manager;
}

} // namespace Telepathy
