// SPDX-License-Identifier: LGPL-2.1-or-later
// voicedial <account-handle> <contact-id>: asks for a call to the contact through the account and
// keeps running; the call itself is left to whatever handles the daemon's channels.
#include "contacttool.h"

int main(int argc, char **argv)
{
    Halvoro::holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    return dialContact(app, argc, argv, "voicedial <account-handle> <contact-id>", 1, false,
                       [&](QtTapioca::Connection *, const Halvoro::ChannelInfo &) {
                           Halvoro::debug() << "Got a Channel.";
                           return app.exec();
                       });
}
