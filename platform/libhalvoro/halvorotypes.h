// SPDX-License-Identifier: LGPL-2.1-or-later
// Value types of the client library that cross the bus, and their registration.
#pragma once

#include "halvoroexport.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace Halvoro {

// One logged channel; on the bus (uuusbas), in the log file one line of six fields.
struct LogEntry
{
    uint startTime = 0;   // Unix seconds: handed to the logger
    uint connectTime = 0; // Unix seconds: counted as connected; 0 if never
    uint endTime = 0;     // Unix seconds: closed; 0 while open
    QString protocol;
    bool incoming = false; // opened by the remote side
    QStringList contacts;
};

// The daemon's description of a channel it opened for a contact request; on the bus (sosoiuu).
struct ChannelInfo
{
    QString connectionService;
    QDBusObjectPath connectionPath;
    QString channelService;
    QDBusObjectPath channelPath;
    int channelType = 0; // 0 text, 1 call
    uint targetHandleType = 0;
    uint targetHandleId = 0;
};

HALVORO_EXPORT QDBusArgument &operator<<(QDBusArgument &argument, const LogEntry &entry);
HALVORO_EXPORT const QDBusArgument &operator>>(const QDBusArgument &argument, LogEntry &entry);
HALVORO_EXPORT QDBusArgument &operator<<(QDBusArgument &argument, const ChannelInfo &info);
HALVORO_EXPORT const QDBusArgument &operator>>(const QDBusArgument &argument, ChannelInfo &info);

// Registers the types above and "QList<uint>" with the meta-type system and the bus marshalling.
HALVORO_EXPORT void registerTypes();
// Registers the list of log entries (a(uuusbas)) of the log's batch reader the same way; called
// where its adaptor or proxy is made, so that programs that never read a batch do not pay for it.
// Calling it again does nothing more.
HALVORO_EXPORT void registerLogEntryList();

} // namespace Halvoro

Q_DECLARE_METATYPE(Halvoro::LogEntry)
Q_DECLARE_METATYPE(Halvoro::ChannelInfo)
