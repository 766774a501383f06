// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fakedaemon.h"

#include "accountmanageradaptor.h"
#include "contactmanageradaptor.h"
#include "halvoronames.h"
#include "protocolmanageradaptor.h"

#include <QDBusConnection>

// Exports three objects on the session bus whose methods do no work of their own: each passes
// itself, as the QDBusContext of the running call, to FakeDaemon::answer(). That records the call,
// picks the scripted answer for the member name and sends the reply by hand, so the C++ return
// values are placeholders that never reach the caller. Scripts are keyed by member name alone, so
// the three objects share one set of queues. Each adaptor is a child of its object, which thus
// owns it.
FakeAccountManager::FakeAccountManager(FakeDaemon *daemon)
    : m_daemon(daemon)
{
    new AccountManagerAdaptor(this);
}

uint FakeAccountManager::addAccount(const QVariantMap &)
{
    m_daemon->answer(*this);
    return 0;
}

QList<uint> FakeAccountManager::listAccounts()
{
    m_daemon->answer(*this);
    return {};
}

QVariantMap FakeAccountManager::queryAccount(int)
{
    m_daemon->answer(*this);
    return {};
}

int FakeAccountManager::statusChange(uint, int)
{
    m_daemon->answer(*this);
    return 0;
}

int FakeAccountManager::statusChangeAndMessage(uint, int, const QString &)
{
    m_daemon->answer(*this);
    return 0;
}

void FakeAccountManager::profileDrop(uint)
{
    m_daemon->answer(*this);
}

FakeContactManager::FakeContactManager(FakeDaemon *daemon)
    : m_daemon(daemon)
{
    new ContactManagerAdaptor(this);
}

Halvoro::ChannelInfo FakeContactManager::contactContactUsingAccount(uint, uint, int, bool)
{
    m_daemon->answer(*this);
    return {};
}

FakeProtocolManager::FakeProtocolManager(FakeDaemon *daemon)
    : m_daemon(daemon)
{
    new ProtocolManagerAdaptor(this);
}

QStringList FakeProtocolManager::supportedProtocols()
{
    m_daemon->answer(*this);
    return {};
}

QStringList FakeProtocolManager::allConnectionManagers()
{
    m_daemon->answer(*this);
    return {};
}

QStringList FakeProtocolManager::connectionManagersForProtocol(const QString &)
{
    m_daemon->answer(*this);
    return {};
}

QString FakeProtocolManager::defaultConnectionManagerForProtocol(const QString &)
{
    m_daemon->answer(*this);
    return {};
}

bool FakeProtocolManager::setDefaultConnectionManagerForProtocol(const QString &, const QString &)
{
    m_daemon->answer(*this);
    return false;
}

FakeDaemon::FakeDaemon(QObject *parent)
    : QObject(parent)
    , m_accountManager(this)
    , m_contactManager(this)
    , m_protocolManager(this)
{
    // Comes before the objects are exported, so that no call can arrive ahead of it.
    Halvoro::registerTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject(Halvoro::accountManagerPath, &m_accountManager);
    bus.registerObject(Halvoro::contactManagerPath, &m_contactManager);
    bus.registerObject(Halvoro::protocolManagerPath, &m_protocolManager);
}

FakeDaemon::~FakeDaemon()
{
    // The name goes before the objects, so that a client sees the service vanish rather than a
    // service without objects.
    disown();
    QDBusConnection bus = QDBusConnection::sessionBus();
    for (const QString &path :
         {Halvoro::accountManagerPath, Halvoro::contactManagerPath, Halvoro::protocolManagerPath})
        bus.unregisterObject(path);
}

// Returns false if the bus does not grant the name, for example because another connection holds
// it.
bool FakeDaemon::own()
{
    return QDBusConnection::sessionBus().registerService(Halvoro::daemonService);
}

void FakeDaemon::disown()
{
    QDBusConnection::sessionBus().unregisterService(Halvoro::daemonService);
}

void FakeDaemon::reply(const QString &member, const QVariantList &values)
{
    script(member, {values, {}, {}});
}

// The error name must not be empty: answer() tells an error from a reply by that field alone.
void FakeDaemon::fail(const QString &member, const QString &errorName, const QString &errorMessage)
{
    script(member, {{}, errorName, errorMessage});
}

void FakeDaemon::script(const QString &member, const Answer &answer)
{
    m_scripts[member].append(answer);
}

void FakeDaemon::reset()
{
    m_scripts.clear();
    m_calls.clear();
}

void FakeDaemon::answer(QDBusContext &context)
{
    const QDBusMessage call = context.message();
    // Recorded before the script is looked up, so calls without a scripted answer show up in
    // calls() too.
    m_calls.append({call.path(), call.member(), call.signature(), call.arguments()});

    // The reply is sent by hand, so that it can carry any type, whatever the method declares.
    context.setDelayedReply(true);
    // For a member never scripted, operator[] creates an empty queue, which leads to the error
    // reply below.
    QList<Answer> &queue = m_scripts[call.member()];
    if (queue.isEmpty()) {
        context.connection().send(
            call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                  QStringLiteral("no answer scripted for ") + call.member()));
        return;
    }
    // With A and B queued, the first call finds two entries and takes A; the second finds one and
    // copies B, which stays for later calls.
    const Answer next = queue.size() > 1 ? queue.takeFirst() : queue.first();
    if (!next.errorName.isEmpty())
        context.connection().send(call.createErrorReply(next.errorName, next.errorMessage));
    else
        context.connection().send(call.createReply(next.values));
}
