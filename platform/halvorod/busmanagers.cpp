// SPDX-License-Identifier: LGPL-2.1-or-later
#include "busmanagers.h"

#include "asynccall.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QPointer>
#include <QRegularExpression>

#include <memory>

namespace {
// Finds the Telepathy connection managers on the session bus and asks them for their protocols and
// parameters. The bus's lists of activatable and running names are compared with what is known:
// names that are gone are forgotten, and new ones not covered elsewhere are asked. A name is in
// m_asking while its question runs and in m_askedOwner once it has ended, whether or not it gave
// an entry in m_answers. Everything runs through asynchronous replies, so each callback first
// checks that this object still exists, and those of a question also that it is still the current
// one.
const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");

// The manager name of a bus name of the form org.freedesktop.Telepathy.ConnectionManager.<name>;
// empty for any other.
QString managerName(const QString &service)
{
    // The last part may hold no further dot: a bus name ending in ".ConnectionManager.gabble"
    // gives "gabble", one ending in ".ConnectionManager.gabble.x" gives nothing.
    static const QRegularExpression pattern(QStringLiteral(
        "^org\\.freedesktop\\.Telepathy\\.ConnectionManager\\.([A-Za-z][A-Za-z0-9_]*)$"));
    const QRegularExpressionMatch match = pattern.match(service);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Protocol names become fields of stored files and of the tools' output: only Telepathy's form
// (lower-case letters, digits and '-', from a letter) is taken.
bool validProtocolName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z][a-z0-9-]*$"));
    return pattern.match(name).hasMatch();
}

// Parameter names: Telepathy's, or the dotted names of D-Bus property parameters.
bool validParameterName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    return pattern.match(name).hasMatch();
}

// A parameter's default as the manager sends it, converted to the parameter's own type (managers
// send a q default as u, for one); nothing when it cannot be.
QVariant defaultOf(const QVariant &sent, const QString &signature)
{
    QVariant value = sent;
    // Simple values arrive already decoded. Of those still packed as a QDBusArgument only a string
    // list is read; any other becomes invalid, and the parameter then has no default.
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        value = signature == QLatin1String("as") ? QVariant(qdbus_cast<QStringList>(value))
                                                 : QVariant();
    return value.isValid() ? ManagerRegistry::convert(value, signature) : QVariant();
}

// Param_Spec lists, a(susv): name, flags, signature, default. Parameters that cannot be used are
// left out, as in .manager files.
QList<ParameterSpec> parameterSpecs(const QVariant &value)
{
    QList<ParameterSpec> specs;
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return specs;
    // Must be const: on a non-const QDBusArgument, beginStructure() would pick the overload that
    // writes instead of the one that reads.
    const QDBusArgument argument = value.value<QDBusArgument>();
    // Checked before reading, since the loop below takes the four fields in exactly this order and
    // with these types.
    if (argument.currentSignature() != QLatin1String("a(susv)"))
        return specs;
    argument.beginArray();
    while (!argument.atEnd()) {
        ParameterSpec spec;
        QDBusVariant sent;
        argument.beginStructure();
        argument >> spec.name >> spec.flags >> spec.signature >> sent;
        argument.endStructure();
        // Skipped only after endStructure(), so that the read position is already at the next
        // element.
        if (!validParameterName(spec.name) || !ManagerRegistry::validSignature(spec.signature))
            continue;
        // Flag bits other than these five are dropped.
        spec.flags &= Telepathy::Required | Telepathy::Register | Telepathy::HasDefault
                      | Telepathy::Secret | Telepathy::DBusProperty;
        if (spec.flags & Telepathy::HasDefault) {
            spec.defaultValue = defaultOf(sent.variant(), spec.signature);
            // A default that cannot be converted takes its flag with it, so HasDefault is set only
            // where defaultValue is valid.
            if (!spec.defaultValue.isValid())
                spec.flags &= ~uint(Telepathy::HasDefault);
        }
        specs.append(spec);
    }
    argument.endArray();
    return specs;
}

