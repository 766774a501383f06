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

void LogRecords::appendLine(qsizetype position, QByteArray *out) const
{
    const Fields record = fields(position);
    char number[16];
    const auto time = [&](quint32 value) {
        char *end = number + sizeof number;
        char *p = end;
        do
            *--p = char('0' + value % 10);
        while ((value /= 10) != 0);
        out->append(p, end - p);
    };
    time(record.start);
    out->append(':');
    time(record.connect);
    out->append(':');
    time(record.end);
    out->append(':');
    out->append(protocolField(record.protocol));
    out->append(record.incoming ? ":1:" : ":0:");
    out->append(record.contacts);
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

LogRecords LogRecords::snapshot() const
{
    LogRecords copy = *this;
    copy.m_current = -1;
    copy.m_currentData = nullptr;
    copy.m_used = 0;
    return copy;
}

void LogLoader::load(const Read &read, qsizetype chunk)
{
    QByteArray buffer(chunk, Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        // A word longer than the buffer: make room for more of it.
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2);
        const qsizetype count = read(buffer.data() + filled, buffer.size() - filled);
        if (count <= 0) {
            const char *data = buffer.constData();
            words(data, data + filled - incompleteAtEnd(QByteArrayView(data, filled)));
            return;
        }
        // Judge everything up to the last ASCII white space; the rest may be the beginning of a
        // word or of a longer space character, and waits for the next read. What was kept from
        // before holds no ASCII white space, so only the new bytes need looking at.
        const char *data = buffer.constData();
        qsizetype cut = filled + count;
        while (cut > filled && !asciiSpace(data[cut - 1]))
            --cut;
        filled += count;
        if (cut == 0 || !asciiSpace(data[cut - 1]))
            continue;
        if (!words(data, data + cut))
            return;
        std::memmove(buffer.data(), data + cut, size_t(filled - cut));
        filled -= cut;
    }
}

bool LogLoader::words(const char *begin, const char *end)
{
    const char *p = begin;
    if (m_atStart && p != end) {
        m_atStart = false;
        // A byte order mark at the very beginning of the file is not part of the first word.
        if (end - p >= 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0)
            p += 3;
    }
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
            // Eight bytes at a time up to the next byte that may matter.
            while (end - p >= 8) {
                if (const quint64 marks = candidates(qFromLittleEndian<quint64>(p))) {
                    p += qCountTrailingZeroBits(marks) / 8;
                    break;
                }
                p += 8;
            }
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
    if (m_wordSeen)
        m_wordSeen(word);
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
    if (!readTime(piece(0), &start))
        m_stopReason = "startTime is not OK.";
    else if (!readTime(piece(1), &connect))
        m_stopReason = "connectTime is not OK.";
    else if (!readTime(piece(2), &end))
        m_stopReason = "endTime is not OK.";
    else if (piece(3).isEmpty())
        m_stopReason = "Protocol is empty.";
    else if (!readIncoming(piece(4), &incoming))
        m_stopReason = "Incoming is not OK.";
    if (m_stopReason)
        return false;
    m_records->append(start, connect, end, piece(3), incoming, piece(5));
    return true;
}
