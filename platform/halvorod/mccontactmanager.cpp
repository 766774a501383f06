// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mccontactmanager.h"

#include "accountconnection.h"
#include "asynccall.h"
#include "channeldispatcher.h"
#include "contactmanageradaptor.h"
#include "halvoronames.h"
#include "mcaccountmanager.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMultiHash>
#include <QSet>
#include <QTimer>

namespace {
using Telepathy::dispatcherPath;
using Telepathy::dispatcherService;

// Failures that mean the account could not be brought online: told as "no connection".
bool noConnectionError(const QString &name)
{
    // Built once and matched on the whole name: an error outside this list is turned into a D-Bus
    // error by the caller instead of a "no connection" reply.
    static const QStringList names = {
        Telepathy::disconnectedError,      Telepathy::networkError,
        Telepathy::offlineError,           Telepathy::authenticationFailedError,
        Telepathy::connectionRefusedError, Telepathy::connectionFailedError,
        Telepathy::connectionLostError,
    };
    return names.contains(name);
}

// How long an observer may take to tell which channels it observes.
const int observerTimeoutMs = 2000;

// True when the channel has every property of one of the filters (channel classes).
bool matchesFilter(const QList<QVariantMap> &filters, const QVariantMap &channel)
{
    // One matching filter is enough. A filter without properties matches whatever the channel is,
    // since nothing contradicts it, while an empty list of filters matches nothing.
    for (const QVariantMap &filter : filters) {
        bool all = true;
        for (auto it = filter.cbegin(); all && it != filter.cend(); ++it) {
            // A property the channel lacks comes back as an invalid value and fails the filter.
            // The check for empty text is needed because lists and maps have no text form: two
            // different ones would both turn into "" and seem equal. An int 1 and a uint 1 both
            // become "1" and match.
            const QVariant value = channel.value(it.key());
            // Numbers may come as another integer type than the filter's: compared as text.
            all = value.isValid() && value.toString() == it.value().toString()
                  && !value.toString().isEmpty();
        }
        if (all)
            return true;
    }
    return false;
}

// Works out which of `services` (the logger's, the handlers') Mission Control hands the channel
// to already: those whose bus connection also owns a Telepathy client observing channels like
// it. `done` gets them once each such observer has answered or had its time.
void servedByMissionControl(const QStringList &services, const QVariantMap &channel,
                            const std::function<void(const QSet<QString> &)> &done)
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    // Keyed by the unique connection name, which is what ties a service to a client when one
    // process owns both names. One connection may own several clients, hence the multi-hash.
    QMultiHash<QString, QString> clientsByOwner;
    for (const QString &name : bus->registeredServiceNames().value())
        if (name.startsWith(Telepathy::clientServicePrefix))
            clientsByOwner.insert(bus->serviceOwner(name).value(), name);
    struct Pending
    {
        QSet<QString> served;
        int remaining = 1; // one for the loop below
        std::function<void(const QSet<QString> &)> done;
    };
    // Shared by the callbacks below, as the answers come after this function has returned; it is
    // freed with the last of them.
    auto pending = std::make_shared<Pending>();
    pending->done = done;
    // Counts one answer down and reports at zero. With three clients to ask, the count rises from
    // 1 to 4, the call after the loop makes it 3, and the third answer brings it to 0.
    auto answered = [pending] {
        if (--pending->remaining == 0)
            pending->done(pending->served);
    };
    for (const QString &service : services) {
        // A service that is not running has no owner, so no client can share its connection: it
        // stays out of the result.
        const QDBusReply<QString> owner = bus->serviceOwner(service);
        if (!owner.isValid())
            continue;
        for (const QString &client : clientsByOwner.values(owner.value())) {
            ++pending->remaining;
            // By Telepathy's convention a client's object path is its bus name with slashes, so a
            // name ending in ".Client.Foo" gives a path ending in "/Client/Foo". The name is
            // copied first because replace() changes the string in place.
            const QString path =
                QLatin1Char('/') + QString(client).replace(QLatin1Char('.'), QLatin1Char('/'));
            whenFinished(
                callAsync(client, path, Telepathy::propertiesInterface, QStringLiteral("Get"),
                          {Telepathy::observerInterface, QStringLiteral("ObserverChannelFilter")},
                          observerTimeoutMs),
                [pending, answered, service, channel](QDBusPendingCallWatcher &call) {
                    const QDBusPendingReply<QDBusVariant> filter = call;
                    // A client that is no observer, fails or runs out of time gives an error,
                    // which counts as not observing. The answer is still counted below, or `done`
                    // would not be called.
                    if (!filter.isError()
                        && matchesFilter(qdbus_cast<QList<QVariantMap>>(filter.value().variant()),
                                         channel))
                        pending->served.insert(service);
                    answered();
                });
        }
    }
    // Gives up the loop's own share. When there was no client to ask, this calls `done` at once
    // with an empty set, before the function returns.
    answered();
}

