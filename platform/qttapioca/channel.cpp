#include "channel.h"

#include "channeltarget.h"
#include "connection.h"
#include "contactgroup.h"
#include "peercall_p.h"
#include "telepathy.h"

namespace QtTapioca {

using namespace Internal;

class Channel::Private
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
    if (!d->group && hasGroupSupport()) {
        bool ok = false;
        const QVariantMap group =
            getAll(serviceName(), objectPath(), Telepathy::groupInterface, &ok);
        if (ok && group.contains(QStringLiteral("Members")))
            d->group = new ContactGroup(this);
    }
    return d->group;
}

QString Channel::channelType() const
{
    return d->type;
}

} // namespace QtTapioca
