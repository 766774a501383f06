// SPDX-License-Identifier: LGPL-2.1-or-later
#include "textchannel.h"

#include "peercall_p.h"
#include "telepathy.h"

#include <QDBusArgument>
#include <QMetaMethod>

#include <algorithm>

namespace QtTapioca {

using namespace Internal;

namespace {

// aa{sv}: one message, header first.
QList<QVariantMap> messageParts(const QDBusArgument &argument)
{
    // Moves the caller's argument past one message, which lets pendingMessages() call it in a loop
    // over an array of messages.
    QList<QVariantMap> parts;
    argument.beginArray();
    while (!argument.atEnd()) {
        QVariantMap part;
        argument >> part;
        parts.append(part);
    }
    argument.endArray();
    return parts;
}

// Telepathy timestamps are specified as x but arrive as x, t or u.
qint64 timestamp(const QVariant &value)
{
    // A missing time becomes 0, the mark for undated in pendingMessages().
    return value.isValid() ? value.toLongLong() : 0;
}

// The time of receipt serves only for sorting and does not reach the caller.
struct ParsedMessage
{
    TextChannel::Message message;
    qint64 received = 0;
};

ParsedMessage parseMessage(const QList<QVariantMap> &parts)
{
    // No header and no parts give a default, undated message.
    if (parts.isEmpty())
        return {};
    const QVariantMap header = parts.first();
    QString text;
    // Part 0 is the header, so the search for text begins at 1 and ends at the first text/plain
    // part; without one the text stays empty.
    for (int i = 1; i < parts.size(); ++i) {
        if (parts.at(i).value(QStringLiteral("content-type")).toString()
            == QLatin1String("text/plain")) {
            text = parts.at(i).value(QStringLiteral("content")).toString();
            break;
        }
    }
    const QVariant type = header.value(QStringLiteral("message-type"));
    return {{header.value(QStringLiteral("pending-message-id")).toUInt(), text,
             type.isValid() ? type.toUInt() : uint(TextChannel::Message::Normal)},
            timestamp(header.value(QStringLiteral("message-received")))};
}

} // namespace

// Subscribes to nothing yet; connectNotify() does that once somebody wants the messages.
TextChannel::TextChannel(Connection *connection, const QString &objectPath,
                         const QString &channelType, const QStringList &interfaces,
                         ChannelTarget *target)
    : Channel(connection, objectPath, channelType, interfaces, target)
{}

// Qt calls this whenever something connects to a signal of the object. The first connection to
// messageReceived sets up the D-Bus subscription; m_listening keeps further ones from adding
// another relay, which would emit every message twice.
void TextChannel::connectNotify(const QMetaMethod &signal)
{
    if (m_listening || signal != QMetaMethod::fromSignal(&TextChannel::messageReceived))
        return;
    m_listening = true;
    // Each message arrives on both Messages and Text; only the first is listened to.
    subscribe(this, serviceName(), objectPath(), Telepathy::messagesInterface,
              QStringLiteral("MessageReceived"), [this](const QDBusMessage &message) {
                  const QVariant parts = message.arguments().value(0);
                  // A signal with any other content is dropped without emitting.
                  if (hasSignature(parts, "aa{sv}"))
                      Q_EMIT messageReceived(
                          parseMessage(messageParts(parts.value<QDBusArgument>())).message);
              });
}

TextChannel::~TextChannel() = default;

void TextChannel::sendMessage(const QString &text)
{
    // Two parts go out: an empty header, then the text. The array's element type has to be
    // declared before anything is streamed in.
    QDBusArgument message;
    message.beginArray(QMetaType::fromType<QVariantMap>());
    message << QVariantMap()
            << QVariantMap{{QStringLiteral("content-type"), QStringLiteral("text/plain")},
                           {QStringLiteral("content"), text}};
    message.endArray();
    // 0u rather than 0, because the flags argument has to travel as an unsigned integer. The call
    // waits for the reply but does not pass its outcome on.
    call(serviceName(), objectPath(), Telepathy::messagesInterface, QStringLiteral("SendMessage"),
         {QVariant::fromValue(message), 0u});
}

QList<TextChannel::Message> TextChannel::pendingMessages()
{
    QList<ParsedMessage> parsed;
    const QVariant pending = get(serviceName(), objectPath(), Telepathy::messagesInterface,
                                 QStringLiteral("PendingMessages"));
    // A failed read yields an invalid value, which does not match, and so an empty list.
    if (hasSignature(pending, "aaa{sv}")) {
        const QDBusArgument argument = pending.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd())
            parsed.append(parseMessage(messageParts(argument)));
        argument.endArray();
    }
    // The manager keeps its queue in arrival order; sort only when every message is dated.
    if (std::all_of(parsed.begin(), parsed.end(),
                    [](const ParsedMessage &m) { return m.received; }))
        std::stable_sort(
            parsed.begin(), parsed.end(),
            [](const ParsedMessage &a, const ParsedMessage &b) { return a.received < b.received; });
    // With times 20, 10, 10 the two dated 10 come first, in their queue order; a single undated
    // message leaves the whole queue as received.
    QList<Message> messages;
    for (const ParsedMessage &m : parsed)
        messages.append(m.message);
    return messages;
}

void TextChannel::acknowledge(const Message &message)
{
    // Sends the id taken from the message's header as a list of one.
    call(serviceName(), objectPath(), Telepathy::textType,
         QStringLiteral("AcknowledgePendingMessages"), {uintArray({message.id()})});
}

} // namespace QtTapioca