// One channel request on Mission Control's channel dispatcher, followed to its outcome within
// the daemon's bound.
class ChannelRequest : public QObject
{
    Q_OBJECT
public:
    using Done =
        std::function<void(const QString &errorName, const QString &message,
                           const QDBusObjectPath &connection, const ChannelDetails &channel)>;

    // Only prepares the timer and the watch on the dispatcher; the signals are connected and the
    // time starts to run in proceed().
    ChannelRequest(const QString &path, Done done)
        : m_path(path)
        , m_done(std::move(done))
    {
        m_timeout.setSingleShot(true);
        connect(&m_timeout, &QTimer::timeout, this, [this] {
            // The answer to Cancel is not waited for. finish() disconnects the signals right
            // after, so a Failed caused by the cancelling does not become a second outcome.
            callAsync(dispatcherService, m_path, Telepathy::channelRequestInterface,
                      QStringLiteral("Cancel"), {});
            finish(Halvoro::errorConnectionError,
                   QStringLiteral("Mission Control did not give the channel within %1 seconds.")
                       .arg(AccountConnection::connectTimeoutMs / 1000));
        });
        m_gone.setConnection(QDBusConnection::sessionBus());
        m_gone.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        m_gone.addWatchedService(dispatcherService);
        // Once the dispatcher has left, neither signal can come any more; without this the tool
        // would wait for the whole timeout.
        connect(&m_gone, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            finish(Halvoro::errorConnectionError,
                   QStringLiteral("Mission Control left the bus before giving the channel."));
        });
    }

    void proceed()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Both signals are connected before Proceed is sent, as the outcome may be signalled as
        // soon as the request goes ahead.
        bus.connect(dispatcherService, m_path, Telepathy::channelRequestInterface,
                    QStringLiteral("SucceededWithChannel"), this, SLOT(onSucceeded(QDBusMessage)));
        bus.connect(dispatcherService, m_path, Telepathy::channelRequestInterface,
                    QStringLiteral("Failed"), this, SLOT(onFailed(QString, QString)));
        m_timeout.start(AccountConnection::connectTimeoutMs);
        whenFinished(callAsync(dispatcherService, m_path, Telepathy::channelRequestInterface,
                               QStringLiteral("Proceed"), {}, McAccountManager::callTimeoutMs()),
                     [self = QPointer(this)](QDBusPendingCallWatcher &call) {
                         // Only a refusal matters here: a good reply just says that the request
                         // has started, and its outcome comes by signal. That signal may come
                         // first and delete this object, hence the guarded pointer.
                         if (self && call.isError())
                             self->finish(Halvoro::errorConnectionError,
                                          QStringLiteral("Mission Control refused the request: ")
                                              + call.error().message());
                     });
    }

private Q_SLOTS:
    // (o connection, a{sv} connection properties, o channel, a{sv} channel properties)
    void onSucceeded(const QDBusMessage &message)
    {
        const QVariantList values = message.arguments();
        // The arguments are taken by position, so a message of another shape is ignored. The
        // request then stays open until another signal, a failure or the timeout ends it.
        if (values.size() != 4 || message.signature() != QLatin1String("oa{sv}oa{sv}"))
            return;
        ChannelDetails channel;
        channel.path = values.at(2).value<QDBusObjectPath>();
        channel.properties = qdbus_cast<QVariantMap>(values.at(3));
        finish({}, {}, values.at(0).value<QDBusObjectPath>(), channel);
    }

    void onFailed(const QString &error, const QString &message)
    {
        // The error name stands in for a missing message, so that the log and the error reply have
        // some text.
        finish(error, message.isEmpty() ? error : message);
    }

private:
    // The one way out for success, failure, timeout and a lost dispatcher.
    void finish(const QString &errorName, const QString &message,
                const QDBusObjectPath &connection = {}, const ChannelDetails &channel = {})
    {
        // An empty callback means the outcome was told already. Deletion is deferred, so a late
        // timer, signal or reply can still get here.
        if (!m_done)
            return;
        m_timeout.stop();
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.disconnect(dispatcherService, m_path, Telepathy::channelRequestInterface,
                       QStringLiteral("SucceededWithChannel"), this,
                       SLOT(onSucceeded(QDBusMessage)));
        bus.disconnect(dispatcherService, m_path, Telepathy::channelRequestInterface,
                       QStringLiteral("Failed"), this, SLOT(onFailed(QString, QString)));
        // The callback is taken out of the member before it runs, so that a second outcome
        // arriving during the call finds it empty.
        std::exchange(m_done, {})(errorName, message, connection, channel);
        // Deferred because this often runs inside a signal of the object's own timer or watcher,
        // which a direct delete would destroy under the caller.
        deleteLater();
    }

    QString m_path;
    Done m_done;
    QTimer m_timeout;
    QDBusServiceWatcher m_gone;
};
} // namespace

McContactManager::McContactManager(McAccountManager *accounts, const QString &preferredHandler,
                                   QObject *parent)
    : ContactService(parent)
    , m_accounts(accounts)
    , m_preferredHandler(preferredHandler)
{
    // The adaptor is a child of this object, which owns and deletes it.
    new ContactManagerAdaptor(this);
}

