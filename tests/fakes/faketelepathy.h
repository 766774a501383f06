// SPDX-License-Identifier: LGPL-2.1-or-later
// A scriptable stand-in for Telepathy connection managers, their connections and channels, on the
// test's bus. It speaks the members a real connection manager (telepathy-idle) speaks, under the
// names a real one uses: one unique bus name for all connections, each connection under its own
// well-known name. It runs on a thread and a bus connection of its own, so that a client in the
// test program itself can make blocking calls on it; every member of this class may be called
// from the test's thread.
#pragma once

#include <QDBusMessage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <functional>

namespace FakeTp {
extern const QString textType;   // org.freedesktop.Telepathy.Channel.Type.Text
extern const QString callType;   // org.freedesktop.Telepathy.Channel.Type.Call1
extern const QString mediaType;  // org.freedesktop.Telepathy.Channel.Type.StreamedMedia
extern const QString groupIface; // org.freedesktop.Telepathy.Channel.Interface.Group
} // namespace FakeTp

// One parameter of a protocol as GetParameters describes it (a(susv)).
struct FakeParameter
{
    QString name;
    uint flags = 0; // 1 required, 2 register, 4 has default, 8 secret, 16 D-Bus property
    QString signature;
    QVariant defaultValue; // of the type the manager answers with
};

// A channel to add to a connection.
struct FakeChannelSpec
{
    QString type = FakeTp::textType;
    uint targetHandleType = 1;   // 0 none, 1 contact, 2 room
    QString targetId;            // "bob", "#room"; lowercased into a handle
    bool requested = false;      // true: requested locally (initiator: the user)
    bool group = false;          // has the Group interface
    bool detailedMembers = true; // sends MembersChangedDetailed beside MembersChanged
    bool groupReadable = true;   // false: reading the Group properties fails
    QStringList members, localPending, remotePending;
    QString path;         // empty: chosen as a real manager would; an existing path lists it again
    bool announce = true; // emits NewChannels and NewChannel
};

// Something a client did to a channel, in the order it happened.
struct FakeEvent
{
    QString channelPath;
    QString member;  // "SendMessage", "AcknowledgePendingMessages", "Close" or "Destroy"
    QString text;    // SendMessage: the text/plain content
    uint type = 0;   // SendMessage: the message type
    QList<uint> ids; // AcknowledgePendingMessages: the ids
    qint64 at = 0;   // when it reached the fake: std::chrono::steady_clock, in nanoseconds
};

// One method call that reached the fake.
struct FakeCall
{
    QString path;
    QString interface;
    QString member;
    QString signature;
    QVariantList arguments;
};

class FakeWorld;

class FakeTelepathy
{
public:
    FakeTelepathy();
    ~FakeTelepathy();
    FakeTelepathy(const FakeTelepathy &) = delete;
    FakeTelepathy &operator=(const FakeTelepathy &) = delete;

    // The one unique bus name all objects of the fake are served under.
    QString uniqueName() const;

    // A connection manager `cm` with its protocols and their parameters, owning
    // org.freedesktop.Telepathy.ConnectionManager.<cm>.
    void addManager(const QString &cm, const QMap<QString, QList<FakeParameter>> &protocols);
    // The manager leaves the bus, as one that was started by hand and ends.
    void removeManager(const QString &cm);
    // telepathy-idle's parameters of "irc".
    static QList<FakeParameter> ircParameters();

    // A connection, Connected unless `connected` is false (then Disconnected until Connect), with
    // the user as `selfId`. Returns its object path; its bus name is connectionService(path).
    QString addConnection(const QString &cm, const QString &protocol, const QString &account,
                          const QString &selfId = QStringLiteral("me"), bool connected = true);
    static QString connectionService(const QString &connectionPath);
    // The connections created through RequestConnection, in order.
    QStringList requestedConnections() const;
    // Emits StatusChanged; with status 2 the connection leaves the bus like a real one.
    void setStatus(const QString &connectionPath, uint status, uint reason);
    // Whether CreateChannel/EnsureChannel may make call channels (idle: no).
    void setCallsSupported(const QString &connectionPath, bool supported);

    // The handle of `id` on the connection, made when new.
    uint handle(const QString &connectionPath, uint handleType, const QString &id);

    // Adds a channel and returns its path.
    QString addChannel(const QString &connectionPath, const FakeChannelSpec &spec);
    // Ends a channel from the remote side: Closed, then ChannelClosed; pending messages go.
    void closeChannel(const QString &channelPath);
    // One membership change, sent as MembersChanged and (when detailed) MembersChangedDetailed.
    void changeMembers(const QString &channelPath, const QStringList &added,
                       const QStringList &removed = {}, const QStringList &localPending = {},
                       const QStringList &remotePending = {});
    // A message arriving on a text channel (Received, then MessageReceived); returns its id.
    uint deliver(const QString &channelPath, const QString &text, uint type = 0,
                 const QString &senderId = {});
    // A message that arrives as the next read of the channel's pending messages is answered:
    // just before the answer (it is in the answer, and its signals go out before it) or just
    // after it (not in the answer; its signals follow it).
    void deliverAtNextRead(const QString &channelPath, const QString &text, bool beforeAnswer);
    // The same for a contact `id` joining a group channel, at the next read of its members.
    void joinAtNextRead(const QString &channelPath, const QString &id, bool beforeAnswer);

    // The next call of `member` (any object) fails with this error.
    void failNext(const QString &member, const QString &errorName, const QString &message);
    // The next call of `member` (any object) is taken and never answered.
    void hangNext(const QString &member);
    // A connection that hangs: calls on it and on its channels are taken and never answered.
    void setSilent(const QString &connectionPath, bool silent);

    QList<FakeEvent> events() const;
    QList<FakeCall> calls() const;
    void clearRecords();

private:
    void inWorker(const std::function<void()> &work) const;

    QThread m_thread;
    FakeWorld *m_world;
};