// The ConnectionManager.Protocols property, a{sa{sv}}: each protocol's parameters.
QMap<QString, QList<ParameterSpec>> protocolsOf(const QDBusMessage &reply)
{
    QMap<QString, QList<ParameterSpec>> protocols;
    if (reply.arguments().isEmpty())
        return protocols;
    // Get wraps the property's value in a variant, which is opened here.
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return protocols;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a{sa{sv}}"))
        return protocols;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString protocol;
        QVariantMap properties;
        argument.beginMapEntry();
        argument >> protocol >> properties;
        argument.endMapEntry();
        // A protocol without a readable parameter list is kept, with an empty list; only a bad
        // name drops it.
        if (validProtocolName(protocol))
            protocols.insert(protocol,
                             parameterSpecs(properties.value(Telepathy::protocolParametersKey)));
    }
    argument.endMap();
    return protocols;
}

bool timedOut(const QDBusMessage &reply)
{
    return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
           || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

// Errors that say the manager cannot be reached at all, rather than that it lacks the property.
bool unreachable(const QDBusMessage &reply)
{
    // Other errors, such as an unknown method or property, come from a manager that does answer,
    // and ask() then goes on to the older methods.
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
           || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
           || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")
           || name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

QString silence()
{
    return QStringLiteral("it did not answer within %1 seconds")
        .arg(BusManagers::answerTimeoutMs / 1000);
}
} // namespace

// One round of questions to one manager. The callbacks share it through a shared_ptr, so it
// outlives its entry in m_asking until the last reply is in.
struct BusManagers::Question
{
    ManagerInfo info;
    // Runs from the creation of the question and is shared by all its calls: if 10000 ms were
    // allowed and the first call took 4000, the next would get 6000.
    QDeadlineTimer deadline{BusManagers::answerTimeoutMs};
    QString owner;       // the unique name that answered
    int outstanding = 0; // GetParameters calls not yet answered
    QString problem;     // why the manager is passed over
    // At least 1, so that a call made after the deadline still gets a short timeout of its own; a
    // negative one would mean the bus library's default.
    int remainingMs() const { return int(qMax<qint64>(1, deadline.remainingTime())); }
};

BusManagers::BusManagers(QObject *parent)
    : QObject(parent)
{}

void BusManagers::start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Watched before the first listing, so that no name that appears meanwhile is missed.
    m_watcher = new QDBusServiceWatcher(Telepathy::managerInterface + QLatin1Char('*'), bus,
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &BusManagers::onOwnerChanged);
    // The bus sends this when the set of startable services changes; both lists are then fetched
    // again.
    bus.connect(busService, busPath, busService, QStringLiteral("ActivatableServicesChanged"), this,
                SLOT(list()));
    list();
}

void BusManagers::list()
{
    QPointer<BusManagers> self(this);
    for (const bool activatable : {true, false}) {
        // Counted before any reply can arrive, as replies come through the event loop. If a second
        // listing starts while the first still waits for both replies, the count goes from 2 to 4,
        // and reconcile() runs once, after the last reply.
        ++m_listing;
        whenFinished(
            callAsync(busService, busPath, busService,
                      activatable ? QStringLiteral("ListActivatableNames")
                                  : QStringLiteral("ListNames"),
                      {}, answerTimeoutMs),
            [self, activatable](QDBusPendingCallWatcher &call) {
                if (!self)
                    return;
                const QDBusMessage reply = call.reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    QSet<QString> names;
                    for (const QString &service : reply.arguments().first().toStringList()) {
                        const QString name = managerName(service);
                        if (!name.isEmpty())
                            names.insert(name);
                    }
                    (activatable ? self->m_activatable : self->m_running) = names;
                } else {
                    // A failed listing keeps the names from the one before and still counts as
                    // finished below, so one error does not hold up the rest.
                    Halvoro::warning() << "Cannot list the connection managers on the bus:"
                                       << reply.errorMessage();
                }
                if (--self->m_listing == 0) {
                    self->m_listed = true;
                    self->reconcile();
                }
            });
    }
}

