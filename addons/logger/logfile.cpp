// SPDX-License-Identifier: LGPL-2.1-or-later
#include "logfile.h"

#include <QStringDecoder>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>

namespace {
// Blocks that hold the contact fields; a field larger than a quarter of one gets its own.
constexpr qsizetype blockSize = 1024 * 1024;

bool reserved(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80)
        return u <= 0x20 || u == 0x7f || u == '%' || u == ':' || u == ',';
    return c.isSpace() || c.category() == QChar::Other_Control;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

constexpr bool asciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white space at p, as QChar::isSpace counts it after UTF-8 decoding: the ASCII
// spaces, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Every such sequence begins with a byte that starts a character, whatever came before it.
int spaceLength(const char *p, const char *end)
{
    const auto c = static_cast<unsigned char>(p[0]);
    if (asciiSpace(char(c)))
        return 1;
    if (c < 0xc2 || c > 0xe3)
        return 0;
    const qsizetype rest = end - p;
    const auto b1 = rest > 1 ? static_cast<unsigned char>(p[1]) : 0;
    if (c == 0xc2)
        return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;
    const auto b2 = rest > 2 ? static_cast<unsigned char>(p[2]) : 0;
    switch (c) {
    case 0xe1:
        return b1 == 0x9a && b2 == 0x80 ? 3 : 0;
    case 0xe2:
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
            return 3;
        return b1 == 0x81 && b2 == 0x9f ? 3 : 0;
    case 0xe3:
        return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// What the scan of a word looks at a byte for: most bytes are Ordinary and need nothing more.
enum ByteClass : unsigned char {
    Ordinary,
    AsciiSpace,
    Colon,
    SpaceLead, // may begin a longer space character
    Nul,
};

constexpr std::array<ByteClass, 256> makeByteClasses()
{
    std::array<ByteClass, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        if (asciiSpace(char(c)))
            classes[size_t(c)] = AsciiSpace;
        else if (c == ':')
            classes[size_t(c)] = Colon;
        else if (c == 0xc2 || (c >= 0xe1 && c <= 0xe3))
            classes[size_t(c)] = SpaceLead;
        else if (c == 0)
            classes[size_t(c)] = Nul;
    }
    return classes;
}
constexpr std::array<ByteClass, 256> byteClasses = makeByteClasses();

// The bytes of a group of eight, the first one lowest, that may not be Ordinary: below '!', ':' and
// from 0x80 up, each marked by its top bit. The lowest mark is exact (the borrows of the
// subtractions only reach bytes above a true one), which is all the scan uses.
constexpr quint64 candidates(quint64 bytes)
{
    constexpr quint64 ones = 0x0101010101010101u;
    constexpr quint64 highs = 0x8080808080808080u;
    const quint64 below = (bytes - ones * '!') & ~bytes;
    const quint64 colons = bytes ^ (ones * ':');
    return (below | ((colons - ones) & ~colons) | bytes) & highs;
}

// The first byte from p on that may not be Ordinary, eight bytes at a time; end when there is none
// in the last whole group of eight (the bytes after it are the caller's to look at one by one).
inline const char *nextCandidate(const char *p, const char *end)
{
    while (end - p >= 8) {
        if (const quint64 marks = candidates(qFromLittleEndian<quint64>(p)))
            return p + qCountTrailingZeroBits(marks) / 8;
        p += 8;
    }
    return p;
}

// spaceLength, with the table's answer for the bytes that begin no space.
int spaceAt(const char *p, const char *end)
{
    switch (byteClasses[static_cast<unsigned char>(*p)]) {
    case AsciiSpace:
        return 1;
    case SpaceLead:
        return spaceLength(p, end);
    default:
        return 0;
    }
}

// How many bytes at the end of the data begin a character that the data does not finish. A
// decoding text stream never gives them out, so they were never part of the last word.
qsizetype incompleteAtEnd(QByteArrayView data)
{
    qsizetype held = 0;
    for (qsizetype length = 1; length <= qMin<qsizetype>(3, data.size()); ++length) {
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        const QString decoded = decoder(data.last(length));
        if (decoded.isEmpty() && !decoder.hasError())
            held = length;
    }
    return held;
}

// Where the last space character of [begin, end) ends, counted from begin; 0 for none.
qsizetype lastSpaceEnd(const char *begin, const char *end)
{
    qsizetype last = 0;
    for (const char *p = begin; p != end;) {
        if (byteClasses[static_cast<unsigned char>(*p)] == SpaceLead) {
            if (const int length = spaceLength(p, end)) {
                p += length;
                last = p - begin;
                continue;
            }
        }
        ++p;
    }
    return last;
}

// How many bytes at the end of the data may be the beginning of a space character that the next
// read completes.
int spaceBegunAtEnd(QByteArrayView data)
{
    const auto at = [&](qsizetype fromEnd) {
        return static_cast<unsigned char>(data.at(data.size() - fromEnd));
    };
    if (data.size() >= 2) {
        const unsigned char lead = at(2);
        const unsigned char next = at(1);
        if ((lead == 0xe1 && next == 0x9a) || (lead == 0xe2 && (next == 0x80 || next == 0x81))
            || (lead == 0xe3 && next == 0x80))
            return 2;
    }
    if (!data.isEmpty() && byteClasses[at(1)] == SpaceLead)
        return 1;
    return 0;
}

// The value of eight decimal digits, the first one lowest in `bytes`; false if one is not a digit.
bool eightDigits(quint64 bytes, quint64 *value)
{
    constexpr quint64 ones = 0x0101010101010101u;
    constexpr quint64 upper = 0xf0f0f0f0f0f0f0f0u;
    if (((bytes & upper) | (((bytes + ones * 6) & upper) >> 4)) != ones * 0x33)
        return false;
    bytes -= ones * '0';
    bytes = bytes * 10 + (bytes >> 8); // pairs of digits
    constexpr quint64 pairs = 0x000000ff000000ffu;
    *value = ((bytes & pairs) * (100 + (1000000ull << 32))
              + ((bytes >> 16) & pairs) * (1 + (10000ull << 32)))
             >> 32;
    return true;
}

// Unsigned decimal digits only, within 32 bits; leading zeros are allowed.
bool readTime(QByteArrayView piece, quint32 *time)
{
    if (piece.isEmpty())
        return false;
    quint64 value = 0;
    qsizetype i = 0;
    // Up to 19 digits cannot overflow 64 bits, so the range is checked once at the end.
    if (piece.size() <= 19) {
        for (; piece.size() - i >= 8; i += 8) {
            quint64 eight;
            if (!eightDigits(qFromLittleEndian<quint64>(piece.data() + i), &eight))
                return false;
            value = value * 100000000u + eight;
        }
        for (; i < piece.size(); ++i) {
            const unsigned digit = unsigned(static_cast<unsigned char>(piece[i])) - '0';
            if (digit > 9)
                return false;
            value = value * 10 + digit;
        }
        *time = quint32(value);
        return value <= 0xffffffffu;
    }
    for (const char c : piece) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + quint64(c - '0');
        if (value > 0xffffffffu)
            return false;
    }
    *time = quint32(value);
    return true;
}

// A decimal integer in the signed 32-bit range, with an optional sign, as QString::toInt reads it.
bool readIncoming(QByteArrayView piece, bool *incoming)
{
    if (piece.size() == 1 && (piece.front() == '0' || piece.front() == '1')) {
        *incoming = piece.front() == '1';
        return true;
    }
    bool ok = false;
    const int value = LogFormat::decode(piece).toInt(&ok, 10);
    *incoming = value != 0;
    return ok;
}
const char nulReason[] = "Line holds a NUL byte.";
const char tooLongReason[] = "Line is longer than an entry can be.";

bool digitsOnly(QByteArrayView piece)
{
    return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The warning of the first bad field of the word that `begun` begins, if one is bad already, and
// how many colons it holds. A field followed by a colon is whole and judged as the word's would
// be; the last one only by the characters it may hold.
struct Beginning
{
    const char *reason = nullptr;
    int colons = 0;
};
Beginning judgeBeginning(QByteArrayView begun)
{
    static const char *const timeReasons[] = {"startTime is not OK.", "connectTime is not OK.",
                                              "endTime is not OK."};
    Beginning result;
    qsizetype from = 0;
    for (qsizetype i = 0;; ++i) {
        const bool whole = i < begun.size() && begun.at(i) == ':';
        if (i < begun.size() && !whole)
            continue;
        const QByteArrayView piece = begun.sliced(from, i - from);
        const int field = result.colons;
        quint32 time;
        bool incoming;
        if (result.reason || field > 4) {
        } else if (field < 3) {
            if (whole ? !readTime(piece, &time) : !digitsOnly(piece))
                result.reason = timeReasons[field];
        } else if (field == 3) {
            if (whole && piece.isEmpty())
                result.reason = "Protocol is empty.";
        } else if (whole ? !readIncoming(piece, &incoming)
                         : !digitsOnly(piece.startsWith('+') || piece.startsWith('-')
                                           ? piece.sliced(1)
                                           : piece)) {
            result.reason = "Incoming is not OK.";
        }
        if (!whole)
            return result;
        ++result.colons;
        from = i + 1;
    }
}
} // namespace

namespace LogFormat {

QString decode(QByteArrayView bytes)
{
    // QString::fromUtf8 would drop the mark.
    if (!bytes.startsWith("\xef\xbb\xbf"))
        return QString::fromUtf8(bytes);
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom
                                                       | QStringConverter::Flag::Stateless);
    return decoder(bytes);
}

QByteArray escape(const QString &name)
{
    const auto first = std::find_if(name.begin(), name.end(), reserved);
    if (first == name.end())
        return name.toUtf8();
    QByteArray result = QStringView(name.begin(), first).toUtf8();
    for (auto it = first; it != name.end();) {
        if (reserved(*it)) {
            // Reserved characters are never surrogates: one QChar is the whole character.
            static const char hex[] = "0123456789ABCDEF";
            for (const char byte : QString(*it).toUtf8()) {
                const auto value = static_cast<unsigned char>(byte);
                result += '%';
                result += hex[value >> 4];
                result += hex[value & 0xf];
            }
            ++it;
        } else {
            const auto next = std::find_if(it, name.end(), reserved);
            result += QStringView(it, next).toUtf8();
            it = next;
        }
    }
    return result;
}

QString unescape(QByteArrayView field)
{
    if (!field.contains('%') && !field.contains('\0'))
        return decode(field);
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        int high, low;
        if (field.at(i) == '%' && i + 2 < field.size() && (high = hexValue(field.at(i + 1))) >= 0
            && (low = hexValue(field.at(i + 2))) >= 0 && (high | low) != 0) {
            bytes += char(high * 16 + low);
            i += 2;
        } else if (field.at(i) == '\0') {
            bytes += "%00"; // a NUL written by hand reads as the logger writes one
        } else {
            bytes += field.at(i);
        }
    }
    return decode(bytes);
}

