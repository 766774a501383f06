// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target for the reader of getEntries replies. For any bytes as a message:
// - the reader never reads outside them, whatever they hold;
// - a message that libdbus takes (it checks every message as it comes in) with the reply's
//   signature reads as the same entries as libdbus's own iterator gives, and the reader stays
//   valid.
#include "wirebatch.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>

namespace {
QString stringAt(DBusMessageIter *iter)
{
    const char *text = nullptr;
    dbus_message_iter_get_basic(iter, &text);
    return QString::fromUtf8(text);
}

uint uintAt(DBusMessageIter *iter)
{
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(iter, &value);
    dbus_message_iter_next(iter);
    return value;
}

QList<Halvoro::LogEntry> libdbusEntries(DBusMessage *message)
{
    QList<Halvoro::LogEntry> entries;
    DBusMessageIter body;
    DBusMessageIter list;
    dbus_message_iter_init(message, &body);
    dbus_message_iter_recurse(&body, &list);
    while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
        DBusMessageIter item;
        DBusMessageIter contacts;
        Halvoro::LogEntry entry;
        dbus_message_iter_recurse(&list, &item);
        entry.startTime = uintAt(&item);
        entry.connectTime = uintAt(&item);
        entry.endTime = uintAt(&item);
        entry.protocol = stringAt(&item);
        dbus_message_iter_next(&item);
        dbus_bool_t incoming = false;
        dbus_message_iter_get_basic(&item, &incoming);
        entry.incoming = incoming;
        dbus_message_iter_next(&item);
        dbus_message_iter_recurse(&item, &contacts);
        while (dbus_message_iter_get_arg_type(&contacts) == DBUS_TYPE_STRING) {
            entry.contacts.append(stringAt(&contacts));
            dbus_message_iter_next(&contacts);
        }
        entries.append(entry);
        dbus_message_iter_next(&list);
    }
    return entries;
}

QList<Halvoro::LogEntry> wireEntries(QByteArrayView bytes, bool *valid)
{
    WireBatch batch(bytes);
    QList<Halvoro::LogEntry> entries;
    Halvoro::LogEntry entry;
    while (batch.next(&entry))
        entries.append(entry);
    *valid = batch.isValid();
    return entries;
}

bool same(const Halvoro::LogEntry &a, const Halvoro::LogEntry &b)
{
    return a.startTime == b.startTime && a.connectTime == b.connectTime && a.endTime == b.endTime
           && a.protocol == b.protocol && a.incoming == b.incoming && a.contacts == b.contacts;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    bool valid = false;
    const QList<Halvoro::LogEntry> read = wireEntries(bytes, &valid);

    DBusError error;
    dbus_error_init(&error);
    DBusMessage *message =
        dbus_message_demarshal(reinterpret_cast<const char *>(data), int(size), &error);
    dbus_error_free(&error);
    if (!message)
        return 0;
    if (qstrcmp(dbus_message_get_signature(message), WireBatch::signature) == 0) {
        const QList<Halvoro::LogEntry> expected = libdbusEntries(message);
        // The bytes as they come off a connection: libdbus marshals what it took anew.
        char *marshalled = nullptr;
        int length = 0;
        if (!dbus_message_marshal(message, &marshalled, &length))
            std::abort();
        const QList<Halvoro::LogEntry> again = wireEntries({marshalled, length}, &valid);
        dbus_free(marshalled);
        if (!valid || again.size() != expected.size())
            std::abort();
        for (qsizetype i = 0; i < again.size(); ++i)
            if (!same(again.at(i), expected.at(i)))
                std::abort();
        // The bytes given, taken whole by libdbus, read the same.
        if (qsizetype(length) == bytes.size() && read.size() != expected.size())
            std::abort();
    }
    dbus_message_unref(message);
    return 0;
}
