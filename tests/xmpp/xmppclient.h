// SPDX-License-Identifier: LGPL-2.1-or-later
// A plain XMPP client speaking raw XMPP over TCP (no TLS, SASL PLAIN), the person on the other
// side of a chat: it logs in, sends chats and records the messages and presences it receives.
#pragma once

#include <QList>
#include <QString>
#include <QTcpSocket>
#include <QXmlStreamReader>

#include <memory>
#include <optional>

class XmppClient
{
public:
    struct Message
    {
        QString from; // the bare JID
        QString type;
        QString body;
    };
    struct Presence
    {
        QString from; // the bare JID
        QString type; // "" (available) or "unavailable"
        QString show; // "", "away", "xa", "dnd" or "chat"
        QString status;
    };

    // Connects, authenticates and binds a resource, then sends its presence; false when any step
    // fails within the time.
    bool logIn(quint16 port, const QString &user, const QString &password, int timeoutMs = 15000);
    // A chat message to a bare JID.
    void sendChat(const QString &to, const QString &body);
    // Waits, serving the event loop, until a chat from `from` with `body` has come.
    bool waitForMessage(const QString &from, const QString &body, int timeoutMs = 15000);
    // Waits until the last presence from `from` has this show and status.
    bool waitForPresence(const QString &from, const QString &show, const QString &status,
                         bool available = true, int timeoutMs = 15000);
    QList<Message> messagesFrom(const QString &from) const;
    // The presences received from `from`, in order.
    QList<Presence> presencesFrom(const QString &from) const;
    // The last presence received from `from`, if any.
    std::optional<Presence> presenceOf(const QString &from) const;
    // Closes the stream, as a user going offline.
    void logOut();

private:
    void openStream();
    void readStanzas();
    bool waitForElement(const QString &name, int timeoutMs);
    void write(const QString &xml);

    QTcpSocket m_socket;
    std::unique_ptr<QXmlStreamReader> m_reader;
    QList<Message> m_messages;
    QList<Presence> m_presences;
    QStringList m_seen; // "<name>:<id>:<type>" of each element of the stream, until waited for
    // The stanza being read (depth 2 of the stream) and the child in it (depth 3).
    int m_depth = 0;
    QString m_element;
    QString m_id;
    QString m_child;
    QString m_text;
    Message m_message;
    Presence m_presence;
};
