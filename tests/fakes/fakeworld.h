// SPDX-License-Identifier: LGPL-2.1-or-later
// What the files of the fake share: the Telepathy names it speaks, the structures it marshals,
// what it keeps of each manager, connection and channel, and FakeWorld, the one bus object that
// serves them all. Each kind of object is served from a file of its own (fakemanager.cpp,
// fakeconnection.cpp, fakechannel.cpp); fakeworld.cpp holds what they share.
#pragma once

#include "faketelepathy.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHash>

#include <chrono>
#include <memory>

namespace FakeTp {
inline qint64 steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline const QString tp = QStringLiteral("org.freedesktop.Telepathy");
inline const QString tpPath = QStringLiteral("/org/freedesktop/Telepathy");
inline const QString propertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString managerIface = tp + QStringLiteral(".ConnectionManager");
inline const QString connectionIface = tp + QStringLiteral(".Connection");
inline const QString requestsIface = connectionIface + QStringLiteral(".Interface.Requests");
inline const QString contactsIface = connectionIface + QStringLiteral(".Interface.Contacts");
inline const QString channelIface = tp + QStringLiteral(".Channel");
inline const QString messagesIface = channelIface + QStringLiteral(".Interface.Messages");
inline const QString destroyableIface = channelIface + QStringLiteral(".Interface.Destroyable");
inline const QString errorPrefix = tp + QStringLiteral(".Error.");

// a(osuu): the deprecated channel listing.
struct ChannelInfo
{
    QDBusObjectPath path;
    QString type;
    uint handleType;
    uint handle;
};
// a(oa{sv}): a channel and its immutable properties.
struct ChannelDetails
{
    QDBusObjectPath path;
    QVariantMap properties;
};
// a(uuus): a member waiting for local approval.
struct LocalPending
{
    uint handle;
    uint actor;
    uint reason;
    QString message;
};
// a(susv)
struct ParamSpec
{
    QString name;
    uint flags;
    QString signature;
    QDBusVariant defaultValue;
};
// a(a{sv}as)
struct RequestableClass
{
    QVariantMap fixed;
    QStringList allowed;
};
using Parts = QList<QVariantMap>;

QDBusArgument &operator<<(QDBusArgument &a, const ChannelInfo &v);
const QDBusArgument &operator>>(const QDBusArgument &a, ChannelInfo &v);
QDBusArgument &operator<<(QDBusArgument &a, const ChannelDetails &v);
const QDBusArgument &operator>>(const QDBusArgument &a, ChannelDetails &v);
QDBusArgument &operator<<(QDBusArgument &a, const LocalPending &v);
const QDBusArgument &operator>>(const QDBusArgument &a, LocalPending &v);
QDBusArgument &operator<<(QDBusArgument &a, const ParamSpec &v);
const QDBusArgument &operator>>(const QDBusArgument &a, ParamSpec &v);
QDBusArgument &operator<<(QDBusArgument &a, const RequestableClass &v);
const QDBusArgument &operator>>(const QDBusArgument &a, RequestableClass &v);

struct Message
{
    uint id;
    qint64 received;
    uint sender;
    QString senderId;
    uint type;
    QString text;
};

struct Channel
{
    QString path;
    QString type;
    uint handleType = 0;
    uint handle = 0;
    QString targetId;
    bool requested = false;
    uint initiator = 0;
    QString initiatorId;
    bool group = false;
    bool detailed = true;
    bool groupReadable = true;
    QList<uint> members;
    QList<LocalPending> localPending;
    QList<uint> remotePending;
    QList<Message> pending;
    uint nextMessageId = 1;
    // Changes made as the next read of an interface's properties (Messages, Group) is answered,
    // by interface: with true, just before the answer (so it is in the answer); else just after.
    QHash<QString, QList<std::pair<std::function<void()>, bool>>> atNextRead;
};

struct Connection
{
    QString cm, protocol, account, service, path, selfId;
    uint status = 2;
    uint selfHandle = 0;
    bool callsSupported = true;
    QMap<uint, QStringList> ids;              // per handle type; handle = index + 1
    QHash<uint, QHash<QString, int>> idIndex; // per handle type: id -> index in ids
    QList<std::shared_ptr<Channel>> channels;
    int channelCounter = 0;
};

struct Manager
{
    QString name;
    QMap<QString, QList<FakeParameter>> protocols;
};

struct Failure
{
    QString errorName, message; // no name: the call is never answered
};
} // namespace FakeTp