QByteArray line(const Halvoro::LogEntry &entry)
{
    return QByteArray::number(entry.startTime) + ':' + QByteArray::number(entry.connectTime) + ':'
           + QByteArray::number(entry.endTime) + ':' + escape(entry.protocol)
           + (entry.incoming ? ":1:" : ":0:") + contactsField(entry.contacts);
}

QByteArray contactsField(const QStringList &contacts)
{
    QByteArray field;
    for (qsizetype i = 0; i < contacts.size(); ++i) {
        if (i > 0)
            field += ',';
        field += escape(contacts.at(i));
    }
    return field;
}

Halvoro::LogEntry storable(Halvoro::LogEntry entry)
{
    const auto fit = [](QString &text) {
        text.replace(QChar(0), QLatin1String("%00"));
        // Lone surrogates become what the UTF-8 of the file has for them.
        text = decode(text.toUtf8());
    };
    fit(entry.protocol);
    if (entry.protocol.isEmpty())
        entry.protocol = QLatin1String(unknownProtocol);
    for (QString &name : entry.contacts)
        fit(name);
    // An empty last field loads as no contacts.
    if (entry.contacts.size() == 1 && entry.contacts.first().isEmpty())
        entry.contacts.clear();
    return entry;
}

} // namespace LogFormat