bool BusManagers::covered(const QString &name) const
{
    return m_coveredNames.contains(name)
           || m_coveredBusNames.contains(Telepathy::managerService(name));
}

void BusManagers::setCovered(const QSet<QString> &names, const QSet<QString> &busNames)
{
    // Unchanged sets cause no work. While a listing is under way the new sets are only stored, and
    // the reconcile() at its end uses them.
    if (names == m_coveredNames && busNames == m_coveredBusNames)
        return;
    m_coveredNames = names;
    m_coveredBusNames = busNames;
    // A manager whose file is gone is asked now, unless its answer is known.
    if (m_listed && m_listing == 0)
        reconcile();
}

void BusManagers::reconcile()
{
    const QSet<QString> names = m_activatable | m_running;
    // Copied first, because forget() removes entries from both maps. A manager that is being asked
    // again can be in the list twice, and forgetting it a second time does nothing more to the
    // maps.
    const QStringList known = m_askedOwner.keys() + m_asking.keys();
    for (const QString &name : known)
        if (!names.contains(name))
            forget(name);
    // A name whose question failed is in m_askedOwner too, so a new listing does not ask it again;
    // only a new owner does.
    for (const QString &name : names)
        if (!covered(name) && !m_askedOwner.contains(name) && !m_asking.contains(name))
            ask(name);
    checkSettled();
}

// Keeps m_running up to date between listings and decides whether a manager that appeared, or
// changed its process, has to be asked.
void BusManagers::onOwnerChanged(const QString &service, const QString &, const QString &newOwner)
{
    const QString name = managerName(service);
    // The watcher's pattern is wider than the names accepted here, so others can arrive.
    if (name.isEmpty())
        return;
    if (newOwner.isEmpty()) {
        m_running.remove(name);
        // One that can be started again keeps its answer.
        if (!m_activatable.contains(name))
            forget(name);
        return;
    }
    m_running.insert(name);
    // A new process may be a new version: it is asked unless it is the one that answered (or is
    // being asked, which is how an activated manager appears).
    if (!m_listed || covered(name) || m_asking.contains(name)
        || m_askedOwner.value(name) == newOwner)
        return;
    ask(name);
}

// Starts a question with the Protocols property, which gives everything in one call. If the
// manager is not running but can be activated, the call itself makes the bus start it.
void BusManagers::ask(const QString &name)
{
    auto question = std::make_shared<Question>();
    question->info.name = name;
    question->info.busName = Telepathy::managerService(name);
    question->info.objectPath = Telepathy::managerPath(name);
    m_asking.insert(name, question);
    Halvoro::debug() << "Asking connection manager" << name << "for its protocols";
    QPointer<BusManagers> self(this);
    whenFinished(callAsync(question->info.busName, question->info.objectPath,
                           Telepathy::propertiesInterface, QStringLiteral("Get"),
                           {Telepathy::managerInterface, QStringLiteral("Protocols")},
                           question->remainingMs()),
                 [self, question](QDBusPendingCallWatcher &call) {
                     // Compares the question and not just the name: after a forget and a new ask,
                     // a late reply to the old question must not end the new one.
                     if (!self || self->m_asking.value(question->info.name) != question)
                         return; // forgotten meanwhile
                     const QDBusMessage reply = call.reply();
                     // Nothing more is tried here: either the time is used up or there is nobody
                     // to answer.
                     if (timedOut(reply) || unreachable(reply)) {
                         self->finish(question, timedOut(reply) ? silence() : reply.errorMessage());
                         return;
                     }
                     if (reply.type() == QDBusMessage::ReplyMessage) {
                         question->owner = reply.service();
                         question->info.protocols = protocolsOf(reply);
                         if (!question->info.protocols.isEmpty()) {
                             self->finish(question, {});
                             return;
                         }
                     }
                     // Without the property (older managers) the two methods tell the same.
                     self->askParameters(question);
                 });
}