// Up to the delayed reply below, the returned value is the answer to the tool. After it, the
// answer is sent by the `answered` callback, once the dispatcher has given or refused the channel.
Halvoro::ChannelInfo McContactManager::contactContactUsingAccount(uint contactId,
                                                                  uint accountHandle,
                                                                  int channelType,
                                                                  bool suppressHandler)
{
    const QString account = m_accounts->accountPath(accountHandle);
    if (account.isEmpty()) {
        refuseUnknownAccount(accountHandle);
        return noConnection();
    }
    QString address;
    const std::optional<QVariantMap> request =
        channelRequest(contactId, McAccountManager::protocolOf(account), channelType, &address);
    if (!request)
        return noConnection();

    setDelayedReply(true);
    // The message is available only while the call is being handled, so the callbacks carry a copy
    // to reply to later.
    const QDBusMessage call = QDBusContext::message();
    Halvoro::debug() << "Contacting" << address << "through" << account;

    // Reached either straight from a refused dispatcher call or from the end of a ChannelRequest,
    // but once per call, so the tool gets one reply. What it uses is captured by value, as this
    // method has returned by then.
    auto answered = [=](const QString &errorName, const QString &message,
                        const QDBusObjectPath &connection, const ChannelDetails &channel) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!errorName.isEmpty()) {
            Halvoro::warning() << "The channel to" << address << "was refused:" << message;
            // A failure to get online is told as a normal reply with the "no connection" value,
            // not as a D-Bus error.
            if (noConnectionError(errorName)) {
                bus.send(call.createReply(QVariant::fromValue(noConnection())));
                return;
            }
            const bool unsupported = errorName == Telepathy::notImplementedError
                                     || errorName == Telepathy::notCapableError;
            // Errors with the daemon's own prefix keep their name. Of the others, "not
            // implemented" and "not capable" become "not supported", and the rest become a
            // connection error.
            const QString name = errorName.startsWith(Halvoro::errorPrefix) ? errorName
                                 : unsupported ? Halvoro::errorNotSupported
                                               : Halvoro::errorConnectionError;
            bus.send(call.createErrorReply(name, message));
            return;
        }
        // A connection's bus name is its object path with "/" as ".", less the first.
        const QString service =
            connection.path().mid(1).replace(QLatin1Char('/'), QLatin1Char('.'));
        // The tool is answered before the observers are asked, so that a slow one, which may take
        // up to two seconds, does not hold up the reply.
        bus.send(call.createReply(
            QVariant::fromValue(channelReply(service, connection, channel, channelType))));

        // A channel type other than text is treated as a call, here as in the choice of method
        // below.
        const QString kind =
            channelType == TextChannel ? QStringLiteral("text") : QStringLiteral("call");
        QStringList services{Halvoro::logService};
        for (const ChannelDispatcher::Handler &handler : ChannelDispatcher::handlersFor(kind))
            services << handler.service;
        // The handlers are offered the channel only after the observers have answered. The set of
        // those served already goes along to the dispatcher, so that it can tell them from the
        // rest.
        servedByMissionControl(services, channel.properties, [=](const QSet<QString> &served) {
            if (!served.isEmpty())
                Halvoro::debug() << "Mission Control hands" << channel.path.path() << "to"
                                 << QStringList(served.cbegin(), served.cend());
            ChannelDispatcher::dispatch(service, connection, channel, suppressHandler, served);
        });
    };

    // Text channels are reused when one is open already; a call is always a new one.
    const QString method = channelType == TextChannel ? QStringLiteral("EnsureChannel")
                                                      : QStringLiteral("CreateChannel");
    // The argument types must give the signature the dispatcher expects, oa{sv}xs: the account is
    // wrapped as an object path and the zero is a qint64, since a plain int would go out as
    // another type.
    whenFinished(
        callAsync(dispatcherService, dispatcherPath, Telepathy::dispatcherInterface, method,
                  {QVariant::fromValue(QDBusObjectPath(account)), *request, qint64(0),
                   m_preferredHandler},
                  McAccountManager::callTimeoutMs()),
        [answered](QDBusPendingCallWatcher &reply) {
            // The reply holds the path of a request object, not a channel. The request does
            // nothing until Proceed is called on it.
            const QDBusPendingReply<QDBusObjectPath> created = reply;
            if (created.isError()) {
                // An invalid argument is also told as a missing account. Only the end of the name
                // is compared, whatever prefix comes before it.
                const bool gone =
                    McAccountManager::accountGone(created.error().name())
                    || created.error().name().endsWith(QLatin1String(".InvalidArgument"));
                answered(gone ? Halvoro::errorNoSuchAccount : Halvoro::errorConnectionError,
                         QStringLiteral("Mission Control refused the request: ")
                             + created.error().message(),
                         {}, {});
                return;
            }
            (new ChannelRequest(created.value().path(), answered))->proceed();
        });
    // Not sent to the tool, as the reply was marked as delayed; it only satisfies the return type.
    return noConnection();
}

#include "mccontactmanager.moc"
