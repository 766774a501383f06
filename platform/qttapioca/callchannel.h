// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "channel.h"
#include "qttapiocaexport.h"

#include <QDateTime>
#include <QList>

#include <functional>

namespace QtTapioca {

class Contact;

// A call (org.freedesktop.Telepathy.Channel.Type.Call1). Such a channel has no Group interface:
// its remote members are its CallMembers, named by MemberIdentifiers, and whether it is connected
// is its CallState. Both are read when the object is made and then followed by their signals.
class QTTAPIOCA_EXPORT CallChannel : public Channel
{
    Q_OBJECT
public:
    // Call1's Call_State.
    enum State : uint {
        Unknown = 0,
        PendingInitiator = 1,
        Initialising = 2,
        Initialised = 3,
        Accepted = 4,
        Active = 5,
        Ended = 6
    };

    ~CallChannel() override;

    uint state() const;
    // The remote members, in handle order; the user is never one of them.
    QList<Contact *> members() const;
    // When the call first became active, to the second; invalid while it never was. A call that
    // is already active when the object is made counts from then.
    QDateTime activeSince() const;
    // Ends the call as the user's choice (Hangup with User_Requested).
    void hangup();

Q_SIGNALS:
    void stateChanged(uint state);
    // Once for each contact that enters the members.
    void memberJoined(QtTapioca::Contact *contact);
    // Once, when the call first becomes active.
    void activated();

protected:
    friend class Connection;
    // Reads the call's members and state at once, waiting.
    CallChannel(Connection *connection, const QString &objectPath, const QString &channelType,
                const QStringList &interfaces, ChannelTarget *target);

private:
    // `readNow` false: readState() reads them.
    Q_DECL_HIDDEN CallChannel(Connection *connection, const QString &objectPath,
                              const QString &channelType, const QStringList &interfaces,
                              ChannelTarget *target, bool readNow);
    // Reads the members and state without waiting (the signals are followed already, so that
    // no change falls between) and calls `done` on the event loop once they are in, or could not
    // be read in time; not once `context` is gone.
    Q_DECL_HIDDEN void readState(QObject *context, std::function<void()> done);

    class Private;
    Private *d;
};

} // namespace QtTapioca