// The fallback when the property gave no protocol: lists the protocols, then asks for the
// parameters of each, all at once. It goes on with the same question, and so with what is left of
// its time.
void BusManagers::askParameters(const std::shared_ptr<Question> &question)
{
    QPointer<BusManagers> self(this);
    whenFinished(
        callAsync(question->info.busName, question->info.objectPath, Telepathy::managerInterface,
                  QStringLiteral("ListProtocols"), {}, question->remainingMs()),
        [self, question](QDBusPendingCallWatcher &call) {
            if (!self || self->m_asking.value(question->info.name) != question)
                return;
            const QDBusMessage reply = call.reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                self->finish(question, timedOut(reply) ? silence() : reply.errorMessage());
                return;
            }
            question->owner = reply.service();
            QStringList protocols = reply.arguments().first().toStringList();
            protocols.removeIf([](const QString &p) { return !validProtocolName(p); });
            if (protocols.isEmpty()) {
                // No problem is named, and finish() then reports that the manager serves no
                // protocol.
                self->finish(question, {});
                return;
            }
            // Set to the full number before the first call goes out, so the question ends only
            // with the last reply.
            question->outstanding = int(protocols.size());
            for (const QString &protocol : protocols) {
                whenFinished(callAsync(question->info.busName, question->info.objectPath,
                                       Telepathy::managerInterface, QStringLiteral("GetParameters"),
                                       {protocol}, question->remainingMs()),
                             [self, question, protocol](QDBusPendingCallWatcher &call) {
                                 if (!self || self->m_asking.value(question->info.name) != question)
                                     return;
                                 const QDBusMessage reply = call.reply();
                                 // A timeout on one protocol passes over the whole manager, while
                                 // an error reply leaves out only that protocol: of three
                                 // protocols with one error, two are served.
                                 if (timedOut(reply))
                                     question->problem = silence();
                                 else if (reply.type() == QDBusMessage::ReplyMessage
                                          && !reply.arguments().isEmpty())
                                     question->info.protocols.insert(
                                         protocol, parameterSpecs(reply.arguments().first()));
                                 if (--question->outstanding == 0)
                                     self->finish(question, question->problem);
                             });
            }
        });
}

// Ends a question, with an empty `problem` when the manager answered. An answer without protocols
// counts as a failure all the same.
void BusManagers::finish(const std::shared_ptr<Question> &question, const QString &problem)
{
    const QString name = question->info.name;
    m_asking.remove(name);
    // Recorded after failures too, with an empty owner if nothing answered; this keeps reconcile()
    // from asking the same manager over and over.
    m_askedOwner.insert(name, question->owner);
    bool changed = false;
    if (problem.isEmpty() && !question->info.protocols.isEmpty()) {
        m_answers.insert(name, question->info);
        changed = true;
        Halvoro::debug() << "Connection manager" << name << "serves"
                         << question->info.protocols.keys();
    } else {
        // An earlier answer is withdrawn when the manager now fails, and listeners hear of it only
        // if there was one.
        changed = m_answers.remove(name) > 0;
        Halvoro::warning() << "Passing over connection manager" << name << ":"
                           << (problem.isEmpty() ? QStringLiteral("it serves no protocol")
                                                 : problem);
    }
    if (changed)
        Q_EMIT managersChanged();
    // Comes after the answer is stored and announced, so whoever waits for becameSettled finds it
    // in place.
    checkSettled();
}

// Drops all that is known of a manager. Removing it from m_asking also cancels a running question,
// since its late replies no longer match.
void BusManagers::forget(const QString &name)
{
    m_askedOwner.remove(name);
    m_asking.remove(name);
    if (m_answers.remove(name) > 0)
        Q_EMIT managersChanged();
    checkSettled();
}

// Signals each time it finds things settled, not only on the change, so a receiver must cope with
// hearing it repeatedly.
void BusManagers::checkSettled()
{
    if (settled())
        Q_EMIT becameSettled();
}
