// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fileaccountmanager.h"

#include "accountmanageradaptor.h"
#include "accountsettings.h"
#include "channeldispatcher.h"
#include "clientlimits.h"
#include "halvoronames.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <memory>

FileAccountManager::FileAccountManager(ManagerRegistry *registry, QObject *parent)
    : AccountService(parent)
    , m_registry(registry)
{
    new AccountManagerAdaptor(this);
    // Accounts from a file that did not record their secrets learn them from their manager while
    // it is still installed, so that they stay masked once it is gone.
    for (const uint handle : m_store.handles())
        if (!m_store.secrets(handle)) {
            const QVariantMap settings = m_store.settings(handle);
            if (const auto specs = specsOf(settings))
                m_store.setSecrets(handle, secretKeys(*specs, settings));
        }
}

FileAccountManager::~FileAccountManager() = default;

QString FileAccountManager::protocolOf(uint handle) const
{
    return m_store.settings(handle).value(protocolKey).toString();
}

std::optional<QVariantMap> FileAccountManager::parametersOf(const QVariantMap &settings,
                                                            QString *manager, QString *error) const
{
    return AccountSettings::parameters(*m_registry, settings, manager, error);
}

std::optional<QList<ParameterSpec>> FileAccountManager::specsOf(const QVariantMap &settings) const
{
    return AccountSettings::specs(*m_registry, settings);
}

QStringList FileAccountManager::secretKeys(const QList<ParameterSpec> &specs,
                                           const QVariantMap &settings)
{
    return AccountSettings::secretKeys(specs, settings);
}

uint FileAccountManager::addAccount(const QVariantMap &settings)
{
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return 0;
    m_registry->rescan();
    // While managers on the bus are being asked, the account waits for their answers.
    if (!m_registry->settled() && calledFromDBus()) {
        setDelayedReply(true);
        m_registry->whenSettled(this, [this, settings, work, bus = connection(), call = message()] {
            bus.send(call.createReply(addAccount(settings)));
            Halvoro::ClientLimits::repliedLater(call, 64);
        });
        return 0;
    }
    QString manager;
    QString error;
    if (!parametersOf(settings, &manager, &error)) {
        Halvoro::warning() << "No account added:" << error;
        return 0;
    }
    const uint handle = m_store.add(settings, secretKeys(*specsOf(settings), settings));
    if (handle != 0)
        Halvoro::debug() << "Account" << handle << "added for protocol"
                         << settings.value(protocolKey).toString() << "through" << manager;
    return handle;
}

QList<uint> FileAccountManager::listAccounts()
{
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return {};
    m_store.refresh();
    const QList<uint> handles = m_store.handles();
    Halvoro::ClientLimits::replied(*this, 16 + 4 * handles.size());
    return handles;
}

QVariantMap FileAccountManager::queryAccount(int handle)
{
    const Halvoro::ClientLimits::Work work = admitQuery(handle);
    if (!work)
        return {};
    if (!m_store.fitsOnTheBus(uint(handle))) {
        sendErrorReply(QDBusError::LimitsExceeded,
                       QStringLiteral("Account %1 is too large to be sent.").arg(handle));
        return {};
    }
    m_registry->rescan();
    // Which settings are secret may be known only once the managers on the bus have answered.
    if (!m_registry->settled() && calledFromDBus()) {
        setDelayedReply(true);
        m_registry->whenSettled(this, [this, handle, work, bus = connection(), call = message()] {
            // Dropped meanwhile: the same error as for any unknown handle.
            const QVariantMap settings =
                hasAccount(uint(handle)) ? queryAccount(handle) : QVariantMap();
            bus.send(hasAccount(uint(handle)) ? call.createReply(settings)
                                              : noSuchAccountReply(call, handle));
            Halvoro::ClientLimits::repliedLater(call, Halvoro::ClientLimits::sizeOf(settings) + 64);
        });
        return {};
    }
    // Secrets stay in the daemon: a listing shows that a password is set, never what it is. A
    // secret is what the manager declared when the account was added, or declares now.
    QVariantMap settings = m_store.settings(uint(handle));
    QStringList secrets = m_store.secrets(uint(handle)).value_or(QStringList());
    if (const auto specs = specsOf(settings))
        secrets += secretKeys(*specs, settings);
    AccountSettings::mask(settings, secrets);
    Halvoro::ClientLimits::replied(*this, Halvoro::ClientLimits::sizeOf(settings) + 64);
    return settings;
}