Halvoro::LogEntry LogRecords::entry(qsizetype position) const
{
    const Record &record = m_records[size_t(position)];
    Halvoro::LogEntry entry;
    entry.startTime = record.start;
    entry.connectTime = record.connect;
    entry.endTime = record.end;
    entry.protocol = m_protocols.at(record.protocol & protocolMask);
    entry.incoming = record.protocol & incomingFlag;
    if (record.length == 0) {
        if (record.protocol & oneEmptyNameFlag)
            entry.contacts.append(QString());
        return entry;
    }
    const auto block = std::upper_bound(m_firstRecords.cbegin(), m_firstRecords.cend(), position);
    const QByteArrayView field(m_blocks.at(block - m_firstRecords.cbegin() - 1).constData()
                                   + record.offset,
                               record.length);
    qsizetype from = 0;
    for (;;) {
        const qsizetype comma = field.indexOf(',', from);
        entry.contacts.append(
            LogFormat::unescape(field.sliced(from, (comma < 0 ? field.size() : comma) - from)));
        if (comma < 0)
            break;
        from = comma + 1;
    }
    return entry;
}

LogRecords::Fields LogRecords::fields(qsizetype position) const
{
    const Record &record = m_records[size_t(position)];
    Fields fields{record.start,
                  record.connect,
                  record.end,
                  record.protocol & protocolMask,
                  (record.protocol & incomingFlag) != 0,
                  (record.protocol & oneEmptyNameFlag) != 0,
                  {}};
    if (record.length > 0) {
        const auto block =
            std::upper_bound(m_firstRecords.cbegin(), m_firstRecords.cend(), position);
        fields.contacts = QByteArrayView(
            m_blocks.at(block - m_firstRecords.cbegin() - 1).constData() + record.offset,
            record.length);
    }
    return fields;
}

