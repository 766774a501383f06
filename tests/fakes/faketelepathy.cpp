// SPDX-License-Identifier: LGPL-2.1-or-later
// What a test calls: each call runs on the fake's own thread, where its world lives.
#include "faketelepathy.h"

#include "fakeworld.h"

using namespace FakeTp;

// The world is created on the caller's thread and handed over before setUp() runs, so the bus
// connection is opened and the object registered from the worker thread.
FakeTelepathy::FakeTelepathy()
    : m_world(new FakeWorld)
{
    // Connection names are shared by the whole process, and connectToBus() returns the existing
    // connection for a name already in use. The counter gives each fake its own, starting with
    // "-1".
    static QAtomicInt counter;
    m_world->moveToThread(&m_thread);
    m_thread.start();
    const QString name =
        QStringLiteral("halvoro-fake-telepathy-%1").arg(counter.fetchAndAddOrdered(1));
    inWorker([&] { m_world->setUp(name); });
}

FakeTelepathy::~FakeTelepathy()
{
    // The order matters: tearDown() needs the worker's event loop still running, since inWorker()
    // would block forever after it ended. The world is deleted only once wait() has returned and
    // no thread can be using it.
    inWorker([&] { m_world->tearDown(); });
    m_thread.quit();
    m_thread.wait();
    delete m_world;
}

// Queues the work on the world's thread and blocks until it has run. That is why callers may
// capture their locals by reference, and why the world's fields need no lock. Calling this from
// the worker thread itself would deadlock.
void FakeTelepathy::inWorker(const std::function<void()> &work) const
{
    QMetaObject::invokeMethod(m_world, work, Qt::BlockingQueuedConnection);
}

QString FakeTelepathy::uniqueName() const
{
    QString name;
    inWorker([&] { name = m_world->bus.baseService(); });
    return name;
}

void FakeTelepathy::addManager(const QString &cm,
                               const QMap<QString, QList<FakeParameter>> &protocols)
{
    inWorker([&] {
        // The name is stored both as key and in the Manager, because handleMessage() matches paths
        // against the latter. Adding the same `cm` again replaces its protocols.
        m_world->managers.insert(cm, {cm, protocols});
        m_world->bus.registerService(managerIface + QLatin1Char('.') + cm);
    });
}

void FakeTelepathy::removeManager(const QString &cm)
{
    inWorker([&] {
        // Only the manager's entry and bus name go; connections already made through it stay in
        // the world's own list.
        m_world->managers.remove(cm);
        m_world->bus.unregisterService(managerIface + QLatin1Char('.') + cm);
    });
}

QList<FakeParameter> FakeTelepathy::ircParameters()
{
    // Entries with flag 4 carry a default; the others leave it invalid, and GetParameters then
    // fills in a blank of the right type. Since `account` and `server` have flag 1,
    // RequestConnection fails when either is absent.
    return {{QStringLiteral("account"), 1, QStringLiteral("s"), {}},
            {QStringLiteral("server"), 1, QStringLiteral("s"), {}},
            {QStringLiteral("port"), 4, QStringLiteral("q"), 6667u},
            {QStringLiteral("password"), 8, QStringLiteral("s"), {}},
            {QStringLiteral("fullname"), 0, QStringLiteral("s"), {}},
            {QStringLiteral("username"), 0, QStringLiteral("s"), {}},
            {QStringLiteral("charset"), 4, QStringLiteral("s"), QStringLiteral("UTF-8")},
            {QStringLiteral("quit-message"), 0, QStringLiteral("s"), {}},
            {QStringLiteral("keepalive-interval"), 4, QStringLiteral("u"), 30u},
            {QStringLiteral("use-ssl"), 4, QStringLiteral("b"), false},
            {QStringLiteral("password-prompt"), 4, QStringLiteral("b"), false}};
}

QString FakeTelepathy::addConnection(const QString &cm, const QString &protocol,
                                     const QString &account, const QString &selfId, bool connected)
{
    QString path;
    inWorker(
        [&] { path = m_world->makeConnection(cm, protocol, account, selfId, connected)->path; });
    return path;
}

QString FakeTelepathy::connectionService(const QString &connectionPath)
{
    // Path and bus name differ only in the leading slash and the separators:
    // "/org/freedesktop/Telepathy/Connection/idle/irc/me" gives
    // "org.freedesktop.Telepathy.Connection.idle.irc.me".
    QString service = connectionPath.mid(1);
    service.replace(QLatin1Char('/'), QLatin1Char('.'));
    return service;
}

QStringList FakeTelepathy::requestedConnections() const
{
    QStringList list;
    inWorker([&] { list = m_world->requested; });
    return list;
}

