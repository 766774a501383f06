// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to QtTapioca: what a Connection keeps, shared with the classes that look up contacts.
#pragma once

#include "connection.h"

#include <QHash>
#include <QVariantMap>

namespace QtTapioca {

class Q_DECL_HIDDEN Connection::Private
{
public:
    explicit Private(Connection *q)
        : q(q)
    {}

    Channel *channelFor(const QString &path, const QVariantMap &properties);
    QList<Contact *> contacts(const QList<uint> &handles);
    // Makes the contact of a handle whose identifier is already known, if it is new.
    void learn(uint handle, const QString &id);
    QString inspect(uint handleType, uint handle);
    void channelEnded(const QString &path);
    void allChannelsEnded();

    Connection *q;
    QString protocol;
    QHash<QString, Channel *> open; // by object path
    QHash<uint, Contact *> known;
};

} // namespace QtTapioca