Q_DECLARE_METATYPE(FakeTp::ChannelInfo)
Q_DECLARE_METATYPE(FakeTp::ChannelDetails)
Q_DECLARE_METATYPE(FakeTp::LocalPending)
Q_DECLARE_METATYPE(FakeTp::ParamSpec)
Q_DECLARE_METATYPE(FakeTp::RequestableClass)

// The fake's state and its one bus object, which serves every path below
// /org/freedesktop/Telepathy.
class FakeWorld : public QDBusVirtualObject
{
public:
    using Manager = FakeTp::Manager;
    using Connection = FakeTp::Connection;
    using Channel = FakeTp::Channel;
    using Message = FakeTp::Message;
    using Failure = FakeTp::Failure;
    using Parts = FakeTp::Parts;

    QDBusConnection bus{QString()};
    QString busName;
    QMap<QString, Manager> managers;
    QList<std::shared_ptr<Connection>> connections;
    QStringList requested;
    QMap<QString, QList<Failure>> failures;
    QStringList silent;                                              // connection paths
    QHash<QString, std::pair<Connection *, Channel *>> channelIndex; // by path
    QHash<QString, int> pathUses;                                    // channels listed at a path
    QList<FakeEvent> events;
    QList<FakeCall> calls;
    int requestCounter = 0;

    // fakeworld.cpp: the calls taken and where they go, the lookups, the handles, and what is sent.
    void setUp(const QString &name);
    void tearDown();
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override;
    Connection *connection(const QString &path);
    // The first channel made at a path that is still open; found in the same time however many
    // are open, so that the fake keeps pace with a client offered thousands of them.
    std::pair<Connection *, Channel *> channel(const QString &path);
    void unindex(const Channel &ch);
    uint handle(Connection &c, uint type, const QString &id);
    QString idOf(const Connection &c, uint type, uint handle) const;
    QList<uint> handles(Connection &c, const QStringList &ids);
    void signal(const QString &path, const QString &iface, const QString &member,
                const QVariantList &arguments);
    bool reply(const QDBusMessage &call, const QVariantList &values = {});
    bool error(const QDBusMessage &call, const QString &name, const QString &text);
    // Answers Get and GetAll from an object's properties of one interface.
    bool properties(const QDBusMessage &call, const QVariantMap &props, bool failed);

    // fakemanager.cpp
    QVariantMap managerProperties(const QString &iface) const;
    bool serveManager(const QDBusMessage &call, Manager &m);

    // fakeconnection.cpp
    std::shared_ptr<Connection> makeConnection(const QString &cm, const QString &protocol,
                                               const QString &account, const QString &selfId,
                                               bool connected);
    void setStatus(Connection &c, uint status, uint reason);
    QVariantMap connectionProperties(Connection &c, const QString &iface) const;
    bool serveConnection(const QDBusMessage &call, Connection &c);
    bool createChannel(const QDBusMessage &call, Connection &c, bool ensure);

    // fakechannel.cpp
    QVariantMap details(const Connection &c, const Channel &ch) const;
    void announce(Connection &c, const Channel &ch);
    std::shared_ptr<Channel> makeChannel(Connection &c, const FakeChannelSpec &spec);
    void close(Connection &c, Channel &ch, bool reopen);
    void changeMembers(Connection &c, Channel &ch, const QStringList &added,
                       const QStringList &removed, const QStringList &local,
                       const QStringList &remote);
    Parts parts(const Message &m) const;
    uint deliver(Connection &c, Channel &ch, const QString &text, uint type,
                 const QString &senderId);
    QVariantMap channelProperties(Connection &c, Channel &ch, const QString &iface,
                                  bool *failed) const;
    bool serveChannel(const QDBusMessage &call, Connection &c, Channel &ch);
};
