#include "mytextchannelhandler.h"

#include "qttapioca.h"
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
    onMessageReceived();
    return true;
}

void MyTextChannelHandler::onMessageReceived()
{
    if (!textChannel)
        return;
    const QList<QtTapioca::TextChannel::Message> pending = textChannel->pendingMessages();
    for (const QtTapioca::TextChannel::Message &message : pending) {
        if (message.type() == QtTapioca::TextChannel::Message::Normal
            && message.text() == QLatin1String("ping?"))
            textChannel->sendMessage(QStringLiteral("pong!"));
        textChannel->acknowledge(message);
    }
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
}
