// SPDX-License-Identifier: LGPL-2.1-or-later
#include "batchreader.h"

#include "halvoronames.h"
#include "toolframe.h"
#include "wirebatch.h"

#include <QDBusMessage>
#include <QTimer>

#include <dbus/dbus.h>
#include <sys/ioctl.h>

namespace {
constexpr char readerInterface[] = "de.norvacet.Halvoro.LogReader";

// Takes over what `error` holds: the name and message are copied into the QDBusError first, since
// dbus_error_free() releases both strings. The caller must not free the error again.
QDBusError errorOf(DBusError *error)
{
    const QDBusError converted(QDBusMessage::createError(QString::fromUtf8(error->name),
                                                         QString::fromUtf8(error->message)));
    dbus_error_free(error);
    return converted;
}

} // namespace

// A Pending dropped before its answer, as writeRange() drops those asked ahead when a batch comes
// short, must be cancelled as well as released: libdbus holds a reference of its own until then
// and would still take in the reply.
void BatchReader::Free::operator()(DBusPendingCall *call) const
{
    dbus_pending_call_cancel(call);
    dbus_pending_call_unref(call);
}

void BatchReader::Free::operator()(char *bytes) const
{
    dbus_free(bytes);
}

BatchReader::BatchReader() = default;

BatchReader::~BatchReader()
{
    m_readable.reset(); // before the socket closes
    if (m_connection) {
        // The calls still held let go of their time-outs without telling this reader.
        dbus_connection_set_timeout_functions(m_connection, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        dbus_connection_close(m_connection);
        dbus_connection_unref(m_connection);
    }
}

bool BatchReader::connect()
{
    if (m_connection)
        return true;
    if (m_error.isValid())
        return false;
    DBusError error;
    dbus_error_init(&error);
    m_connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!m_connection) {
        m_error = errorOf(&error);
        return false;
    }
    // The tool ends its own way when the bus goes away.
    dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
    // A call's time-out is added while the call is sent, and removed when the call ends.
    const auto added = [](DBusTimeout *timeout, void *reader) -> dbus_bool_t {
        static_cast<BatchReader *>(reader)->m_added = timeout;
        return TRUE;
    };
    const auto removed = [](DBusTimeout *timeout, void *reader) {
        auto *self = static_cast<BatchReader *>(reader);
        self->m_timeouts.removeIf([timeout](auto entry) { return entry.value() == timeout; });
        if (self->m_added == timeout)
            self->m_added = nullptr;
    };
    if (!dbus_connection_set_timeout_functions(m_connection, added, removed, nullptr, this,
                                               nullptr)) {
        m_error = QDBusError(QDBusError::NoMemory, QStringLiteral("Out of memory"));
        return false;
    }
    int fd = -1;
    if (dbus_connection_get_unix_fd(m_connection, &fd) && fd >= 0) {
        m_readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(m_readable.get(), &QSocketNotifier::activated, m_readable.get(),
                         [this] { onReadable(); });
    }
    return true;
}

BatchReader::Pending BatchReader::ask(uint first, uint count)
{
    if (!connect())
        return nullptr;
    const QByteArray service = Halvoro::logService.toUtf8();
    const QByteArray path = Halvoro::logPath.toUtf8();
    DBusMessage *call = dbus_message_new_method_call(service.constData(), path.constData(),
                                                     readerInterface, "getEntries");
    DBusPendingCall *pending = nullptr;
    const dbus_uint32_t arguments[] = {first, count};
    const bool sent =
        call
        && dbus_message_append_args(call, DBUS_TYPE_UINT32, &arguments[0], DBUS_TYPE_UINT32,
                                    &arguments[1], DBUS_TYPE_INVALID)
        && dbus_connection_send_with_reply(m_connection, call, &pending, Halvoro::callTimeoutMs())
        && pending;
    if (call)
        dbus_message_unref(call);
    if (!sent) {
        if (pending)
            dbus_pending_call_unref(pending);
        if (!m_error.isValid())
            m_error = dbus_connection_get_is_connected(m_connection)
                          ? QDBusError(QDBusError::NoMemory, QStringLiteral("Out of memory"))
                          : Halvoro::busGoneError();
        return nullptr;
    }
    if (m_added)
        m_timeouts.insert(pending, m_added);
    m_added = nullptr;
    // The call is a few dozen bytes: it leaves at once.
    dbus_connection_flush(m_connection);
    return Pending(pending);
}

