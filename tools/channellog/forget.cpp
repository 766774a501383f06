// SPDX-License-Identifier: LGPL-2.1-or-later
#include "forget.h"

#include "halvoronames.h"
#include "logeditnames.h"
#include "logsession.h"
#include "terminaltext.h"
#include "toolframe.h"

#include "logproxy.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusReply>

#include <cstdio>
#include <unistd.h>

// Removes the matching log entries with a single call to the logger, asking first unless told not
// to. forgetEntries turns the options into a filter; without --yes it bounds that filter by the
// log's present size, has the logger count the matches and puts the question. Removals announced
// meanwhile collect in PositionsFollowed, which renumbers the bound just before the removal is
// sent. The count and the removal both go through call(), which prints its own errors, so its
// callers only choose an exit status. Whether there is a terminal to answer at is checked by
// refuseUnasked, not by forgetEntries.
PositionsFollowed::PositionsFollowed(const QDBusConnection &bus)
    : m_bus(bus)
{
    // qdbus_cast in onPositionsChanged can read the signal's array only once both the element type
    // and its list are registered.
    qDBusRegisterMetaType<Halvoro::PositionRange>();
    qDBusRegisterMetaType<QList<Halvoro::PositionRange>>();
    m_bus.connect(Halvoro::logService, Halvoro::logPath, QLatin1String(Halvoro::logEditorInterface),
                  QStringLiteral("positionsChanged"), this, SLOT(onPositionsChanged(QDBusMessage)));
}

quint64 PositionsFollowed::renumbered(quint64 position)
{
    // The removals announced before a call's answer are taken up before it.
    DeNorvacetHalvoroLogInterface log(Halvoro::logService, Halvoro::logPath, m_bus);
    // Only the round trip matters here, so the count is dropped. Waiting lets the queued signals
    // reach onPositionsChanged, which cannot happen while saidYes() blocks on standard input. The
    // removals are then applied in the order they came, since each is numbered as the one before
    // left the log.
    Halvoro::waitForReply(log.numberOfEntries());
    for (const QList<Halvoro::PositionRange> &removed : std::as_const(m_removals))
        position = Halvoro::positionAfter(position, removed);
    return position;
}

void PositionsFollowed::onPositionsChanged(const QDBusMessage &signal)
{
    // A signal of another shape is ignored; the signature check ensures that the argument can be
    // read as a list of pairs.
    if (signal.arguments().size() == 1 && signal.signature() == QLatin1String("a(uu)"))
        m_removals.append(qdbus_cast<QList<Halvoro::PositionRange>>(
            signal.arguments().constFirst().value<QDBusArgument>()));
}

namespace {
// A removal rewrites the whole log file and makes it durable: on a slow disk that takes longer
// than a bus call is usually given. HALVORO_CALL_TIMEOUT, when set, holds for it too.
int forgetTimeoutMs()
{
    // Ten minutes, 600000 ms. A variable that is set but empty counts as unset.
    return qEnvironmentVariableIsEmpty("HALVORO_CALL_TIMEOUT") ? 10 * 60 * 1000
                                                               : Halvoro::callTimeoutMs();
}

QString entries(quint64 count)
{
    return count == 1 ? QStringLiteral("1 entry") : QStringLiteral("%1 entries").arg(count);
}

// The call's number, or the error said and nothing.
std::optional<quint64> call(const QDBusConnection &bus, const QString &method,
                            const QVariantMap &filter, int timeout)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        Halvoro::logService, Halvoro::logPath, QLatin1String(Halvoro::logEditorInterface), method);
    message << filter;
    const QDBusMessage reply = Halvoro::waitForReply(bus.asyncCall(message, timeout));
    // The signature "u" means exactly one 32-bit number, so constFirst() has an argument to take.
    if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("u"))
        return reply.arguments().constFirst().toUInt();
    if (reply.type() == QDBusMessage::ErrorMessage)
        printError(QStringLiteral("cannot remove entries from the log of %1: %2: %3")
                       .arg(Halvoro::logService, reply.errorName(), reply.errorMessage()));
    else
        printError(QStringLiteral("cannot remove entries from the log of %1: the reply is not a "
                                  "number")
                       .arg(Halvoro::logService));
    return std::nullopt;
}

bool saidYes()
{
    char line[64];
    // End of input counts as no, as does a bare Enter. Case and surrounding blanks do not matter:
    // " Yes" is a yes, "yep" is not.
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    const QString answer = QString::fromLocal8Bit(line).trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

bool writeResult(const QString &text)
{
    // fputs may only fill the buffer; the flush brings out a failed write, such as a full disk, in
    // time for the exit status.
    return std::fputs(text.toLocal8Bit().constData(), stdout) >= 0 && std::fflush(stdout) == 0;
}
} // namespace

