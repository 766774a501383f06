// SPDX-License-Identifier: LGPL-2.1-or-later
#include "callchannel.h"

#include "connection_p.h"
#include "peercall_p.h"
#include "telepathy.h"

#include <QDBusArgument>
#include <QMap>

namespace QtTapioca {

using namespace Internal;

namespace {
// Call_State_Change_Reason User_Requested.
const uint userRequested = 2;

// a{uu} or a{us}, however it arrived.
template <typename Value> QMap<uint, Value> handleMap(const QVariant &value, const char *signature)
{
    QMap<uint, Value> map;
    // A value of any other signature gives an empty map, so the loop below never reads entries of
    // the wrong type.
    if (!hasSignature(value, signature))
        return map;
    // Must be const: beginMapEntry() and endMapEntry() have overloads for reading and for writing,
    // and a non-const argument would pick the writing ones.
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginMap();
    while (!argument.atEnd()) {
        uint handle = 0;
        Value item{};
        argument.beginMapEntry();
        argument >> handle >> item;
        argument.endMapEntry();
        map.insert(handle, item);
    }
    argument.endMap();
    return map;
}
} // namespace

// The signals and the property read both end in setState and membersChanged, so a change is
// compared with what is known and announced the same way whichever source brings it. The methods
// take the channel as `q` because no pointer back to it is kept.
class Q_DECL_HIDDEN CallChannel::Private
{
public:
    void setState(CallChannel *q, uint newState);
    void read(CallChannel *q, const QVariantMap &call);
    void membersChanged(CallChannel *q, const QMap<uint, uint> &changed,
                        const QMap<uint, QString> &identifiers, const QList<uint> &removed);

    uint state = Unknown;
    QMap<uint, uint> members; // handle -> Call_Member_Flags
    // Invalid until the call is first seen Active, and not changed after that.
    QDateTime activeSince;
};

CallChannel::CallChannel(Connection *connection, const QString &objectPath,
                         const QString &channelType, const QStringList &interfaces,
                         ChannelTarget *target)
    : CallChannel(connection, objectPath, channelType, interfaces, target, true)
{}

// Without `readNow` the state and members stay at their initial values until readState() or a
// signal fills them in.
CallChannel::CallChannel(Connection *connection, const QString &objectPath,
                         const QString &channelType, const QStringList &interfaces,
                         ChannelTarget *target, bool readNow)
    : Channel(connection, objectPath, channelType, interfaces, target)
    , d(new Private)
{
    const QString service = serviceName();
    const QString sender = connection->d->signalSender;
    subscribe(this, sender, objectPath, Telepathy::callType, QStringLiteral("CallStateChanged"),
              [this](const QDBusMessage &message) {
                  d->setState(this, message.arguments().value(0).toUInt());
              });
    subscribe(this, sender, objectPath, Telepathy::callType, QStringLiteral("CallMembersChanged"),
              [this](const QDBusMessage &message) {
                  // value() gives an invalid QVariant for an argument that is not there, so a
                  // short message does not index past the list.
                  const QVariantList args = message.arguments();
                  d->membersChanged(this, handleMap<uint>(args.value(0), "a{uu}"),
                                    handleMap<QString>(args.value(1), "a{us}"),
                                    uintList(args.value(2)));
              });
    // Read after subscribing, so that no change falls between the two.
    if (readNow)
        d->read(this, getAll(service, objectPath, Telepathy::callType));
}

void CallChannel::readState(QObject *context, std::function<void()> done)
{
    // An answer comes after every change the peer signalled before it, and before every later one.
    callAsync(serviceName(), objectPath(), Telepathy::propertiesInterface, QStringLiteral("GetAll"),
              {Telepathy::callType}, context, [this, done](const QDBusMessage &reply) {
                  // On an error or an unexpected reply, the state and members stay as the signals
                  // left them.
                  if (succeeded(reply) && hasSignature(reply.arguments().value(0), "a{sv}"))
                      d->read(this, qdbus_cast<QVariantMap>(reply.arguments().first()));
                  // Runs after a failed read too, so that whoever waits for it can go on.
                  done();
              });
}

void CallChannel::Private::read(CallChannel *q, const QVariantMap &call)
{
    // Members go in before the state, so that a slot on stateChanged or activated already finds
    // them. No handle is passed as removed: a read adds and updates only.
    membersChanged(q, handleMap<uint>(call.value(QStringLiteral("CallMembers")), "a{uu}"),
                   handleMap<QString>(call.value(QStringLiteral("MemberIdentifiers")), "a{us}"),
                   {});
    setState(q, call.value(QStringLiteral("CallState")).toUInt());
}

CallChannel::~CallChannel()
{
    delete d;
}

uint CallChannel::state() const
{
    return d->state;
}

QList<Contact *> CallChannel::members() const
{
    return connection()->d->contacts(d->members.keys());
}

QDateTime CallChannel::activeSince() const
{
    return d->activeSince;
}

void CallChannel::hangup()
{
    // The state is not touched here; it follows when the peer signals CallStateChanged.
    call(serviceName(), objectPath(), Telepathy::callType, QStringLiteral("Hangup"),
         {userRequested, QString(), QString()});
}

void CallChannel::Private::setState(CallChannel *q, uint newState)
{
    if (newState == state)
        return;
    state = newState;
    // Going Active, to another state and back to Active emits stateChanged three times but
    // activated once, since activeSince is valid by the second time.
    const bool first = newState == Active && !activeSince.isValid();
    if (first)
        activeSince = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    Q_EMIT q->stateChanged(newState);
    if (first)
        Q_EMIT q->activated();
}

void CallChannel::Private::membersChanged(CallChannel *q, const QMap<uint, uint> &changed,
                                          const QMap<uint, QString> &identifiers,
                                          const QList<uint> &removed)
{
    Connection::Private *connection = q->connection()->d;
    // The identifiers come with the change: no need to ask the connection for them.
    for (auto it = identifiers.begin(); it != identifiers.end(); ++it)
        connection->learn(it.key(), it.value());
    // Removals come first: a handle both removed and changed ends up a member, and is announced as
    // joined again.
    for (uint handle : removed)
        members.remove(handle);
    QList<uint> joined;
    for (auto it = changed.begin(); it != changed.end(); ++it) {
        // Tested before the insert, which would hide who is new. With members {3} and changes for
        // 3 and 7, only 7 has joined; 3 just gets its new flags.
        if (!members.contains(it.key()))
            joined.append(it.key());
        members.insert(it.key(), it.value());
    }
    if (joined.isEmpty())
        return;
    // Emitted once the map is complete, so that a slot calling members() sees everyone who joined
    // in this change.
    const QList<Contact *> contacts = connection->contacts(joined);
    for (Contact *contact : contacts)
        Q_EMIT q->memberJoined(contact);
}

} // namespace QtTapioca
