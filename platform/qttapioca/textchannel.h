// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "channel.h"
#include "qttapiocaexport.h"

#include <QList>
#include <QMetaType>

namespace QtTapioca {

class QTTAPIOCA_EXPORT TextChannel : public Channel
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
    // Unacknowledged messages, oldest first. From the first read on, messages are listened for:
    // one that arrives while the queue is read is either in the answer or signalled after it.
    QList<Message> pendingMessages();
    void acknowledge(const Message &message);

Q_SIGNALS:
    // Once for each message that arrives, unless a read of pendingMessages() has returned it
    // already: listen first, then read, and each message is had once.
    void messageReceived(const QtTapioca::TextChannel::Message &message);

protected:
    friend class Connection;
    TextChannel(Connection *connection, const QString &objectPath, const QString &channelType,
                const QStringList &interfaces, ChannelTarget *target);
    // Messages are listened for from the first receiver of messageReceived or the first read of
    // the queue on: a channel only watched (the logger's) costs the bus no subscription of its
    // own.
    void connectNotify(const QMetaMethod &signal) override;

private:
    class Private;
    Private *d;
};

} // namespace QtTapioca

Q_DECLARE_METATYPE(QtTapioca::TextChannel::Message)
