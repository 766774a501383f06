// SPDX-License-Identifier: LGPL-2.1-or-later
#include "halvorotypes.h"

#include <QDBusMetaType>

namespace Halvoro {

// Streams the library's value types to and from D-Bus structures and registers them with Qt. Each
// writing operator and its reading partner must keep the same field order, because a D-Bus
// structure carries types and positions but no field names. QtDBus finds these operators through
// the registration below, which must therefore precede the first call carrying such a type.
QDBusArgument &operator<<(QDBusArgument &argument, const LogEntry &entry)
{
    argument.beginStructure();
    argument << entry.startTime << entry.connectTime << entry.endTime << entry.protocol
             << entry.incoming << entry.contacts;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, LogEntry &entry)
{
    argument.beginStructure();
    argument >> entry.startTime >> entry.connectTime >> entry.endTime >> entry.protocol
        >> entry.incoming >> entry.contacts;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const ChannelInfo &info)
{
    argument.beginStructure();
    // The int channelType goes out as i, the two uint handle fields as uu; changing a member's
    // type changes the signature.
    argument << info.connectionService << info.connectionPath << info.channelService
             << info.channelPath << info.channelType << info.targetHandleType
             << info.targetHandleId;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ChannelInfo &info)
{
    argument.beginStructure();
    argument >> info.connectionService >> info.connectionPath >> info.channelService
        >> info.channelPath >> info.channelType >> info.targetHandleType >> info.targetHandleId;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    // Without a name argument: these names are the types' own (Q_DECLARE_METATYPE, and Qt's
    // spelling of QList<unsigned int>), and a name given would only be parsed again.
    qRegisterMetaType<LogEntry>();
    qRegisterMetaType<ChannelInfo>();
    qRegisterMetaType<QList<uint>>();
    qDBusRegisterMetaType<LogEntry>();
    qDBusRegisterMetaType<ChannelInfo>();
    qDBusRegisterMetaType<QList<uint>>();
}

void registerLogEntryList()
{
    qRegisterMetaType<QList<LogEntry>>();
    // A list's signature is built from its element's, so registerTypes must also have run before a
    // list is marshalled.
    qDBusRegisterMetaType<QList<LogEntry>>();
}

} // namespace Halvoro