int FileAccountManager::statusChangeAndMessage(uint handle, int level, const QString &message)
{
    const Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*this);
    if (!work)
        return 0;
    if (refuseUnknown(handle))
        return 0;
    if (!validLevel(level))
        return InvalidLevel;

    setDelayedReply(true);
    const QDBusMessage call = QDBusContext::message();
    // The call is in work until its answer is sent (the last copy of `answer` goes).
    auto answer = [call, work](int code) {
        QDBusConnection::sessionBus().send(call.createReply(code));
        Halvoro::ClientLimits::repliedLater(call, 64);
    };

    if (level == offlineLevel) {
        AccountConnection *connection = m_connections.value(handle);
        if (!connection) {
            answer(Done);
            return 0;
        }
        connection->disconnectAccount([answer](bool ok, const QString &, const QString &message) {
            if (!ok)
                Halvoro::warning() << "Disconnecting failed:" << message;
            answer(ok ? Done : DisconnectFailed);
        });
        return 0;
    }

    m_registry->rescan();
    m_registry->whenSettled(this, [this, handle, level, message, answer] {
        QString error;
        AccountConnection *connection = connectionFor(handle, &error);
        if (!connection) {
            Halvoro::warning() << "Account" << handle << "cannot go online:" << error;
            answer(NoManager);
            return;
        }
        QPointer<AccountConnection> guarded(connection);
        connection->connectAccount([guarded, answer, level, message](bool ok, const QString &,
                                                                     const QString &) {
            if (!ok || !guarded) {
                answer(ConnectFailed);
                return;
            }
            if (!guarded->hasPresence()) {
                answer(level == availableLevel && message.isEmpty() ? Done : OnlineWithoutPresence);
                return;
            }
            guarded->setPresence(
                uint(level), message, [answer](bool ok, const QString &, const QString &why) {
                    if (!ok)
                        Halvoro::warning() << "Setting the presence failed:" << why;
                    answer(ok ? Done : PresenceRefused);
                });
        });
    });
    return 0;
}

void FileAccountManager::profileDrop(uint handle)
{
    if (refuseUnknown(handle))
        return;
    if (!m_store.remove(handle)) {
        sendErrorReply(Halvoro::errorInternalError,
                       QStringLiteral("The accounts file cannot be written."));
        return;
    }
    Halvoro::debug() << "Account" << handle << "removed";
    if (AccountConnection *connection = m_connections.value(handle))
        connection->disconnectAccount([](bool, const QString &, const QString &) {});
}

AccountConnection *FileAccountManager::connectionFor(uint handle, QString *error)
{
    if (AccountConnection *existing = m_connections.value(handle))
        return existing;
    if (!m_store.fitsOnTheBus(handle)) {
        *error = QStringLiteral("its settings are too large to be sent to a connection manager");
        return nullptr;
    }
    // The callers have rescanned the .manager files before waiting for the bus's answers.
    const QVariantMap settings = m_store.settings(handle);
    QString manager;
    const auto parameters = parametersOf(settings, &manager, error);
    if (!parameters)
        return nullptr;
    auto *connection = new AccountConnection(handle, *m_registry->manager(manager),
                                             protocolOf(handle), *parameters, this);
    m_connections.insert(handle, connection);
    connect(connection, &AccountConnection::ended, this, [this, connection] {
        if (m_connections.value(connection->account()) == connection)
            m_connections.remove(connection->account());
        connection->deleteLater();
    });
    connect(connection, &AccountConnection::channelAppeared, this,
            [connection](const ChannelDetails &channel, bool suppressHandler) {
                ChannelDispatcher::dispatch(connection->service(), connection->path(), channel,
                                            suppressHandler);
            });
    return connection;
}

void FileAccountManager::connectAccount(uint handle, const Connected &done)
{
    m_registry->rescan();
    m_registry->whenSettled(this, [this, handle, done] {
        QString error;
        AccountConnection *connection = connectionFor(handle, &error);
        if (!connection) {
            done(nullptr, Halvoro::errorCmFailed, error);
            return;
        }
        QPointer<AccountConnection> guarded(connection);
        connection->connectAccount(
            [guarded, done](bool ok, const QString &errorName, const QString &message) {
                if (ok && guarded)
                    done(guarded, {}, {});
                else
                    done(nullptr, errorName, message);
            });
    });
}

void FileAccountManager::disconnectAll(const std::function<void()> &done)
{
    auto remaining = std::make_shared<int>(m_connections.size());
    if (*remaining == 0) {
        done();
        return;
    }
    const QList<AccountConnection *> connections = m_connections.values();
    for (AccountConnection *connection : connections)
        connection->disconnectAccount([remaining, done](bool, const QString &, const QString &) {
            if (--*remaining == 0)
                done();
        });
}
