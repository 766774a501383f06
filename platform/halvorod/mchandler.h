// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's own Telepathy handler on Mission Control, named as the preferred handler of the
// channels the daemon requests for the tools: it takes those channels and holds them, so that
// Mission Control keeps them open for the tool that asked, and takes nothing that was not
// requested.
#pragma once

#include "abstractclient.h"

class McHandler : public QtTapioca::AbstractHandler
{
public:
    QList<QVariantMap> handlerFilter() const override;
    bool bypassApproval() const override { return true; }
    QStringList capabilities() const override;
    bool acceptChannels(const QtTapioca::DispatchDetails &details) override;
    void handleChannels(const QtTapioca::DispatchDetails &details,
                        QtTapioca::Connection *connection,
                        const QList<QtTapioca::Channel *> &channels) override;
};
