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
    // Unacknowledged messages, oldest first.
    QList<Message> pendingMessages();
    void acknowledge(const Message &message);

Q_SIGNALS:
    // Once for each message that arrives.
    void messageReceived(const QtTapioca::TextChannel::Message &message);

protected:
    friend class Connection;
    TextChannel(Connection *connection, const QString &objectPath, const QString &channelType,
                const QStringList &interfaces, ChannelTarget *target);
    // Messages are listened for from the first receiver of messageReceived on: a channel only
    // watched (the logger's) costs the bus no subscription of its own.
    void connectNotify(const QMetaMethod &signal) override;

private:
    bool m_listening = false;
};

} // namespace QtTapioca

Q_DECLARE_METATYPE(QtTapioca::TextChannel::Message)
