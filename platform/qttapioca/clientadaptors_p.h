// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to QtTapioca: the bus side of one registered client. ClientObject is the exported
// object; the three adaptors put the Client, Client.Observer and Client.Handler interfaces on it
// and forward every call to it.
#pragma once

#include "abstractclient.h"
#include "telepathy.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantMap>

#include <functional>
#include <utility>

namespace QtTapioca::Internal {

// An argument of a call kept as it came, unread, with the bus type of a T: it is read only once
// its caller has been checked, so that a stranger's huge call is refused before anything is made
// of it.
template <typename T> struct Unread
{
    QDBusArgument argument;
    T read() const { return qdbus_cast<T>(argument); }
};

template <typename T> QDBusArgument &operator<<(QDBusArgument &argument, const Unread<T> &)
{
    // Written only for the type's signature.
    return argument << T();
}

template <typename T>
const QDBusArgument &operator>>(const QDBusArgument &argument, Unread<T> &unread)
{
    unread.argument = argument;
    return argument;
}

using UnreadChannels = Unread<QList<ChannelDetails>>;
using UnreadPaths = Unread<QList<QDBusObjectPath>>;
using UnreadMap = Unread<QVariantMap>;

// Who owns the channel dispatcher's name, followed without a call that waits: asked once, then
// kept up to date by the bus's NameOwnerChanged, which comes before any call of a new owner.
class DispatcherOwner : public QObject
{
    Q_OBJECT
public:
    DispatcherOwner(const QDBusConnection &bus, QObject *parent);
    // Calls `then` with the owner's unique name (empty: nobody) once it is known, at once but
    // in the registrar's first moments; not once `context` is gone.
    void whenKnown(QObject *context, std::function<void(const QString &owner)> then);

private:
    void learn(const QString &owner);

    QString m_owner;
    bool m_known = false;
    QList<std::pair<QPointer<QObject>, std::function<void(const QString &)>>> m_waiting;
};

class ClientObject : public QObject
{
    Q_OBJECT
public:
    // `dispatch` builds the objects of a checked dispatch and calls the client with them; it is
    // run after the dispatcher has had its answer.
    using Dispatch = std::function<void(ClientObject *, const DispatchDetails &, bool handled)>;
    ClientObject(AbstractClient *client, const QDBusConnection &bus, DispatcherOwner *dispatcher,
                 Dispatch dispatch, QObject *parent);

    // Null when the client does not implement this role.
    AbstractObserver *observer() const { return m_observer; }
    AbstractHandler *handler() const { return m_handler; }
    // Names the role interfaces only; it matches the set of optional adaptors made in the
    // constructor and must be kept in step with them.
    QStringList interfaces() const;

    void observeChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                         const UnreadChannels &channels, const UnreadMap &info,
                         const QDBusMessage &message);
    void handleChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                        const UnreadChannels &channels, const UnreadMap &info,
                        const QDBusMessage &message);

    // Built from a QSet, so the order of the paths is unspecified.
    QList<QDBusObjectPath> handledChannels() const;
    void channelHandled(const QString &path) { m_handled.insert(path); }
    // Does nothing for a path that is not listed, so it may be called for a client that only
    // observed the channel.
    void channelGone(const QString &path) { m_handled.remove(path); }

private:
    // Calls `checked` with the details of a call once its caller is known to be the dispatcher
    // and its arguments are sound; else an error reply is sent. The arguments are read only
    // then.
    void check(const QDBusObjectPath &account, const QDBusObjectPath &connection,
               const UnreadChannels &channels, const UnreadMap &info, const QDBusMessage &message,
               std::function<void(const DispatchDetails &)> checked);
    void refuse(const QDBusMessage &message, const QString &error, const QString &text);

    AbstractObserver *m_observer;
    AbstractHandler *m_handler;
    QDBusConnection m_bus;
    DispatcherOwner *m_dispatcher;
    Dispatch m_dispatch;
    // Paths of the channels this client has accepted as a handler, published as HandledChannels.
    QSet<QString> m_handled;
};

class ClientAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", TELEPATHY_CLIENT_INTERFACE)
    Q_PROPERTY(QStringList Interfaces READ interfaces)
public:
    explicit ClientAdaptor(ClientObject *parent)
        : QDBusAbstractAdaptor(parent)
        , m_client(parent)
    {}
    QStringList interfaces() const { return m_client->interfaces(); }

private:
    ClientObject *m_client;
};

class ObserverAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", TELEPATHY_OBSERVER_INTERFACE)
    Q_PROPERTY(QList<QVariantMap> ObserverChannelFilter READ filter)
    Q_PROPERTY(bool Recover READ recover)
    Q_PROPERTY(bool DelayApprovers READ delayApprovers)
public:
    explicit ObserverAdaptor(ClientObject *parent)
        : QDBusAbstractAdaptor(parent)
        , m_client(parent)
    {}
    // Asked of the client at each property read, not cached here.
    QList<QVariantMap> filter() const { return m_client->observer()->observerFilter(); }
    bool recover() const { return m_client->observer()->recover(); }
    bool delayApprovers() const { return false; }

public Q_SLOTS:
    void ObserveChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                         const QtTapioca::Internal::UnreadChannels &channels,
                         const QDBusObjectPath &dispatchOperation,
                         const QtTapioca::Internal::UnreadPaths &requestsSatisfied,
                         const QtTapioca::Internal::UnreadMap &info, const QDBusMessage &message)
    {
        Q_UNUSED(dispatchOperation)
        Q_UNUSED(requestsSatisfied)
        m_client->observeChannels(account, connection, channels, info, message);
    }

private:
    ClientObject *m_client;
};

class HandlerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", TELEPATHY_HANDLER_INTERFACE)
    Q_PROPERTY(QList<QVariantMap> HandlerChannelFilter READ filter)
    Q_PROPERTY(bool BypassApproval READ bypassApproval)
    Q_PROPERTY(QStringList Capabilities READ capabilities)
    Q_PROPERTY(QList<QDBusObjectPath> HandledChannels READ handledChannels)
public:
    explicit HandlerAdaptor(ClientObject *parent)
        : QDBusAbstractAdaptor(parent)
        , m_client(parent)
    {}
    QList<QVariantMap> filter() const { return m_client->handler()->handlerFilter(); }
    bool bypassApproval() const { return m_client->handler()->bypassApproval(); }
    QStringList capabilities() const { return m_client->handler()->capabilities(); }
    QList<QDBusObjectPath> handledChannels() const { return m_client->handledChannels(); }

public Q_SLOTS:
    void HandleChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                        const QtTapioca::Internal::UnreadChannels &channels,
                        const QtTapioca::Internal::UnreadPaths &requestsSatisfied,
                        qulonglong userActionTime, const QtTapioca::Internal::UnreadMap &info,
                        const QDBusMessage &message)
    {
        Q_UNUSED(requestsSatisfied)
        Q_UNUSED(userActionTime)
        m_client->handleChannels(account, connection, channels, info, message);
    }

private:
    ClientObject *m_client;
};

} // namespace QtTapioca::Internal

Q_DECLARE_METATYPE(QtTapioca::Internal::UnreadChannels)
Q_DECLARE_METATYPE(QtTapioca::Internal::UnreadPaths)
Q_DECLARE_METATYPE(QtTapioca::Internal::UnreadMap)
