// SPDX-License-Identifier: LGPL-2.1-or-later
#include "channel.h"

#include "channeltarget.h"
#include "connection.h"
#include "contactgroup.h"
#include "telepathy.h"

namespace QtTapioca {

// Holds what is fixed when a channel is made (its connection, target, type and interface list) and
// answers from that without asking the bus. The group is the exception: it is built on the first
// request that finds it readable and then kept.
class Q_DECL_HIDDEN Channel::Private
{
public:
    Connection *connection;
    ChannelTarget *target;
    QString type;
    QStringList interfaces;
    ContactGroup *group = nullptr;
};

Channel::Channel(Connection *connection, const QString &objectPath, const QString &channelType,
                 const QStringList &interfaces, ChannelTarget *target)
    : DBusProxyObject(connection->serviceName(), objectPath, connection)
    , d(new Private{connection, target, channelType, interfaces})
{
    // Connection passes the target without a parent; from here on it is freed together with the
    // channel.
    target->setParent(this);
}

Channel::~Channel()
{
    delete d;
}

Connection *Channel::connection() const
{
    return d->connection;
}

ChannelTarget *Channel::target() const
{
    return d->target;
}

bool Channel::hasGroupSupport() const
{
    return d->interfaces.contains(Telepathy::groupInterface);
}

ContactGroup *Channel::contactGroup()
{
    // A null result can therefore mean no group support, which is permanent, or a failed read,
    // which the next call tries again.
    if (!d->group && hasGroupSupport()) {
        // The group reads its members itself; one that cannot is dropped, and asked again later.
        bool readable = false;
        auto *group = new ContactGroup(this, &readable);
        if (readable)
            d->group = group;
        else
            delete group;
    }
    return d->group;
}

QString Channel::channelType() const
{
    return d->type;
}

} // namespace QtTapioca
