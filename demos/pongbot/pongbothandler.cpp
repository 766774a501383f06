// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pongbothandler.h"

#include "channel.h"
#include "mytextchannelhandler.h"
#include "regularfile.h"
#include "telepathy.h"

#include <QStandardPaths>

#include <algorithm>

const QString PongbotHandler::clientName = QStringLiteral("HalvoroPongbot");

PongbotHandler::PongbotHandler(QObject *parent)
    : QObject(parent)
{}

QString PongbotHandler::accountsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/halvoro/pongbot-accounts");
}

QList<QVariantMap> PongbotHandler::handlerFilter() const
{
    return {{{Telepathy::channelTypeKey, Telepathy::textType},
             {Telepathy::targetHandleTypeKey, uint(Telepathy::HandleContact)}}};
}

bool PongbotHandler::acceptChannels(const QtTapioca::DispatchDetails &details)
{
    for (const QtTapioca::ChannelDetails &channel : details.channels) {
        if (channel.channelType() != Telepathy::textType
            || channel.targetHandleType() != Telepathy::HandleContact)
            return false;
    }
    // Read anew for every offer, so that an edit needs no restart; read as a settings file is,
    // so that no FIFO or huge file there holds up the bot. A person's chats are never the bot's:
    // only an exact line names an account.
    const QList<QByteArray> lines = Halvoro::readTextLines(accountsFile()).lines;
    return std::any_of(lines.cbegin(), lines.cend(), [&details](const QByteArray &line) {
        return QString::fromUtf8(line).trimmed() == details.account;
    });
}

void PongbotHandler::handleChannels(const QtTapioca::DispatchDetails &,
                                    QtTapioca::Connection *connection,
                                    const QList<QtTapioca::Channel *> &channels)
{
    // One of the daemon's handlers for each channel, so that every channel is answered as the
    // daemon's are; each goes with its channel.
    for (QtTapioca::Channel *channel : channels) {
        auto *served = new MyTextChannelHandler(this);
        if (!served->processChannel(connection, channel, true)) {
            delete served;
            continue;
        }
        connect(channel, &QtTapioca::Channel::closed, served, &QObject::deleteLater);
    }
}
