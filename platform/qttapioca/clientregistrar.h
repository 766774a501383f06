// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "qttapiocaexport.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace QtTapioca {

class AbstractClient;

// Puts Telepathy clients on a bus: for a client named <Name> it owns the bus name
// org.freedesktop.Telepathy.Client.<Name> and exports /org/freedesktop/Telepathy/Client/<Name>
// (dots become "/") with the Client interface and, as the client is an AbstractObserver or an
// AbstractHandler, the Observer and Handler interfaces.
//
// Only the owner of org.freedesktop.Telepathy.ChannelDispatcher may call ObserveChannels and
// HandleChannels; a call that names no Telepathy connection, or a channel outside it, is refused
// with org.freedesktop.Telepathy.Error.InvalidArgument. For each dispatch the registrar builds one
// Connection (kept while any channel handed over on it is open) and the Channel objects from the
// details the dispatcher passed, without asking the connection for its list of channels.
class QTTAPIOCA_EXPORT ClientRegistrar : public QObject
{
    Q_OBJECT
public:
    explicit ClientRegistrar(const QDBusConnection &bus, QObject *parent = nullptr);
    ~ClientRegistrar() override;

    // Exports the client and claims its name, not queueing for it. False, with nothing left on
    // the bus, when the name is not a valid client name, is already registered here or is owned
    // by another connection. The client must outlive the registrar or be unregistered first.
    bool registerClient(AbstractClient *client, const QString &name);
    void unregisterClient(const QString &name);

    // The bus name and object path of a client name.
    static QString busName(const QString &name);
    static QString objectPath(const QString &name);

private:
    class Private;
    Private *d;
};

} // namespace QtTapioca
