#include "halvorotypes.h"

#include <QDBusMetaType>

namespace Halvoro {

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
    qRegisterMetaType<LogEntry>("Halvoro::LogEntry");
    qRegisterMetaType<ChannelInfo>("Halvoro::ChannelInfo");
    qRegisterMetaType<QList<uint>>("QList<uint>");
    qRegisterMetaType<QList<LogEntry>>("QList<Halvoro::LogEntry>");
    qDBusRegisterMetaType<LogEntry>();
    qDBusRegisterMetaType<ChannelInfo>();
    qDBusRegisterMetaType<QList<uint>>();
    qDBusRegisterMetaType<QList<LogEntry>>();
}

} // namespace Halvoro