void LogRecords::appendLine(const Fields &record, QByteArray *out) const
{
    const QByteArrayView protocol = protocolField(record.protocol);
    // Three times of at most ten digits, five colons, the flag and the line feed.
    const qsizetype most = 3 * 10 + 7 + protocol.size() + record.contacts.size();
    qsizetype used = out->size();
    if (out->capacity() < used + most)
        out->reserve(qMax(2 * out->capacity(), used + most));
    out->resize(used + most);
    char *p = out->data() + used;
    const auto time = [&p](quint32 value) {
        // Two digits at a time, from the end.
        static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324"
                                        "25262728293031323334353637383940414243444546474849"
                                        "50515253545556575859606162636465666768697071727374"
                                        "75767778798081828384858687888990919293949596979899";
        char digits[10];
        char *end = digits + sizeof digits;
        char *q = end;
        while (value >= 100) {
            const quint32 two = value % 100;
            value /= 100;
            q -= 2;
            std::memcpy(q, pairs + 2 * two, 2);
        }
        if (value >= 10) {
            q -= 2;
            std::memcpy(q, pairs + 2 * value, 2);
        } else {
            *--q = char('0' + value);
        }
        std::memcpy(p, q, size_t(end - q));
        p += end - q;
    };
    time(record.start);
    *p++ = ':';
    time(record.connect);
    *p++ = ':';
    time(record.end);
    *p++ = ':';
    std::memcpy(p, protocol.data(), size_t(protocol.size()));
    p += protocol.size();
    std::memcpy(p, record.incoming ? ":1:" : ":0:", 3);
    p += 3;
    if (!record.contacts.isEmpty())
        std::memcpy(p, record.contacts.data(), size_t(record.contacts.size()));
    p += record.contacts.size();
    *p++ = '\n';
    out->resize(p - out->constData());
}

void LogRecords::append(const LogRecords &from, qsizetype position)
{
    const Fields record = from.fields(position);
    add(record.start, record.connect, record.end, from.protocolField(record.protocol),
        (record.incoming ? incomingFlag : 0) | (record.oneEmptyName ? oneEmptyNameFlag : 0),
        record.contacts);
}

void LogRecords::append(const Halvoro::LogEntry &entry)
{
    quint32 flags = entry.incoming ? incomingFlag : 0;
    if (entry.contacts.size() == 1 && entry.contacts.first().isEmpty())
        flags |= oneEmptyNameFlag;
    add(entry.startTime, entry.connectTime, entry.endTime, LogFormat::escape(entry.protocol), flags,
        LogFormat::contactsField(entry.contacts));
}

void LogRecords::append(quint32 start, quint32 connect, quint32 end, QByteArrayView protocol,
                        bool incoming, QByteArrayView contacts)
{
    add(start, connect, end, protocol, incoming ? incomingFlag : 0, contacts);
}

