// QtTapioca: a small, synchronous client of the Telepathy D-Bus API (connections, channels, text
// channels, contact groups, contacts and handles). Every call blocks until the peer answers; a peer
// that is gone or answers with an error gives empty results, never a crash. All objects live on
// the thread of the event loop that delivers their signals.
//
// Ownership: a Connection owns the Channel objects it hands out and the Contact objects of its
// contacts (one object per contact, so pointers can be compared and kept); a Channel owns its
// ContactGroup and its target. Callers hold plain, non-owning pointers.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace QtTapioca {

class Channel;
class Connection;
class Contact;
class ContactGroup;

// A Telepathy handle: its type (0 none, 1 contact, 2 room) and its number on one connection.
class Handle
{
public:
    Handle(uint type, uint id)
        : m_type(type)
        , m_id(id)
    {}
    uint type() const { return m_type; }
    uint id() const { return m_id; }

private:
    uint m_type;
    uint m_id;
};

// An object of a Telepathy peer: its bus service name and object path.
class DBusProxyObject : public QObject
{
    Q_OBJECT
public:
    QString serviceName() const { return m_serviceName; }
    QString objectPath() const { return m_objectPath; }

protected:
    DBusProxyObject(const QString &serviceName, const QString &objectPath, QObject *parent);

private:
    QString m_serviceName;
    QString m_objectPath;
};

// What a channel is with: a contact or a room, on one connection.
class ChannelTarget : public QObject
{
    Q_OBJECT
public:
    ChannelTarget(Connection *connection, uint handleType, uint handleId, const QString &uri,
                  QObject *parent);
    ~ChannelTarget() override;
    Handle *handle() const { return m_handle; }
    // The identifier as the connection names it ("alice", "#room"), nothing added.
    QString uri() const { return m_uri; }
    Connection *targetConnection() const { return m_connection; }

private:
    Connection *m_connection;
    Handle *m_handle;
    QString m_uri;
};

class ContactBase : public ChannelTarget
{
    Q_OBJECT
public:
    using ChannelTarget::ChannelTarget;
    // The same contact: the same connection, handle type and handle.
    bool operator==(const ContactBase &other) const;
    bool operator!=(const ContactBase &other) const { return !(*this == other); }
};

class Contact : public ContactBase
{
    Q_OBJECT
public:
    using ContactBase::ContactBase;
};

// A Telepathy connection (org.freedesktop.Telepathy.Connection) at a bus address.
class Connection : public DBusProxyObject
{
    Q_OBJECT
public:
    Connection(const QString &serviceName, const QString &objectPath, QObject *parent = nullptr);
    ~Connection() override;

    // The open channels, in the connection's order; a TextChannel for each text channel.
    QList<Channel *> openChannels();
    // The channel at `objectPath` if the connection has it open, else null.
    Channel *channel(const QString &objectPath);
    QString protocol();
    // The user's own contact; null when the connection cannot tell.
    Contact *userContact();
    // The contact object for a contact handle of this connection (made once, then kept).
    Contact *contact(uint handle);

private:
    friend class ContactGroup;
    class Private;
    Private *d;
};

// A Telepathy channel. closed() is emitted once, when the channel has ended.
class Channel : public DBusProxyObject
{
    Q_OBJECT
public:
    ~Channel() override;

    Connection *connection() const;
    ChannelTarget *target() const;
    bool hasGroupSupport() const;
    // The members of a group channel; null without group support or when they cannot be read.
    ContactGroup *contactGroup();
    QString channelType() const;

Q_SIGNALS:
    void closed();

protected:
    friend class Connection;
    Channel(Connection *connection, const QString &objectPath, const QString &channelType,
            const QStringList &interfaces, ChannelTarget *target);

private:
    class Private;
    Private *d;
};

class TextChannel : public Channel
{
    Q_OBJECT
public:
    class Message
    {
    public:
        enum Type { Normal = 0, Action = 1, Notice = 2, AutoReply = 3, DeliveryReport = 4 };
        Message() = default;
        Message(uint id, const QString &text, uint type)
            : m_id(id)
            , m_text(text)
            , m_type(type)
        {}
        uint id() const { return m_id; }
        QString text() const { return m_text; }
        uint type() const { return m_type; }

    private:
        uint m_id = 0;
        QString m_text;
        uint m_type = Normal;
    };

    ~TextChannel() override;

    void sendMessage(const QString &text);
    // Unacknowledged messages, oldest first.
    QList<Message> pendingMessages();
    void acknowledge(const Message &message);

Q_SIGNALS:
    // Once for each message that arrives.
    void messageReceived(const QtTapioca::TextChannel::Message &message);

protected:
    friend class Connection;
    using Channel::Channel;
};

// The members of a group channel.
class ContactGroup : public QObject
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
    explicit ContactGroup(Channel *channel);

private:
    class Private;
    Private *d;
};

} // namespace QtTapioca

Q_DECLARE_METATYPE(QtTapioca::TextChannel::Message)
