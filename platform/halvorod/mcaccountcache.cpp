// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mcaccountcache.h"

#include "asynccall.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QPointer>
#include <QSet>

namespace {
using Telepathy::accountInterface;
using Telepathy::accountManagerInterface;
using Telepathy::accountManagerPath;
using Telepathy::accountManagerService;

// A read ahead leaves Mission Control free for the daemon's other calls, and still keeps it busy.
const int aheadAtOnce = 16;

// The properties as they are kept: the parameters read out of the message that brought them, so
// that a query need not read them again and the message need not stay.
QVariantMap kept(QVariantMap properties)
{
    const auto parameters = properties.find(QStringLiteral("Parameters"));
    if (parameters != properties.end())
        parameters.value() = qdbus_cast<QVariantMap>(parameters.value());
    return properties;
}
} // namespace

// One GetAll of an account and everyone waiting for its answer.
struct McAccountCache::Read
{
    QList<Answer> waiting;
};

McAccountCache::McAccountCache(int callTimeoutMs, QObject *parent)
    : QObject(parent)
    , m_timeoutMs(callTimeoutMs)
{
    qRegisterMetaType<QDBusObjectPath>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Followed before anything is read, so that every read is answered after the announcements
    // are followed: Mission Control's owner, and one match for the changes of every account.
    m_owner.setConnection(bus);
    m_owner.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
    m_owner.addWatchedService(accountManagerService);
    connect(&m_owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &McAccountCache::forgetAll);
    m_following =
        bus.connect(accountManagerService, QString(), accountInterface,
                    QStringLiteral("AccountPropertyChanged"), this,
                    SLOT(onPropertyChanged(QVariantMap, QDBusMessage)))
        && bus.connect(accountManagerService, accountManagerPath, accountManagerInterface,
                       QStringLiteral("AccountValidityChanged"), this,
                       SLOT(onValidityChanged(QDBusObjectPath, bool)))
        && bus.connect(accountManagerService, accountManagerPath, accountManagerInterface,
                       QStringLiteral("AccountRemoved"), this, SLOT(onRemoved(QDBusObjectPath)));
    if (!m_following)
        Halvoro::warning() << "Cannot follow the changes of Mission Control's accounts:"
                           << bus.lastError().message() << "; each account is read when asked for.";
}

McAccountCache::~McAccountCache() = default;

void McAccountCache::properties(const QString &path, const Answer &answer)
{
    const auto known = m_known.constFind(path);
    if (known != m_known.cend()) {
        answer(known.value(), QDBusError());
        return;
    }
    read(path)->waiting.append(answer);
}

void McAccountCache::listed(const QStringList &valid, const QStringList &existing)
{
    const QSet<QString> there(existing.cbegin(), existing.cend());
    for (auto it = m_known.begin(); it != m_known.end();)
        it = there.contains(it.key()) ? std::next(it) : m_known.erase(it);
    if (!m_following)
        return;
    m_ahead.clear();
    for (const QString &path : valid)
        if (!m_known.contains(path) && !m_reading.contains(path))
            m_ahead.append(path);
    readAhead();
}

std::shared_ptr<McAccountCache::Read> McAccountCache::read(const QString &path)
{
    if (const auto under = m_reading.value(path))
        return under;
    auto read = std::make_shared<Read>();
    // Without the announcements, an answer is good for the callers waiting on it only.
    if (m_following)
        m_reading.insert(path, read);
    whenFinished(callAsync(accountManagerService, path, Telepathy::propertiesInterface,
                           QStringLiteral("GetAll"), {accountInterface}, m_timeoutMs),
                 [self = QPointer(this), path, read](QDBusPendingCallWatcher &call) {
                     const QDBusMessage reply = call.reply();
                     QVariantMap properties;
                     if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                         properties = qdbus_cast<QVariantMap>(reply.arguments().first());
                     // Kept unless the account or Mission Control changed hands meanwhile.
                     if (self && self->m_reading.value(path) == read) {
                         self->m_reading.remove(path);
                         if (!properties.isEmpty())
                             self->m_known.insert(path, kept(properties));
                     }
                     for (const Answer &answer : std::as_const(read->waiting))
                         answer(properties, call.error());
                 });
    return read;
}

void McAccountCache::readAhead()
{
    while (m_aheadReading < aheadAtOnce && !m_ahead.isEmpty()) {
        const QString path = m_ahead.takeFirst();
        if (m_known.contains(path) || m_reading.contains(path))
            continue;
        ++m_aheadReading;
        read(path)->waiting.append(
            [self = QPointer(this)](const QVariantMap &properties, const QDBusError &) {
                if (!self)
                    return;
                --self->m_aheadReading;
                // One that fails is asked for by its query, as are the rest.
                if (properties.isEmpty())
                    self->m_ahead.clear();
                self->readAhead();
            });
    }
}

void McAccountCache::onPropertyChanged(const QVariantMap &changes, const QDBusMessage &message)
{
    // A change announced while the account is read is in that read's answer already.
    const auto known = m_known.find(message.path());
    if (known == m_known.end())
        return;
    const QVariantMap changed = kept(changes);
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        known.value().insert(it.key(), it.value());
}

void McAccountCache::onValidityChanged(const QDBusObjectPath &account, bool)
{
    // Its parameters changed: read again when next asked for.
    m_known.remove(account.path());
}

void McAccountCache::onRemoved(const QDBusObjectPath &account)
{
    m_known.remove(account.path());
}

void McAccountCache::forgetAll()
{
    // The reads under way answer their callers still, and are not kept.
    m_known.clear();
    m_reading.clear();
    m_ahead.clear();
}
