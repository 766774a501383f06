// SPDX-License-Identifier: LGPL-2.1-or-later
// textdial <account-handle> <contact-id>: opens a text chat with the contact through the account,
// says "ping from Halvoro!" in it and keeps running.
#include "contacttool.h"

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    return dialContact(app, argc, argv, "textdial <account-handle> <contact-id>", 0, true,
                       [&](QtTapioca::Connection *connection, const Halvoro::ChannelInfo &info) {
                           // The first open channel at the reply's address with the reply's target.
                           const QList<QtTapioca::Channel *> channels = connection->openChannels();
                           QtTapioca::Channel *chosen = nullptr;
                           for (QtTapioca::Channel *channel : channels) {
                               if (channel->serviceName() == info.channelService
                                   && channel->objectPath() == info.channelPath.path()
                                   && channel->target()->handle()->type() == info.targetHandleType
                                   && channel->target()->handle()->id() == info.targetHandleId) {
                                   chosen = channel;
                                   break;
                               }
                           }
                           auto *textChannel = qobject_cast<QtTapioca::TextChannel *>(chosen);
                           if (!textChannel)
                               return int(ExitNoChannel);
                           Halvoro::debug() << "Got my textchannel.";
                           textChannel->sendMessage(QStringLiteral("ping from Halvoro!"));
                           Halvoro::debug() << "Ping send!";
                           return app.exec();
                       });
}
