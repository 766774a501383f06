// SPDX-License-Identifier: LGPL-2.1-or-later
#include "connection.h"
#include "connection_p.h"

#include "callchannel.h"
#include "contact.h"
#include "peercall_p.h"
#include "telepathy.h"
#include "textchannel.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>

namespace QtTapioca {

using namespace Internal;

Connection::Connection(const QString &serviceName, const QString &objectPath, QObject *parent)
    : DBusProxyObject(serviceName, objectPath, parent)
    , d(new Private(this))
{
    subscribe(this, serviceName, objectPath, Telepathy::requestsInterface,
              QStringLiteral("ChannelClosed"), [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  if (!args.isEmpty())
                      d->channelEnded(args.first().value<QDBusObjectPath>().path());
              });
    subscribe(this, serviceName, objectPath, Telepathy::connectionInterface,
              QStringLiteral("StatusChanged"), [this](const QDBusMessage &message) {
                  if (message.arguments().value(0).toUInt() == 2)
                      d->allChannelsEnded();
              });
    auto *watcher = new QDBusServiceWatcher(serviceName, bus(),
                                            QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { d->allChannelsEnded(); });
}

Connection::~Connection()
{
    delete d;
}

QList<Channel *> Connection::openChannels()
{
    QList<std::pair<QString, QVariantMap>> listed;
    const QVariant channels =
        get(serviceName(), objectPath(), Telepathy::requestsInterface, QStringLiteral("Channels"));
    if (hasSignature(channels, "a(oa{sv})")) {
        const QDBusArgument argument = channels.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            QDBusObjectPath path;
            QVariantMap properties;
            argument.beginStructure();
            argument >> path >> properties;
            argument.endStructure();
            listed.append({path.path(), properties});
        }
        argument.endArray();
    } else {
        // A manager older than the Requests interface lists channels with ListChannels.
        const QDBusMessage reply = call(serviceName(), objectPath(), Telepathy::connectionInterface,
                                        QStringLiteral("ListChannels"));
        if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a(osuu)")) {
            const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
            argument.beginArray();
            while (!argument.atEnd()) {
                QDBusObjectPath path;
                QString type;
                uint handleType = 0, handle = 0;
                argument.beginStructure();
                argument >> path >> type >> handleType >> handle;
                argument.endStructure();
                listed.append({path.path(),
                               {{Telepathy::channelTypeKey, type},
                                {Telepathy::targetHandleTypeKey, handleType},
                                {Telepathy::targetHandleKey, handle}}});
            }
            argument.endArray();
        }
    }

    QList<Channel *> result;
    for (const auto &[path, properties] : listed) {
        Channel *channel = d->channelFor(path, properties);
        if (channel && !result.contains(channel))
            result.append(channel);
    }
    return result;
}

Channel *Connection::channel(const QString &objectPath)
{
    const QList<Channel *> channels = openChannels();
    for (Channel *channel : channels)
        if (channel->objectPath() == objectPath)
            return channel;
    return nullptr;
}

Channel *Connection::channel(const QString &objectPath, const QVariantMap &immutableProperties)
{
    if (Channel *known = d->open.value(objectPath))
        return known;
    Channel *channel = d->channelFor(objectPath, immutableProperties);
    if (!channel)
        return nullptr;
    // Closed is followed from here on; a channel that is already gone would never send it.
    if (!get(serviceName(), objectPath, Telepathy::channelInterface, QStringLiteral("ChannelType"))
             .isValid())
        QMetaObject::invokeMethod(
            channel,
            [this, objectPath, channel] {
                if (d->open.value(objectPath) == channel)
                    d->channelEnded(objectPath);
            },
            Qt::QueuedConnection);
    return channel;
}

QString Connection::protocol()
{
    if (d->protocol.isEmpty()) {
        const QDBusMessage reply = call(serviceName(), objectPath(), Telepathy::connectionInterface,
                                        QStringLiteral("GetProtocol"));
        if (succeeded(reply))
            d->protocol = reply.arguments().value(0).toString();
    }
    return d->protocol;
}

Contact *Connection::userContact()
{
    const uint self = getAll(serviceName(), objectPath(), Telepathy::connectionInterface)
                          .value(QStringLiteral("SelfHandle"))
                          .toUInt();
    return self ? contact(self) : nullptr;
}

