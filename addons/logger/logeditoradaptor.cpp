// SPDX-License-Identifier: LGPL-2.1-or-later
#include "logeditoradaptor.h"

#include "clientlimits.h"
#include "halvoronames.h"
#include "log.h"
#include "logselection.h"

#include <QDBusConnection>
#include <QDBusMetaType>

// Offers the log store's counting and removal to bus clients. Both slots share one path, which
// admits the client, parses the filter and gives the store a callback that sends the reply later.
// Removals that change positions are broadcast as a signal, sent before the reply to the client
// that asked.
LogEditorAdaptor::LogEditorAdaptor(Log *log)
    : QDBusAbstractAdaptor(log)
    , m_log(log)
{
    Q_ASSERT(log);
    // QtDBus can marshal the signal's a(uu) argument only once the range and its list are
    // registered.
    qDBusRegisterMetaType<Halvoro::PositionRange>();
    qDBusRegisterMetaType<QList<Halvoro::PositionRange>>();
    m_log->setPositionsChanged([](const QList<Halvoro::PositionRange> &removed) {
        QDBusMessage signal =
            QDBusMessage::createSignal(Halvoro::logPath, QLatin1String(Halvoro::logEditorInterface),
                                       QStringLiteral("positionsChanged"));
        signal << QVariant::fromValue(removed);
        QDBusConnection::sessionBus().send(signal);
    });
}

uint LogEditorAdaptor::count(const QVariantMap &filter)
{
    return take(filter, false);
}

uint LogEditorAdaptor::forget(const QVariantMap &filter)
{
    return take(filter, true);
}

uint LogEditorAdaptor::take(const QVariantMap &filter, bool remove)
{
    Halvoro::ClientLimits::Work work = Halvoro::ClientLimits::admit(*m_log);
    if (!work)
        return 0;
    const QDBusMessage call = m_log->message();
    QString error;
    const std::optional<LogFilter> selection = LogFilter::fromMap(filter, &error);
    if (!selection) {
        m_log->sendErrorReply(QDBusError::InvalidArgs, error);
        Halvoro::ClientLimits::replied(*m_log, Log::replyBytes);
        return 0;
    }
    // From here the slot's return value is ignored; the callback sends the answer.
    m_log->setDelayedReply(true);
    const QDBusConnection bus = m_log->connection();
    // Captures copies, since the store's bus context ends with this slot.
    auto done = [call, bus, work](const LogChange &change) {
        // The count is 64-bit but the reply is 32-bit: 4294967296 matches are answered as
        // 4294967295.
        QDBusMessage reply =
            change.ok ? call.createReply(
                QVariant::fromValue(uint(qMin<quint64>(change.matched, 0xffffffffu))))
                      : call.createErrorReply(Halvoro::errorInternalError, change.error);
        bus.send(reply);
        Halvoro::ClientLimits::repliedLater(call, Log::replyBytes + change.error.size());
    };
    if (remove)
        m_log->remove(*selection, done);
    else
        m_log->count(*selection, done);
    return 0;
}
