#include "protocolmanager.h"

#include "protocolmanageradaptor.h"
#include "toolframe.h"

// Every call reads the .manager files again, so that a manager installed while the daemon runs is
// seen without a restart.
ProtocolManager::ProtocolManager(ManagerRegistry *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry)
{
    new ProtocolManagerAdaptor(this);
}

QStringList ProtocolManager::supportedProtocols()
{
    m_registry->rescan();
    return m_registry->protocols();
}

QStringList ProtocolManager::allConnectionManagers()
{
    m_registry->rescan();
    return m_registry->managers();
}

QStringList ProtocolManager::connectionManagersForProtocol(const QString &protocol)
{
    m_registry->rescan();
    return m_registry->managersFor(protocol);
}

QString ProtocolManager::defaultConnectionManagerForProtocol(const QString &protocol)
{
    m_registry->rescan();
    return m_registry->defaultFor(protocol);
}

bool ProtocolManager::setDefaultConnectionManagerForProtocol(const QString &protocol,
                                                             const QString &manager)
{
    m_registry->rescan();
    const bool accepted = m_registry->setDefault(protocol, manager);
    if (accepted)
        Halvoro::debug() << "Default connection manager of" << protocol << "is now" << manager;
    return accepted;
}