Contact *Connection::contact(uint handle)
{
    if (handle == 0)
        return nullptr;
    return d->contacts({handle}).value(0);
}

Channel *Connection::Private::channelFor(const QString &path, const QVariantMap &properties)
{
    if (Channel *known = open.value(path))
        return known;
    const QString type = properties.value(Telepathy::channelTypeKey).toString();
    if (type.isEmpty())
        return nullptr;
    QStringList interfaces;
    if (properties.contains(Telepathy::interfacesKey))
        interfaces = properties.value(Telepathy::interfacesKey).toStringList();
    else
        interfaces =
            get(q->serviceName(), path, Telepathy::channelInterface, QStringLiteral("Interfaces"))
                .toStringList();
    const uint handleType = properties.value(Telepathy::targetHandleTypeKey).toUInt();
    const uint handle = properties.value(Telepathy::targetHandleKey).toUInt();
    QString id = properties.value(Telepathy::targetIdKey).toString();
    if (id.isEmpty() && handle != 0)
        id = inspect(handleType, handle);

    ChannelTarget *target = handleType == 1 ? new Contact(q, handleType, handle, id, nullptr)
                                            : new ChannelTarget(q, handleType, handle, id, nullptr);
    Channel *channel = nullptr;
    if (type == Telepathy::textType)
        channel = new TextChannel(q, path, type, interfaces, target);
    else if (type == Telepathy::callType)
        channel = new CallChannel(q, path, type, interfaces, target);
    else
        channel = new Channel(q, path, type, interfaces, target);
    subscribe(channel, q->serviceName(), path, Telepathy::channelInterface,
              QStringLiteral("Closed"), [this, path](const QDBusMessage &) { channelEnded(path); });
    open.insert(path, channel);
    return channel;
}

QString Connection::Private::inspect(uint handleType, uint handle)
{
    const QDBusMessage reply =
        call(q->serviceName(), q->objectPath(), Telepathy::connectionInterface,
             QStringLiteral("InspectHandles"), {handleType, uintArray({handle})});
    return succeeded(reply) ? reply.arguments().value(0).toStringList().value(0) : QString();
}

QList<Contact *> Connection::Private::contacts(const QList<uint> &handles)
{
    QList<uint> missing;
    for (uint handle : handles)
        if (!known.contains(handle) && !missing.contains(handle))
            missing.append(handle);
    if (!missing.isEmpty()) {
        QHash<uint, QString> ids;
        const QDBusMessage reply =
            call(q->serviceName(), q->objectPath(), Telepathy::contactsInterface,
                 QStringLiteral("GetContactAttributes"), {uintArray(missing), QStringList(), true});
        if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a{ua{sv}}")) {
            const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
            argument.beginMap();
            while (!argument.atEnd()) {
                uint handle = 0;
                QVariantMap attributes;
                argument.beginMapEntry();
                argument >> handle >> attributes;
                argument.endMapEntry();
                ids.insert(handle, attributes.value(Telepathy::contactIdAttribute).toString());
            }
            argument.endMap();
        }
        for (uint handle : missing) {
            QString id = ids.value(handle);
            if (id.isEmpty())
                id = inspect(1, handle);
            known.insert(handle, new Contact(q, 1, handle, id, q));
        }
    }
    QList<Contact *> result;
    for (uint handle : handles)
        result.append(known.value(handle));
    return result;
}

void Connection::Private::learn(uint handle, const QString &id)
{
    if (handle != 0 && !id.isEmpty() && !known.contains(handle))
        known.insert(handle, new Contact(q, 1, handle, id, q));
}

void Connection::Private::channelEnded(const QString &path)
{
    Channel *channel = open.take(path);
    if (!channel)
        return;
    Q_EMIT channel->closed();
    // Freed once the emission is over, so that every receiver of closed() can still read it; a
    // channel of the same path that opens again gets a new object.
    channel->deleteLater();
}

void Connection::Private::allChannelsEnded()
{
    const QStringList paths = open.keys();
    for (const QString &path : paths)
        channelEnded(path);
}

} // namespace QtTapioca
