// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "qttapiocaexport.h"

#include <QList>
#include <QObject>

namespace QtTapioca {

class Channel;
class Contact;

// The members of a group channel.
class QTTAPIOCA_EXPORT ContactGroup : public QObject
{
    Q_OBJECT
public:
    ~ContactGroup() override;

    Channel *channel() const;
    // Confirmed members, in the connection's order, the user included.
    QList<Contact *> contacts();
    // Local pending, then remote pending members, in the connection's order.
    QList<Contact *> pendingContacts();

Q_SIGNALS:
    // Once for each contact added to the members.
    void contactEntered(QtTapioca::Contact *contact);

protected:
    friend class Channel;
    // *readable tells whether the group's members could be read.
    ContactGroup(Channel *channel, bool *readable);

private:
    class Private;
    Private *d;
};

} // namespace QtTapioca