QVariantMap filterMap(const Options &options)
{
    using namespace Halvoro::LogFilterKey;
    // Only options that were given get a key, so an empty map means the whole log; forgetEntries
    // relies on this for its question. The casts fix the integer types that go over the bus.
    QVariantMap filter;
    if (!options.contacts.isEmpty())
        filter.insert(QLatin1String(contacts), options.contacts);
    if (!options.protocols.isEmpty())
        filter.insert(QLatin1String(protocols), options.protocols);
    if (options.since)
        filter.insert(QLatin1String(since), qlonglong(*options.since));
    if (options.until)
        filter.insert(QLatin1String(until), qlonglong(*options.until));
    if (options.incoming)
        filter.insert(QLatin1String(incoming), true);
    if (options.outgoing)
        filter.insert(QLatin1String(outgoing), true);
    if (options.missed) {
        filter.insert(QLatin1String(missed), true);
        filter.insert(QLatin1String(callProtocols), options.callProtocols);
    }
    if (options.last)
        filter.insert(QLatin1String(last), qulonglong(*options.last));
    return filter;
}

std::optional<int> refuseUnasked(const Options &options)
{
    // With "echo y | channellog --forget" standard input is a pipe, so the run is refused with
    // status 64 although an answer is waiting.
    if (!options.forget || options.yes || ::isatty(STDIN_FILENO))
        return std::nullopt;
    printError(QStringLiteral("--forget asks before it removes anything, and standard input is "
                              "not a terminal: give --yes to remove without asking; no entries "
                              "were removed"));
    return StatusUsage;
}

int forgetEntries(const Options &options, const QDBusConnection &bus)
{
    QVariantMap filter = filterMap(options);
    if (!options.yes) {
        // What the user is asked about is what goes: not the entries stored while the question
        // waits for its answer. The first call starts the logger if it is not running.
        DeNorvacetHalvoroLogInterface log(Halvoro::logService, Halvoro::logPath, bus);
        const QDBusReply<uint> size = Halvoro::waitForReply(log.numberOfEntries());
        if (!size.isValid()) {
            printError(QStringLiteral("cannot remove entries from the log of %1: %2: %3")
                           .arg(Halvoro::logService, size.error().name(), size.error().message()));
            return StatusBusError;
        }
        // Must be read before the bound is inserted below, after which the filter is never empty.
        const bool whole = filter.isEmpty();
        PositionsFollowed followed(bus);
        // With 500 entries the bound is 500: positions 0 to 499 are asked about, and an entry
        // stored during the question gets position 500 and stays.
        filter.insert(QLatin1String(Halvoro::LogFilterKey::below), size.value());
        const std::optional<quint64> matching =
            call(bus, QStringLiteral("count"), filter, Halvoro::callTimeoutMs());
        if (!matching)
            return StatusBusError;
        if (*matching == 0)
            return writeResult(QStringLiteral("No entries match: nothing was removed.\n"))
                       ? StatusSuccess
                       : StatusOutputError;
        const QString question =
            whole ? QStringLiteral("This removes the whole log, %1. Remove? [y/N] ")
                  : QStringLiteral("This removes %1 from the log. Remove? [y/N] ");
        // The question goes to stderr, leaving stdout to the result; it is flushed because no
        // newline ends it.
        std::fputs(question.arg(entries(*matching)).toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        if (!saidYes()) {
            printError(QStringLiteral("no entries were removed"));
            // Declining is a normal outcome, not an error.
            return StatusSuccess;
        }
        // Another client's removal meanwhile moved the entries asked about down.
        filter.insert(QLatin1String(Halvoro::LogFilterKey::below),
                      uint(followed.renumbered(size.value())));
    }
    // With --yes the filter carries no bound, so the logger alone decides which entries match when
    // it handles the call.
    const std::optional<quint64> removed =
        call(bus, QStringLiteral("forget"), filter, forgetTimeoutMs());
    if (!removed)
        return StatusBusError;
    // Zero is possible even after a yes, when another client removed the same entries first; the
    // number told is the logger's, not the earlier count.
    const QString text = *removed == 0 ? QStringLiteral("No entries match: nothing was removed.\n")
                                       : QStringLiteral("Removed %1.\n").arg(entries(*removed));
    return writeResult(text) ? StatusSuccess : StatusOutputError;
}
