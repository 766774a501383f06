// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mytextchannelhandler.h"

#include "toolframe.h"

MyTextChannelHandler::MyTextChannelHandler(QObject *parent)
    : Halvoro::ChannelHandler(parent)
{}

bool MyTextChannelHandler::processChannel(QtTapioca::Connection *offeredConnection,
                                          QtTapioca::Channel *channel, bool)
{
    Halvoro::debug() << "PongBot::MyTextChannelHandler called!";
    if (connection)
        return false;
    auto *offeredText = qobject_cast<QtTapioca::TextChannel *>(channel);
    if (!offeredText) {
        Halvoro::debug() << "PongBot::MyTextChannelHandler: Not a textchannel, ignore!";
        return false;
    }
    // Without its connection the channel could be taken while the handler still looked idle.
    if (!offeredConnection)
        return false;
    textChannel = offeredText;
    connection = offeredConnection;
    connect(textChannel, &QtTapioca::TextChannel::messageReceived, this,
            &MyTextChannelHandler::onMessageReceived);
    connect(textChannel, &QtTapioca::Channel::closed, this, &MyTextChannelHandler::onCloseChannel);
    // Messages that were pending before the hand-over.
    answerPending();
    return true;
}

void MyTextChannelHandler::onMessageReceived(const QtTapioca::TextChannel::Message &message)
{
    if (!textChannel)
        return;
    // A message read from the pending queue may still have its signal on the way. Its signal
    // reads the queue again, as it did before the message itself was answered: that finds
    // whatever is still pending, a message of a reused id too.
    if (answeredFromQueue.remove(message.id())) {
        answerPending();
        return;
    }
    // The signal carries the whole message: answering it from there saves reading the queue.
    answer(message);
}

void MyTextChannelHandler::answerPending()
{
    const QList<QtTapioca::TextChannel::Message> pending = textChannel->pendingMessages();
    for (const QtTapioca::TextChannel::Message &message : pending) {
        answeredFromQueue.insert(message.id());
        answer(message);
    }
}

void MyTextChannelHandler::answer(const QtTapioca::TextChannel::Message &message)
{
    if (message.type() == QtTapioca::TextChannel::Message::Normal
        && message.text() == QLatin1String("ping?"))
        textChannel->sendMessage(QStringLiteral("pong!"));
    textChannel->acknowledge(message);
}

void MyTextChannelHandler::onCloseChannel()
{
    // A channel that is no longer served must not reach the slots again. Only these two
    // connections go: the base class still needs to hear closed().
    if (textChannel) {
        disconnect(textChannel, &QtTapioca::TextChannel::messageReceived, this,
                   &MyTextChannelHandler::onMessageReceived);
        disconnect(textChannel, &QtTapioca::Channel::closed, this,
                   &MyTextChannelHandler::onCloseChannel);
    }
    connection = nullptr;
    textChannel = nullptr;
    answeredFromQueue.clear();
}
