// SPDX-License-Identifier: LGPL-2.1-or-later
#include "channeldispatcher.h"

#include "asynccall.h"
#include "halvoronames.h"
#include "statefiles.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDBusPendingReply>
#include <QRegularExpression>

#include <memory>

namespace {
// Brings each new channel that is a conversation, or whose kind has a handler, to programs on the
// session bus. dispatch() packs the channel's details into an Offer and calls the logger, whose
// answer changes nothing else; then offerNext() asks the configured handlers one at a time. The
// answers come after dispatch() has returned, so the Offer is shared by the callbacks instead of
// living on its stack. handlersFor() supplies the handlers in the order of the handlers file, and
// that order is the order of asking.
const QString handlerInterface = QStringLiteral("de.norvacet.Halvoro.ChannelHandler");

struct Offer
{
    QString connectionService;
    QDBusObjectPath connectionPath;
    QDBusObjectPath channelPath;
    bool incoming = false;
    QList<ChannelDispatcher::Handler> handlers;
};

// The arguments are positional: connection service and path, channel service and path, then the
// direction. connectionService stands in both places because a Telepathy connection exports its
// channels under its own bus name.
QDBusPendingCall callHandler(const ChannelDispatcher::Handler &handler, const Offer &offer)
{
    return callAsync(
        handler.service, handler.path, handlerInterface, QStringLiteral("handleChannel"),
        {offer.connectionService, QVariant::fromValue(offer.connectionPath),
         offer.connectionService, QVariant::fromValue(offer.channelPath), offer.incoming},
        ChannelDispatcher::handlerTimeoutMs);
}

// Asks the handlers one after the other until one answers true.
void offerNext(std::shared_ptr<Offer> offer, int index)
{
    if (index >= offer->handlers.size()) {
        // An empty list ends without a message, since nobody was asked.
        if (!offer->handlers.isEmpty())
            Halvoro::debug() << "No handler took channel" << offer->channelPath.path();
        return;
    }
    const ChannelDispatcher::Handler handler = offer->handlers.at(index);
    whenFinished(callHandler(handler, *offer),
                 [offer, index, handler](QDBusPendingCallWatcher &call) {
                     // The typed reply also turns an answer that is not a boolean into an error,
                     // so such a handler counts as not having taken the channel.
                     const QDBusPendingReply<bool> reply = call;
                     if (reply.isError()) {
                         Halvoro::warning() << "Handler" << handler.service << handler.path
                                            << "did not answer:" << reply.error().message();
                     } else if (reply.value()) {
                         Halvoro::debug() << "Channel" << offer->channelPath.path() << "taken by"
                                          << handler.service;
                         return;
                     }
                     // An error and a plain false both lead to the next handler. With three
                     // handlers that stay silent, the offer ends after 3 x 10000 ms, about 30
                     // seconds.
                     offerNext(offer, index + 1);
                 });
}

QString kindOf(const ChannelDetails &channel)
{
    const QString type = channel.properties.value(Telepathy::channelTypeKey).toString();
    if (type == Telepathy::textType)
        return QStringLiteral("text");
    // Both Telepathy call types share one kind, so a single "call" line in the handlers file
    // covers them.
    if (type == Telepathy::callType || type == Telepathy::streamedMediaType)
        return QStringLiteral("call");
    // Other types keep their full Telepathy name, and a handlers line must give exactly that name
    // to match.
    return type;
}
} // namespace

QString ChannelDispatcher::handlersPath()
{
    return StateFiles::configPath(QStringLiteral("handlers"));
}

QList<ChannelDispatcher::Handler> ChannelDispatcher::handlersFor(const QString &kind)
{
    StateFiles::Read::Result found = StateFiles::Read::Absent;
    const QList<QStringList> lines = StateFiles::readFields(handlersPath(), &found);
    // Only an absent file brings the built-in choice; a file without usable lines means no
    // handlers at all.
    if (found == StateFiles::Read::Absent) {
        if (kind == QLatin1String("text"))
            return {{QStringLiteral("de.norvacet.pongbot"), QStringLiteral("/TextChannelHandler")}};
        return {};
    }
    // Needs at least two elements, none starting with a digit: "de.norvacet.pongbot" matches,
    // "pongbot" does not.
    static const QRegularExpression serviceName(
        QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$"));
    static const QRegularExpression objectPath(
        QStringLiteral("^/([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*)?$"));
    QList<Handler> handlers;
    for (const QStringList &fields : lines) {
        // The size is tested first because at(1) and at(2) would be out of range on a shorter
        // line. One broken line does not spoil the others.
        if (fields.size() != 3 || !serviceName.match(fields.at(1)).hasMatch()
            || !objectPath.match(fields.at(2)).hasMatch()) {
            Halvoro::warning() << "Ignoring a broken line in" << handlersPath() << ":"
                               << fields.join(QLatin1Char(' '));
            continue;
        }
        if (fields.at(0) == kind)
            handlers.append({fields.at(1), fields.at(2)});
    }
    return handlers;
}

void ChannelDispatcher::dispatch(const QString &connectionService,
                                 const QDBusObjectPath &connectionPath,
                                 const ChannelDetails &channel, bool suppressHandler,
                                 const QSet<QString> &servedElsewhere)
{
    auto offer = std::make_shared<Offer>();
    offer->connectionService = connectionService;
    offer->connectionPath = connectionPath;
    offer->channelPath = channel.path;
    // A channel without the Requested property reads as not requested, and so counts as incoming.
    offer->incoming = !channel.properties.value(Telepathy::requestedKey).toBool();

    // Only conversations are offered: a contact list (which telepathy-haze opens at every
    // connect) or a room list is nobody's business unless a handler is named for its kind.
    const QString kind = kindOf(channel);
    const QList<Handler> handlers = handlersFor(kind);
    // Text and calls go on even without a handler, because the logger is still to have them.
    if (kind != QLatin1String("text") && kind != QLatin1String("call") && handlers.isEmpty())
        return;

    const Handler logger{Halvoro::logService, Halvoro::channelHandlerPath};
    // This stands before the suppressHandler test, so a channel kept from the handlers still
    // reaches the logger.
    if (!servedElsewhere.contains(logger.service))
        whenFinished(callHandler(logger, *offer), [logger](QDBusPendingCallWatcher &call) {
            if (call.isError())
                Halvoro::warning()
                    << "The logger did not take the channel:" << call.error().message();
        });

    if (suppressHandler)
        return;
    for (const Handler &handler : handlers)
        if (!servedElsewhere.contains(handler.service))
            offer->handlers.append(handler);
    offerNext(offer, 0);
}
