// SPDX-License-Identifier: LGPL-2.1-or-later
// /ProtocolManager: the protocols and connection managers installed, and each protocol's default.
#pragma once

#include "managerregistry.h"

#include <QDBusContext>
#include <QObject>
#include <QStringList>

class ProtocolManager : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    ProtocolManager(ManagerRegistry *registry, QObject *parent);

    QStringList supportedProtocols();
    QStringList allConnectionManagers();
    QStringList connectionManagersForProtocol(const QString &protocol);
    QString defaultConnectionManagerForProtocol(const QString &protocol);
    bool setDefaultConnectionManagerForProtocol(const QString &protocol, const QString &manager);

private:
    // The result of `compute`, once the registry has settled; when it has not yet, the call is
    // answered later and the returned value is a placeholder.
    template <typename Compute> auto answer(Compute compute) -> decltype(compute());

    ManagerRegistry *m_registry;
};
