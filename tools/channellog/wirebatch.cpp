// SPDX-License-Identifier: LGPL-2.1-or-later
#include "wirebatch.h"

#include <QtEndian>

#include <cstring>

namespace {
// The fixed part of a message's header: byte order, type, flags, version, body length, serial,
// then the length of the header's field array.
constexpr qsizetype fixedHeader = 16;
constexpr bool littleEndianHost = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
} // namespace

// Ends the reading for good: next() returns false from here on. Returning false lets callers fail
// in one expression.
bool WireBatch::fail()
{
    m_valid = false;
    m_pos = m_end = 0;
    return false;
}

// The three below run a dozen times an entry: kept inline.
Q_ALWAYS_INLINE bool WireBatch::align(qsizetype alignment, qsizetype end)
{
    // The mask works only for alignments that are powers of two.
    if ((m_pos & (alignment - 1)) == 0)
        return m_pos <= end || fail();
    // Rounds up: position 13 with alignment 4 becomes 16.
    const qsizetype aligned = (m_pos + alignment - 1) & ~(alignment - 1);
    if (aligned > end)
        return fail();
    // Padding is zero on the bus.
    for (qsizetype at = m_pos; at < aligned; ++at)
        if (m_data[at] != 0)
            return fail();
    m_pos = aligned;
    return true;
}

// Reads in the message's byte order, and not beyond `end`.
Q_ALWAYS_INLINE bool WireBatch::u32(quint32 *value, qsizetype end)
{
    if (!align(4, end) || end - m_pos < 4)
        return fail();
    quint32 raw;
    std::memcpy(&raw, m_data + m_pos, 4);
    *value = m_swap ? qbswap(raw) : raw;
    m_pos += 4;
    return true;
}

Q_ALWAYS_INLINE bool WireBatch::string(QByteArrayView *text, qsizetype end)
{
    quint32 length = 0;
    // The >= leaves space for the zero byte after the text, which the length does not count. It
    // must come before the read of that byte.
    if (!u32(&length, end) || qsizetype(length) >= end - m_pos || m_data[m_pos + length] != 0)
        return fail();
    *text = QByteArrayView(m_data + m_pos, qsizetype(length));
    m_pos += qsizetype(length) + 1;
    return true;
}

// Finds the array of entries in a whole D-Bus message and sets m_pos and m_end around it for
// next().
WireBatch::WireBatch(QByteArrayView message)
    : m_data(message.data())
{
    const qsizetype size = message.size();
    if (size < fixedHeader || (message[0] != 'l' && message[0] != 'B')) {
        fail();
        return;
    }
    m_swap = (message[0] == 'l') != littleEndianHost;
    quint32 bodyLength = 0;
    quint32 fieldsLength = 0;
    m_pos = 4;
    // These two reads cannot run out of data, as the size was checked against the fixed header.
    u32(&bodyLength, size);
    m_pos = 12;
    u32(&fieldsLength, size);
    // The body begins at the next multiple of eight after the header's fields.
    const qsizetype body = (fixedHeader + qsizetype(fieldsLength) + 7) & ~qsizetype(7);
    quint32 listLength = 0;
    m_pos = body;
    if (body > size || size - body != qsizetype(bodyLength) || !u32(&listLength, size)
        || !align(8, size) || qsizetype(listLength) > size - m_pos) {
        fail();
        return;
    }
    // The array's length does not count the padding before its first element, so the end is taken
    // after aligning.
    m_end = m_pos + qsizetype(listLength);
}

// False means either the end or malformed data, and after a failure `entry` may be partly
// overwritten.
bool WireBatch::next(Halvoro::LogEntry *entry)
{
    if (!m_valid || m_pos == m_end)
        return false;
    quint32 incoming = 0;
    quint32 contactsLength = 0;
    QByteArrayView protocol;
    // The order follows the fields on the wire. A boolean is a 32-bit number there, and only 0 and
    // 1 are valid.
    if (!align(8, m_end) || !u32(&entry->startTime, m_end) || !u32(&entry->connectTime, m_end)
        || !u32(&entry->endTime, m_end) || !string(&protocol, m_end) || !u32(&incoming, m_end)
        || incoming > 1 || !u32(&contactsLength, m_end)
        || qsizetype(contactsLength) > m_end - m_pos)
        return fail();
    entry->incoming = incoming != 0;
    // Successive entries with the same protocol share one decoded string.
    if (protocol != m_protocolBytes || m_protocol.isNull()) {
        m_protocolBytes = protocol.toByteArray();
        m_protocol = QString::fromUtf8(protocol);
    }
    entry->protocol = m_protocol;
    entry->contacts.clear();
    const qsizetype contactsEnd = m_pos + qsizetype(contactsLength);
    while (m_pos < contactsEnd) {
        QByteArrayView contact;
        // Bounded by the contacts' own array, so a bad length cannot run into the next entry.
        if (!string(&contact, contactsEnd))
            return fail();
        entry->contacts.append(QString::fromUtf8(contact));
    }
    return true;
}