void FakeTelepathy::setStatus(const QString &connectionPath, uint status, uint reason)
{
    inWorker([&] {
        // An unknown path is ignored without an error, here and in the other calls that take a
        // path. The pointer is used only inside the worker and never kept.
        if (Connection *c = m_world->connection(connectionPath))
            m_world->setStatus(*c, status, reason);
    });
}

void FakeTelepathy::setCallsSupported(const QString &connectionPath, bool supported)
{
    inWorker([&] {
        if (Connection *c = m_world->connection(connectionPath))
            c->callsSupported = supported;
    });
}

uint FakeTelepathy::handle(const QString &connectionPath, uint handleType, const QString &id)
{
    // Stays 0 when there is no such connection; real handles start at 1, so the two cannot be
    // confused.
    uint result = 0;
    inWorker([&] {
        if (Connection *c = m_world->connection(connectionPath))
            result = m_world->handle(*c, handleType, id);
    });
    return result;
}

QString FakeTelepathy::addChannel(const QString &connectionPath, const FakeChannelSpec &spec)
{
    // Stays empty when the connection is unknown.
    QString path;
    inWorker([&] {
        if (Connection *c = m_world->connection(connectionPath))
            path = m_world->makeChannel(*c, spec)->path;
    });
    return path;
}

void FakeTelepathy::closeChannel(const QString &channelPath)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        // The index stores connection and channel as a pair, so testing `ch` covers `c` as well.
        // When several channels share the path, this reaches the one currently indexed.
        if (ch)
            m_world->close(*c, *ch, false);
    });
}

void FakeTelepathy::changeMembers(const QString &channelPath, const QStringList &added,
                                  const QStringList &removed, const QStringList &localPending,
                                  const QStringList &remotePending)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        if (ch)
            m_world->changeMembers(*c, *ch, added, removed, localPending, remotePending);
    });
}

uint FakeTelepathy::deliver(const QString &channelPath, const QString &text, uint type,
                            const QString &senderId)
{
    // Message ids start at 1, so 0 means that no channel was found at the path.
    uint id = 0;
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        if (ch)
            id = m_world->deliver(*c, *ch, text, type, senderId);
    });
    return id;
}

void FakeTelepathy::deliverAtNextRead(const QString &channelPath, const QString &text,
                                      bool beforeAnswer)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        // The action is stored in the channel and runs later on the worker thread, so it copies
        // the text and pointers instead of referring to this call's locals. `c = c` is needed
        // because C++17 does not allow a structured binding to be captured by plain name. Repeated
        // calls queue up in order.
        if (ch)
            ch->atNextRead[messagesIface].append(
                {[world = m_world, c = c, ch = ch, text] { world->deliver(*c, *ch, text, 0, {}); },
                 beforeAnswer});
    });
}

void FakeTelepathy::joinAtNextRead(const QString &channelPath, const QString &id, bool beforeAnswer)
{
    inWorker([&] {
        auto [c, ch] = m_world->channel(channelPath);
        // Filed under the Group interface, so reading the Messages properties does not set it off.
        if (ch)
            ch->atNextRead[FakeTp::groupIface].append({[world = m_world, c = c, ch = ch, id] {
                                                           world->changeMembers(*c, *ch, {id}, {},
                                                                                {}, {});
                                                       },
                                                       beforeAnswer});
    });
}

void FakeTelepathy::failNext(const QString &member, const QString &errorName,
                             const QString &message)
{
    // Failures queue up per member name, whatever the interface or object: two calls for "Get"
    // fail the next two Gets in turn. An error name without a dot gets the Telepathy prefix in
    // error(), and an empty one makes the call hang instead.
    inWorker([&] { m_world->failures[member].append({errorName, message}); });
}

void FakeTelepathy::hangNext(const QString &member)
{
    // A Failure without an error name is what handleMessage() takes as "never answer". It shares
    // the queue with failNext(), so the two can be mixed in order.
    inWorker([&] { m_world->failures[member].append(Failure()); });
}

void FakeTelepathy::setSilent(const QString &connectionPath, bool silent)
{
    inWorker([&] {
        // Removing first keeps at most one entry per connection, so a single setSilent(path,
        // false) always undoes it, however often it was set.
        m_world->silent.removeAll(connectionPath);
        if (silent)
            m_world->silent.append(connectionPath);
    });
}

QList<FakeEvent> FakeTelepathy::events() const
{
    QList<FakeEvent> list;
    inWorker([&] { list = m_world->events; });
    return list;
}

QList<FakeCall> FakeTelepathy::calls() const
{
    QList<FakeCall> list;
    inWorker([&] { list = m_world->calls; });
    return list;
}

void FakeTelepathy::clearRecords()
{
    // Clears what was recorded, but neither the queued failures nor the list of requested
    // connections.
    inWorker([&] {
        m_world->events.clear();
        m_world->calls.clear();
    });
}
