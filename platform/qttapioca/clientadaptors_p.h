// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to QtTapioca: the bus side of one registered client. ClientObject is the exported
// object; the three adaptors put the Client, Client.Observer and Client.Handler interfaces on it
// and forward every call to it.
#pragma once

#include "abstractclient.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <functional>

namespace QtTapioca::Internal {

// Receives the dispatcher's D-Bus calls for one client and turns them into calls on that client.
// An adaptor slot passes its arguments to observeChannels or handleChannels, which check them,
// answer the message and then queue m_dispatch, so the client runs only after the reply has been
// sent. The adaptors hold no state of their own: their properties read through to the client or to
// the handled set kept here. An adaptor exists only for a role the client has, and that is what
// makes their use of observer() and handler() valid.
class ClientObject : public QObject
{
    Q_OBJECT
public:
    // `dispatch` builds the objects of a checked dispatch and calls the client with them; it is
    // run after the dispatcher has had its answer.
    using Dispatch = std::function<void(ClientObject *, const DispatchDetails &, bool handled)>;
    ClientObject(AbstractClient *client, const QDBusConnection &bus, Dispatch dispatch,
                 QObject *parent);

    // Null when the client does not implement this role.
    AbstractObserver *observer() const { return m_observer; }
    AbstractHandler *handler() const { return m_handler; }
    // Names the role interfaces only; it matches the set of optional adaptors made in the
    // constructor and must be kept in step with them.
    QStringList interfaces() const;

    void observeChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                         const QList<ChannelDetails> &channels, const QVariantMap &info,
                         const QDBusMessage &message);
    void handleChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                        const QList<ChannelDetails> &channels, const QVariantMap &info,
                        const QDBusMessage &message);

    // Built from a QSet, so the order of the paths is unspecified.
    QList<QDBusObjectPath> handledChannels() const;
    void channelHandled(const QString &path) { m_handled.insert(path); }
    // Does nothing for a path that is not listed, so it may be called for a client that only
    // observed the channel.
    void channelGone(const QString &path) { m_handled.remove(path); }

private:
    // The checked details of a call, or false after an error reply has been sent.
    bool check(const QDBusObjectPath &account, const QDBusObjectPath &connection,
               const QList<ChannelDetails> &channels, const QVariantMap &info,
               const QDBusMessage &message, DispatchDetails *details);
    // Sends the error reply itself; the caller must return afterwards without answering the
    // message again.
    void refuse(const QDBusMessage &message, const QString &error, const QString &text);

    // Both role pointers may refer to the same client object. It is not owned here and must
    // outlive this object.
    AbstractObserver *m_observer;
    AbstractHandler *m_handler;
    // Replies are sent on this connection by hand, because check() turns off QtDBus's automatic
    // ones.
    QDBusConnection m_bus;
    Dispatch m_dispatch;
    // Paths of the channels this client has accepted as a handler, published as HandledChannels.
    QSet<QString> m_handled;
};

// Present on every registered client, whatever its roles, since a dispatcher reads Interfaces here
// to learn which of the others to use.
class ClientAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Telepathy.Client")
    Q_PROPERTY(QStringList Interfaces READ interfaces)
public:
    explicit ClientAdaptor(ClientObject *parent)
        : QDBusAbstractAdaptor(parent)
        , m_client(parent)
    {}
    QStringList interfaces() const { return m_client->interfaces(); }

private:
    // The parent as well as the target: the adaptor is deleted as its child, so the pointer stays
    // valid for the adaptor's life.
    ClientObject *m_client;
};

// Made only for a client that is an AbstractObserver, so observer() is not null in the getters
// below.
class ObserverAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Telepathy.Client.Observer")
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
    // The slot's name and argument order form the D-Bus method. The trailing QDBusMessage is not
    // part of its signature: QtDBus fills it in, and it is needed to check the sender and to reply
    // later.
    void ObserveChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                         const QList<QtTapioca::ChannelDetails> &channels,
                         const QDBusObjectPath &dispatchOperation,
                         const QList<QDBusObjectPath> &requestsSatisfied, const QVariantMap &info,
                         const QDBusMessage &message)
    {
        Q_UNUSED(dispatchOperation)
        Q_UNUSED(requestsSatisfied)
        m_client->observeChannels(account, connection, channels, info, message);
    }

private:
    ClientObject *m_client;
};

// Made only for a client that is an AbstractHandler, so handler() is not null in the getters
// below.
class HandlerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Telepathy.Client.Handler")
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
    // Returns before the client has seen the channels; the reply says only whether they were
    // accepted.
    void HandleChannels(const QDBusObjectPath &account, const QDBusObjectPath &connection,
                        const QList<QtTapioca::ChannelDetails> &channels,
                        const QList<QDBusObjectPath> &requestsSatisfied, qulonglong userActionTime,
                        const QVariantMap &info, const QDBusMessage &message)
    {
        Q_UNUSED(requestsSatisfied)
        Q_UNUSED(userActionTime)
        m_client->handleChannels(account, connection, channels, info, message);
    }

private:
    ClientObject *m_client;
};

} // namespace QtTapioca::Internal
