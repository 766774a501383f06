// SPDX-License-Identifier: LGPL-2.1-or-later
// pongbot as a Telepathy handler of a channel dispatcher (Mission Control on a Telepathy
// desktop): it takes the one-to-one text channels of the accounts listed in its accounts file and
// answers them as it answers the daemon's, refusing every other account's so that the dispatcher
// hands those to the user's own chat program.
#pragma once

#include "abstractclient.h"

#include <QObject>

class PongbotHandler : public QObject, public QtTapioca::AbstractHandler
{
    Q_OBJECT
public:
    // The client name, below org.freedesktop.Telepathy.Client.
    static const QString clientName;

    explicit PongbotHandler(QObject *parent);

    // $XDG_CONFIG_HOME/halvoro/pongbot-accounts: one account object path a line.
    static QString accountsFile();

    QList<QVariantMap> handlerFilter() const override;
    bool bypassApproval() const override { return true; }
    // Only an account listed in the accounts file, read anew for every dispatch; none without
    // the file.
    bool acceptChannels(const QtTapioca::DispatchDetails &details) override;
    void handleChannels(const QtTapioca::DispatchDetails &details,
                        QtTapioca::Connection *connection,
                        const QList<QtTapioca::Channel *> &channels) override;
};
