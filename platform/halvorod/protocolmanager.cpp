// SPDX-License-Identifier: LGPL-2.1-or-later
#include "protocolmanager.h"

#include "clientlimits.h"
#include "protocolmanageradaptor.h"
#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusMessage>

// Every call first checks the .manager files, so that a manager installed while the daemon runs is
// seen without a restart; while managers on the bus are still being asked, the call waits for
// their answers (a few seconds at most) without holding up the daemon.
ProtocolManager::ProtocolManager(ManagerRegistry *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry)
{
    new ProtocolManagerAdaptor(this);
}

template <typename Compute> auto ProtocolManager::answer(Compute compute) -> decltype(compute())
{
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return {};
    m_registry->rescan();
    if (m_registry->settled() || !calledFromDBus()) {
        const auto result = compute();
        Halvoro::ClientLimits::replied(*this,
                                       Halvoro::ClientLimits::sizeOf(QVariant::fromValue(result)));
        return result;
    }
    setDelayedReply(true);
    m_registry->whenSettled(this, [bus = connection(), call = message(), compute, work] {
        const QVariant result = QVariant::fromValue(compute());
        bus.send(call.createReply(result));
        Halvoro::ClientLimits::repliedLater(call, Halvoro::ClientLimits::sizeOf(result));
    });
    return {};
}

QStringList ProtocolManager::supportedProtocols()
{
    return answer([this] { return m_registry->protocols(); });
}

QStringList ProtocolManager::allConnectionManagers()
{
    return answer([this] { return m_registry->managers(); });
}

QStringList ProtocolManager::connectionManagersForProtocol(const QString &protocol)
{
    return answer([this, protocol] { return m_registry->managersFor(protocol); });
}

QString ProtocolManager::defaultConnectionManagerForProtocol(const QString &protocol)
{
    return answer([this, protocol] { return m_registry->defaultFor(protocol); });
}

bool ProtocolManager::setDefaultConnectionManagerForProtocol(const QString &protocol,
                                                             const QString &manager)
{
    return answer([this, protocol, manager] {
        const bool accepted = m_registry->setDefault(protocol, manager);
        if (accepted)
            Halvoro::debug() << "Default connection manager of" << protocol << "is now" << manager;
        return accepted;
    });
}
