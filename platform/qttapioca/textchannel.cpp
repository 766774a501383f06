// SPDX-License-Identifier: LGPL-2.1-or-later
#include "textchannel.h"

#include "connection_p.h"
#include "peercall_p.h"
#include "telepathy.h"

#include <QDBusArgument>
#include <QHash>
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

class Q_DECL_HIDDEN TextChannel::Private
{
public:
    // Subscribes to MessageReceived, once. The subscription goes to the bus ahead of any later
    // call on the connection, so it is in force by the time such a call is answered.
    void listen(TextChannel *q);
    void received(TextChannel *q, const QDBusMessage &signal);

    bool listening = false;
    // The ids a read of the queue has returned whose signals may still wait in the event queue,
    // with how many reads returned each. A manager sends a message's signal before it answers
    // a read that holds the message, so all such signals are queued before the read returns,
    // and each read's ids are let go by an event queued behind them.
    QHash<uint, int> read;
};

void TextChannel::Private::listen(TextChannel *q)
{
    if (listening)
        return;
    listening = true;
    // Each message arrives on both Messages and Text; only the first is listened to.
    subscribe(q, q->connection()->d->signalSender, q->objectPath(), Telepathy::messagesInterface,
              QStringLiteral("MessageReceived"),
              [this, q](const QDBusMessage &signal) { received(q, signal); });
}

void TextChannel::Private::received(TextChannel *q, const QDBusMessage &signal)
{
    const QVariant parts = signal.arguments().value(0);
    if (!hasSignature(parts, "aa{sv}"))
        return;
    const Message message = parseMessage(messageParts(parts.value<QDBusArgument>())).message;
    // Already had from the queue.
    if (read.remove(message.id()))
        return;
    Q_EMIT q->messageReceived(message);
}

TextChannel::TextChannel(Connection *connection, const QString &objectPath,
                         const QString &channelType, const QStringList &interfaces,
                         ChannelTarget *target)
    : Channel(connection, objectPath, channelType, interfaces, target)
    , d(new Private)
{}

void TextChannel::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&TextChannel::messageReceived))
        d->listen(this);
}

TextChannel::~TextChannel()
{
    delete d;
}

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
    // Listening first: a message that comes during the read is in its answer or signalled after.
    d->listen(this);
    QList<ParsedMessage> parsed;
    const QVariant pending = get(serviceName(), objectPath(), Telepathy::messagesInterface,
                                 QStringLiteral("PendingMessages"));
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
    QList<Message> messages;
    QList<uint> ids;
    for (const ParsedMessage &m : parsed) {
        messages.append(m.message);
        ids.append(m.message.id());
        ++d->read[m.message.id()];
    }
    if (!ids.isEmpty()) {
        // Behind every signal of these messages: from then on an id is a new message's.
        QMetaObject::invokeMethod(
            this,
            [this, ids] {
                for (uint id : ids) {
                    auto found = d->read.find(id);
                    if (found != d->read.end() && --*found <= 0)
                        d->read.erase(found);
                }
            },
            Qt::QueuedConnection);
    }
    return messages;
}

void TextChannel::acknowledge(const Message &message)
{
    // Sends the id taken from the message's header as a list of one.
    call(serviceName(), objectPath(), Telepathy::textType,
         QStringLiteral("AcknowledgePendingMessages"), {uintArray({message.id()})});
}

} // namespace QtTapioca