void LogRecords::add(quint32 start, quint32 connect, quint32 end, QByteArrayView protocol,
                     quint32 flags, QByteArrayView contacts)
{
    Q_ASSERT(contacts.size() <= qsizetype(0xffffffffu));
    Record record{
        start, connect, end, protocolIndex(protocol) | flags, 0, quint32(contacts.size())};
    if (!contacts.isEmpty()) {
        if (contacts.size() > blockSize / 4) {
            // Large fields get a block of their own, so that the shared block stays in use; the
            // next small field starts a new one, and what the last shared block did not fill is
            // given back.
            if (m_current >= 0) {
                m_blocks[m_current].truncate(m_used);
                m_blocks[m_current].squeeze();
                m_current = -1;
            }
            addBlock(contacts.toByteArray());
        } else {
            // The shared block is allocated whole and filled from the front; the pages not yet
            // filled take no memory.
            if (m_current < 0 || m_used + contacts.size() > blockSize) {
                m_currentData = addBlock(QByteArray(blockSize, Qt::Uninitialized)).data();
                m_current = m_blocks.size() - 1;
                m_used = 0;
            }
            record.offset = quint32(m_used);
            std::memcpy(m_currentData + m_used, contacts.data(), size_t(contacts.size()));
            m_used += contacts.size();
        }
    }
    m_records.push_back(record);
}

QByteArray &LogRecords::addBlock(QByteArray block)
{
    m_firstRecords.append(size());
    m_blocks.append(std::move(block));
    return m_blocks.last();
}

quint32 LogRecords::protocolIndex(QByteArrayView protocol)
{
    // Nearly every entry has the protocol of the one before.
    if (!m_protocols.isEmpty() && protocol.size() == m_lastProtocolField.size()
        && std::memcmp(protocol.data(), m_lastProtocolField.constData(), size_t(protocol.size()))
               == 0)
        return m_lastProtocol;
    const QByteArray field = protocol.toByteArray();
    auto found = m_protocolIndex.constFind(field);
    if (found == m_protocolIndex.constEnd()) {
        Q_ASSERT(quint32(m_protocols.size()) < protocolMask);
        m_protocols.append(LogFormat::unescape(protocol));
        m_protocolFields.append(field);
        found = m_protocolIndex.insert(field, quint32(m_protocols.size() - 1));
    }
    m_lastProtocol = *found;
    m_lastProtocolField = field;
    return m_lastProtocol;
}

void LogRecords::clear()
{
    std::deque<Record>().swap(m_records);
    m_blocks.clear();
    m_firstRecords.clear();
    m_current = -1;
    m_currentData = nullptr;
    m_used = 0;
    m_protocols.clear();
    m_protocolFields.clear();
    m_protocolIndex.clear();
    m_lastProtocol = 0;
    m_lastProtocolField.clear();
}

void LogRecords::remove(const QList<Halvoro::PositionRange> &removed)
{
    const qsizetype end = size();
    QList<QByteArray> blocks;
    QList<qsizetype> firstRecords;
    qsizetype block = -1; // of the record being looked at
    qsizetype kept = 0;
    const auto useBlocksUpTo = [&](qsizetype position) {
        // The blocks that begin at or before `position`, each from the kept record it now begins
        // at; one that no kept record uses gives way to the next.
        while (block + 1 < m_firstRecords.size() && m_firstRecords.at(block + 1) <= position) {
            ++block;
            if (!firstRecords.isEmpty() && firstRecords.last() == kept)
                blocks.last() = m_blocks.at(block);
            else {
                firstRecords.append(kept);
                blocks.append(m_blocks.at(block));
            }
        }
    };
    qsizetype position = 0;
    const auto keep = [&](qsizetype to) {
        for (; position < to; ++position) {
            useBlocksUpTo(position);
            m_records[size_t(kept++)] = m_records[size_t(position)];
        }
    };
    for (const Halvoro::PositionRange &range : removed) {
        keep(qMin<qsizetype>(range.first, end));
        position = qMax<qsizetype>(position, qsizetype(range.first) + range.count);
    }
    keep(end);
    // The block being filled stays, for the records to come.
    useBlocksUpTo(end);
    m_records.resize(size_t(kept));
    m_blocks = std::move(blocks);
    m_firstRecords = std::move(firstRecords);
    if (m_current >= 0)
        m_current = m_blocks.size() - 1;
}

