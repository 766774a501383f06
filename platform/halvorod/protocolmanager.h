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
    ManagerRegistry *m_registry;
};
