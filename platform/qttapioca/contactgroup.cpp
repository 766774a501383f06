// SPDX-License-Identifier: LGPL-2.1-or-later
#include "contactgroup.h"

#include "channel.h"
#include "connection_p.h"
#include "contact.h"
#include "peercall_p.h"
#include "telepathy.h"

#include <QDBusArgument>
#include <QSet>

namespace QtTapioca {

using namespace Internal;

namespace {
// Follows the members of a group channel over D-Bus and announces each handle that enters as a
// Contact. The constructor subscribes to the change signals, then reads the flags and members once
// as a starting point. From then on the signals keep both up to date, and the flags decide which
// of the two member signals counts. The stored members serve only to tell who is new; the lists
// handed to callers are read from the channel each time, and the connection turns handles into its
// shared Contact objects.
const uint membersChangedDetailedFlag = 4096;
} // namespace

class Q_DECL_HIDDEN ContactGroup::Private
{
public:
    void membersChanged(ContactGroup *q, const QList<uint> &added, const QList<uint> &removed,
                        bool detailedSignal);

    Channel *channel;
    uint flags = 0;
    QSet<uint> members;
};

ContactGroup::ContactGroup(Channel *channel, bool *readable)
    : QObject(channel)
    , d(new Private{channel, 0, {}})
{
    const QString service = channel->serviceName();
    const QString sender = channel->connection()->d->signalSender;
    const QString path = channel->objectPath();
    subscribe(this, sender, path, Telepathy::groupInterface, QStringLiteral("MembersChanged"),
              [this](const QDBusMessage &message) {
                  // The first argument here is not a handle list, so added and removed are at 1
                  // and 2; the detailed signal has them at 0 and 1.
                  const QVariantList args = message.arguments();
                  d->membersChanged(this, uintList(args.value(1)), uintList(args.value(2)), false);
              });
    subscribe(this, sender, path, Telepathy::groupInterface,
              QStringLiteral("MembersChangedDetailed"), [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  d->membersChanged(this, uintList(args.value(0)), uintList(args.value(1)), true);
              });
    subscribe(this, sender, path, Telepathy::groupInterface, QStringLiteral("GroupFlagsChanged"),
              [this](const QDBusMessage &message) {
                  const QVariantList args = message.arguments();
                  // Added bits are set before removed ones are cleared: flags 4096 with 0 added
                  // and 4096 removed become 0, and the plain signal is followed from then on.
                  d->flags = (d->flags | args.value(0).toUInt()) & ~args.value(1).toUInt();
              });
    // Read after subscribing, so that no change falls between the two.
    bool ok = false;
    const QVariantMap group = getAll(service, path, Telepathy::groupInterface, &ok);
    *readable = ok && group.contains(QStringLiteral("Members"));
    // Without GroupFlags this is 0, which selects the plain MembersChanged.
    d->flags = group.value(QStringLiteral("GroupFlags")).toUInt();
    const QList<uint> members = uintList(group.value(QStringLiteral("Members")));
    d->members = QSet<uint>(members.begin(), members.end());
}

ContactGroup::~ContactGroup()
{
    delete d;
}

// Removals are applied before additions, so a handle in both lists counts as entering again. With
// members {5, 7}, added [7, 9, 9] and removed [5], only 9 is announced, once, and {7, 9} remain.
void ContactGroup::Private::membersChanged(ContactGroup *q, const QList<uint> &added,
                                           const QList<uint> &removed, bool detailedSignal)
{
    // A manager that sends the detailed signal sends both; listen to one of them.
    if (detailedSignal != bool(flags & membersChangedDetailedFlag))
        return;
    for (uint handle : removed)
        members.remove(handle);
    QList<uint> entered;
    for (uint handle : added)
        if (!members.contains(handle) && !entered.contains(handle))
            entered.append(handle);
    if (entered.isEmpty())
        return;
    for (uint handle : entered)
        members.insert(handle);
    // May wait on the bus for handles the connection has not met yet; the member set is already
    // updated by then.
    const QList<Contact *> contacts = channel->connection()->d->contacts(entered);
    for (Contact *contact : contacts)
        Q_EMIT q->contactEntered(contact);
}

Channel *ContactGroup::channel() const
{
    return d->channel;
}

QList<Contact *> ContactGroup::contacts()
{
    const QVariant members = get(d->channel->serviceName(), d->channel->objectPath(),
                                 Telepathy::groupInterface, QStringLiteral("Members"));
    return d->channel->connection()->d->contacts(uintList(members));
}

QList<Contact *> ContactGroup::pendingContacts()
{
    const QVariantMap group =
        getAll(d->channel->serviceName(), d->channel->objectPath(), Telepathy::groupInterface);
    QList<uint> handles;
    const QVariant local = group.value(QStringLiteral("LocalPendingMembers"));
    // With any other signature the local part is skipped and the remote handles are still
    // returned.
    if (hasSignature(local, "a(uuus)")) {
        const QDBusArgument argument = local.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            uint handle = 0, actor = 0, reason = 0;
            QString message;
            argument.beginStructure();
            // All four fields must be read, in this order, though only the handle is kept.
            argument >> handle >> actor >> reason >> message;
            argument.endStructure();
            handles.append(handle);
        }
        argument.endArray();
    }
    // A handle in both lists yields the same Contact twice.
    handles += uintList(group.value(QStringLiteral("RemotePendingMembers")));
    return d->channel->connection()->d->contacts(handles);
}

} // namespace QtTapioca