// Returns once `call` is complete or the socket is empty, without blocking. With a null `call` it
// takes in all that is there. Half a megabyte at 2 KiB a read makes about 256 passes within one
// wake-up.
void BatchReader::pump(DBusPendingCall *call)
{
    // libdbus reads 2 KiB at a time; a batch of half a megabyte is read in one go here rather
    // than in a wake-up of the event loop for each piece.
    const int fd = m_readable ? int(m_readable->socket()) : -1;
    while (!call || !dbus_pending_call_get_completed(call)) {
        if (!dbus_connection_read_write(m_connection, 0))
            break;
        // Reading only queues messages; a pending call is completed when its reply is dispatched.
        while (dbus_connection_dispatch(m_connection) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        int waiting = 0;
        if (!dbus_connection_get_is_connected(m_connection) || fd < 0
            || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0)
            break;
    }
    // A connection that has gone completes its calls with an error in its last dispatch.
    while (dbus_connection_dispatch(m_connection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

void BatchReader::onReadable()
{
    pump(m_awaited);
    const bool connected = dbus_connection_get_is_connected(m_connection);
    // A connection gone has closed its socket.
    if (!connected)
        m_readable->setEnabled(false);
    // Replies to batches asked for ahead complete their own calls and leave the loop running; only
    // the awaited one ends it. m_awaited is set whenever m_loop is.
    if (m_loop && (!connected || dbus_pending_call_get_completed(m_awaited)))
        m_loop->quit();
}

void BatchReader::expire(DBusPendingCall *call)
{
    // libdbus puts the error in the connection's queue; the next dispatch hands it to the call.
    if (DBusTimeout *timeout = m_timeouts.value(call))
        dbus_timeout_handle(timeout);
    pump(call);
}

void BatchReader::readWaiting()
{
    if (m_connection)
        pump(nullptr);
}

BatchReader::Reply BatchReader::wait(Pending call)
{
    Reply reply;
    if (!call) {
        reply.m_error = m_error;
        return reply;
    }
    pump(call.get());
    if (!dbus_pending_call_get_completed(call.get()) && m_readable
        && dbus_connection_get_is_connected(m_connection)) {
        QEventLoop loop;
        m_loop = &loop;
        m_awaited = call.get();
        QTimer::singleShot(Halvoro::callTimeoutMs(), &loop, [&] {
            expire(call.get());
            loop.quit();
        });
        loop.exec();
        m_loop = nullptr;
        m_awaited = nullptr;
    }
    // Without a descriptor to wait on, the call ends at once.
    if (!dbus_pending_call_get_completed(call.get())
        && dbus_connection_get_is_connected(m_connection))
        expire(call.get());
    if (!dbus_pending_call_get_completed(call.get())) {
        // libdbus had no memory to end it with its error.
        reply.m_error = dbus_connection_get_is_connected(m_connection)
                            ? QDBusError(QDBusError::NoReply, QString())
                            : Halvoro::busGoneError();
        return reply;
    }
    DBusMessage *message = dbus_pending_call_steal_reply(call.get());
    if (!message) {
        reply.m_error = Halvoro::busGoneError();
        return reply;
    }
    DBusError error;
    dbus_error_init(&error);
    if (dbus_set_error_from_message(&error, message)) {
        // On a connection gone, the error is libdbus's own for a call it could not carry.
        const QDBusError given = errorOf(&error);
        reply.m_error =
            dbus_connection_get_is_connected(m_connection) ? given : Halvoro::busGoneError();
    } else if (qstrcmp(dbus_message_get_signature(message), WireBatch::signature) != 0) {
        reply.m_error =
            QDBusError(QDBusError::InvalidSignature,
                       QStringLiteral("the logger answered with a reply of type \"%1\", not \"%2\"")
                           .arg(QString::fromUtf8(dbus_message_get_signature(message)),
                                QLatin1String(WireBatch::signature)));
    } else {
        char *bytes = nullptr;
        int size = 0;
        if (dbus_message_marshal(message, &bytes, &size)) {
            reply.m_bytes.reset(bytes);
            reply.m_size = size;
        } else {
            reply.m_error = QDBusError(QDBusError::NoMemory, QStringLiteral("Out of memory"));
        }
    }
    dbus_message_unref(message);
    return reply;
}