void LogLoader::load(const Read &read, qsizetype chunk)
{
    QByteArray buffer(chunk, Qt::Uninitialized);
    qsizetype filled = 0;
    m_base = 0;
    const auto take = [&](qsizetype count) {
        std::memmove(buffer.data(), buffer.constData() + count, size_t(filled - count));
        filled -= count;
        m_base += count;
    };
    for (;;) {
        m_data = buffer.constData();
        if (filled == buffer.size() && !m_skipping) {
            // No ASCII white space in the buffer: the words before its last space character are
            // whole; else it is the beginning of one long word.
            if (const qsizetype whole = lastSpaceEnd(m_data, m_data + filled)) {
                if (!words(m_data, m_data + whole))
                    return;
                take(whole);
                continue;
            }
            const qsizetype begun = beginLongWord(QByteArrayView(m_data, filled));
            if (begun < 0)
                return;
            if (begun > 0)
                take(begun);
            else
                buffer.resize(qMin<qint64>(buffer.size() * 2, m_limits.line + 8));
            continue;
        }
        const qsizetype count = read(buffer.data() + filled, buffer.size() - filled);
        m_data = buffer.constData();
        if (count <= 0) {
            const qsizetype whole = filled - incompleteAtEnd(QByteArrayView(m_data, filled));
            qsizetype from = 0;
            if (m_skipping) {
                from = skipWord(QByteArrayView(m_data, whole), true);
                if (from < 0 || !endSkippedWord())
                    return;
            }
            words(m_data + from, m_data + whole);
            return;
        }
        qsizetype seen = filled; // bytes that hold no ASCII white space
        filled += count;
        if (m_skipping) {
            const qsizetype taken = skipWord(QByteArrayView(m_data, filled), false);
            if (taken < 0)
                return;
            take(taken);
            if (m_skipping)
                continue;
            if (!endSkippedWord())
                return;
            seen = 0;
        }
        // Judge everything up to the last ASCII white space; the rest may be the beginning of a
        // word or of a longer space character, and waits for the next read. What was kept from
        // before holds no ASCII white space, so only the new bytes need looking at.
        qsizetype cut = filled;
        while (cut > seen && !asciiSpace(m_data[cut - 1]))
            --cut;
        if (cut == 0 || !asciiSpace(m_data[cut - 1]))
            continue;
        if (!words(m_data, m_data + cut))
            return;
        take(cut);
    }
}

const char *LogLoader::skipByteOrderMark(const char *p, const char *end)
{
    if (m_atStart && p != end) {
        m_atStart = false;
        // A byte order mark at the very beginning of the file is not part of the first word.
        if (end - p >= 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0)
            p += 3;
    }
    return p;
}

bool LogLoader::stop(const char *reason, qint64 offset)
{
    m_stopReason = reason;
    m_stopOffset = offset;
    m_skipping = false;
    return false;
}

qint64 LogLoader::offset(const char *p) const
{
    return m_base + (p - m_data);
}

bool LogLoader::words(const char *begin, const char *end)
{
    const char *p = skipByteOrderMark(begin, end);
    while (p != end) {
        if (const int space = spaceAt(p, end)) {
            p += space;
            continue;
        }
        // One pass over the word finds its end and its colons.
        const char *wordStart = p;
        const char *colons[5];
        int found = 0;
        for (; p != end; ++p) {
            p = nextCandidate(p, end);
            if (p == end)
                break;
            const ByteClass kind = byteClasses[static_cast<unsigned char>(*p)];
            if (kind == Ordinary)
                continue;
            if (kind == Colon) {
                if (found < 5)
                    colons[found] = p;
                found += found <= 5; // 6: too many
                continue;
            }
            if (kind == Nul)
                return stop(p - wordStart > m_limits.line ? tooLongReason : nulReason,
                            offset(wordStart));
            if (kind == AsciiSpace || spaceLength(p, end) != 0)
                break;
        }
        if (!word(QByteArrayView(wordStart, p - wordStart), found == 5 ? colons : nullptr))
            return false;
    }
    return true;
}

bool LogLoader::word(QByteArrayView word, const char *const *colons)
{
    if (word.size() > m_limits.line)
        return stop(tooLongReason, offset(word.data()));
    if (m_wordSeen)
        m_wordSeen(word.first(qMin(word.size(), m_limits.kept)));
    if (!colons)
        return true; // not six fields

    const char *const begin = word.data();
    auto piece = [&](int n) {
        const char *from = n == 0 ? begin : colons[n - 1] + 1;
        const char *to = n == 5 ? begin + word.size() : colons[n];
        return QByteArrayView(from, to - from);
    };
    quint32 start, connect, end;
    bool incoming;
    const char *reason = nullptr;
    if (!readTime(piece(0), &start))
        reason = "startTime is not OK.";
    else if (!readTime(piece(1), &connect))
        reason = "connectTime is not OK.";
    else if (!readTime(piece(2), &end))
        reason = "endTime is not OK.";
    else if (piece(3).isEmpty())
        reason = "Protocol is empty.";
    else if (!readIncoming(piece(4), &incoming))
        reason = "Incoming is not OK.";
    if (reason)
        return stop(reason, offset(begin));
    m_records->append(start, connect, end, piece(3), incoming, piece(5));
    return true;
}

qsizetype LogLoader::beginLongWord(QByteArrayView begun)
{
    // The byte order mark is passed over here without being taken: a word kept is judged with
    // the words, which take it.
    const char *first = begun.data();
    if (m_atStart && begun.startsWith("\xef\xbb\xbf"))
        first += 3;
    const qint64 start = offset(first);
    const QByteArrayView word(first, begun.data() + begun.size() - first);
    // Whichever comes first: a NUL byte, or more bytes than a line can have (the last three may
    // be a character that the file does not finish, which is no part of the word).
    const qsizetype nul = word.indexOf('\0');
    if (nul >= 0 || word.size() - 3 > m_limits.line)
        return stop(nul >= 0 && nul <= m_limits.line ? nulReason : tooLongReason, start) ? 0 : -1;
    // What may become a space character with the next read is left for it.
    const qsizetype held = spaceBegunAtEnd(word);
    const QByteArrayView judged = word.chopped(held);
    if (judged.size() < m_limits.kept + 3)
        return 0;
    const Beginning beginning = judgeBeginning(judged);
    if (!beginning.reason && beginning.colons <= 5)
        return 0; // it may be an entry: kept whole
    m_atStart = false;
    m_skipping = true;
    m_skipStart = start;
    m_skipLength = judged.size();
    m_skipColons = qMin(beginning.colons, 6);
    m_skipReason = beginning.reason;
    m_skipHead = judged.first(m_limits.kept).toByteArray();
    return begun.size() - held;
}

qsizetype LogLoader::skipWord(QByteArrayView data, bool atEnd)
{
    // Short of the end of the file, the last three bytes wait for the next read: they may begin
    // a space character, or a character that the file does not finish.
    const char *const begin = data.data();
    const char *const end = begin + (atEnd ? data.size() : qMax<qsizetype>(data.size() - 3, 0));
    const char *p = begin;
    bool ended = false;
    for (; p != end; ++p) {
        p = nextCandidate(p, end);
        if (p == end)
            break;
        const ByteClass kind = byteClasses[static_cast<unsigned char>(*p)];
        if (kind == Colon) {
            m_skipColons += m_skipColons < 6;
        } else if (kind == Nul) {
            return stop(m_skipLength + (p - begin) > m_limits.line ? tooLongReason : nulReason,
                        m_skipStart)
                       ? 0
                       : -1;
        } else if (kind == AsciiSpace) {
            ended = true;
            break;
        } else if (kind == SpaceLead) {
            if (spaceLength(p, begin + data.size()) != 0) {
                ended = true;
                break;
            }
        }
    }
    m_skipLength += p - begin;
    if (m_skipLength > m_limits.line)
        return stop(tooLongReason, m_skipStart) ? 0 : -1;
    if (ended || atEnd)
        m_skipping = false;
    return p - begin;
}

bool LogLoader::endSkippedWord()
{
    if (m_wordSeen)
        m_wordSeen(m_skipHead);
    m_skipHead = QByteArray();
    if (m_skipColons == 5)
        return stop(m_skipReason, m_skipStart);
    return true;
}
