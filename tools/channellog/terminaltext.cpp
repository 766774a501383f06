// SPDX-License-Identifier: LGPL-2.1-or-later
#include "terminaltext.h"

#include <cstdio>

namespace {
// Writes text, numbers and times as bytes at the end of a QByteArray, escaping whatever could act
// on a terminal. Each writer first makes sure of enough room, then stores through a raw pointer
// and moves it on; the array is cut to the written length when the writer object is destroyed. The
// three string forms share one loop that decodes UTF-16 and hands the characters to be escaped to
// a function of the form's own. Until that destruction the array has unwritten bytes at its end
// and must not be read or changed by others.
const char hexDigits[] = "0123456789abcdef";
const char upperHexDigits[] = "0123456789ABCDEF";
// What a lone surrogate is written as, as QString::toUtf8() writes it.
constexpr char32_t unpaired = U'?';
} // namespace

// All three pointers start at the end of the existing content, so there is no room yet and the
// first write that needs any calls grow(). What the array already held is kept.
TextOut::TextOut(QByteArray *out)
    : m_out(out)
{
    const qsizetype size = out->size();
    m_begin = m_at = m_end = out->data() + size;
}

// Cuts off the room that was made but not used.
TextOut::~TextOut()
{
    m_out->truncate(m_at - m_out->constData());
}

void TextOut::grow(qsizetype bytes)
{
    // Kept as offsets, since resize() may move the data and leave the old pointers dangling.
    const qsizetype size = m_at - m_out->constData();
    const qsizetype begin = m_begin - m_out->constData();
    // At least 4096 bytes are added at a time, so that a run of short writes rarely comes back
    // here.
    m_out->resize(size + qMax<qsizetype>(bytes, 4096));
    char *data = m_out->data();
    m_begin = data + begin;
    m_at = data + size;
    m_end = data + m_out->size();
}

void TextOut::spaces(qsizetype count)
{
    // A negative count is normal: the right-aligning writers pass width minus length, and a value
    // wider than its column is then written whole without padding.
    if (count <= 0)
        return;
    room(count);
    std::memset(m_at, ' ', size_t(count));
    m_at += count;
}

void TextOut::number(quint64 value)
{
    // Twenty digits hold the largest quint64, 18446744073709551615. Digits are filled in from the
    // end, and the do loop gives "0" for zero.
    char digits[20];
    char *first = digits + sizeof digits;
    do
        *--first = char('0' + value % 10);
    while (value /= 10);
    add(first, digits + sizeof digits - first);
}

void TextOut::number(quint64 value, int width)
{
    char digits[20];
    char *first = digits + sizeof digits;
    do
        *--first = char('0' + value % 10);
    while (value /= 10);
    const qsizetype length = digits + sizeof digits - first;
    spaces(width - length);
    add(first, length);
}

void TextOut::utcIso(uint seconds)
{
    // The date of the last day asked for is kept, as entries come in order of time (the writers
    // run on the main thread only).
    static uint cachedDay = ~0u;
    // Holds the ten characters of the date and the T, with no terminating zero.
    static char date[11];
    const uint day = seconds / 86400;
    // The starting value ~0u cannot be a real day, as the largest uint of seconds falls on day
    // 49710; the first call therefore always fills in the date.
    if (day != cachedDay) {
        // From the proleptic Gregorian calendar's days since 1970-01-01.
        const qint64 z = qint64(day) + 719468;
        // An era is 400 years, or 146097 days, after which the calendar repeats. Day 0 gives z =
        // 719468, era 4 and day 135080 of that era.
        const qint64 era = z / 146097;
        const qint64 dayOfEra = z - era * 146097;
        const qint64 yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        // Years are counted from 1 March, which puts the leap day last. For day 0, year 369 of the
        // era leaves dayOfYear 306.
        const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const qint64 mp = (5 * dayOfYear + 2) / 153;
        const uint dayOfMonth = uint(dayOfYear - (153 * mp + 2) / 5 + 1);
        // `mp` counts months from March as 0. For day 0 it is 10, so the month is January, and the
        // year 369 + 1600 gains the 1 that January and February need: 1970-01-01.
        const uint month = uint(mp < 10 ? mp + 3 : mp - 9);
        // A uint's seconds end before the year 2107: always four digits.
        const uint year = uint(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
        const auto digit = [](uint value) { return char('0' + value % 10); };
        const char text[11] = {digit(year / 1000),
                               digit(year / 100),
                               digit(year / 10),
                               digit(year),
                               '-',
                               digit(month / 10),
                               digit(month),
                               '-',
                               digit(dayOfMonth / 10),
                               digit(dayOfMonth),
                               'T'};
        std::memcpy(date, text, sizeof date);
        cachedDay = day;
    }
    const uint rest = seconds % 86400;
    const uint hour = rest / 3600;
    const uint minute = rest / 60 % 60;
    const uint second = rest % 60;
    // Eleven bytes of date and T, then nine of time and Z.
    room(20);
    std::memcpy(m_at, date, sizeof date);
    const char time[9] = {char('0' + hour / 10),   char('0' + hour % 10),   ':',
                          char('0' + minute / 10), char('0' + minute % 10), ':',
                          char('0' + second / 10), char('0' + second % 10), 'Z'};
    std::memcpy(m_at + sizeof date, time, sizeof time);
    m_at += 20;
}

// Hours are not wrapped into days: 3725 seconds give "1:02:05", and 100 hours give "100:00:00".
void TextOut::hms(quint64 seconds, int width)
{
    char text[32];
    // The last six bytes take ":MM:SS"; the 26 before them are ample for the hours, at most 16
    // digits for a quint64.
    char *first = text + 26;
    const uint minute = uint(seconds / 60 % 60);
    const uint second = uint(seconds % 60);
    char tail[6] = {':', char('0' + minute / 10), char('0' + minute % 10),
                    ':', char('0' + second / 10), char('0' + second % 10)};
    std::memcpy(first, tail, sizeof tail);
    quint64 hours = seconds / 3600;
    do
        *--first = char('0' + hours % 10);
    while (hours /= 10);
    const qsizetype length = text + 32 - first;
    spaces(width - length);
    add(first, length);
}

// Does not make room itself: text() has reserved it. Only four digits are written, so a character
// above U+FFFF would lose its upper bits; those are not among the ones that text() escapes.
void TextOut::unicodeEscape(char32_t c)
{
    const char escaped[] = {'\\',
                            'u',
                            hexDigits[c >> 12 & 0xf],
                            hexDigits[c >> 8 & 0xf],
                            hexDigits[c >> 4 & 0xf],
                            hexDigits[c & 0xf]};
    std::memcpy(m_at, escaped, sizeof escaped);
    m_at += sizeof escaped;
}

// Relies on the room reserved by text(), like unicodeEscape(). U+00E9 takes the two-byte branch
// and becomes C3 A9.
void TextOut::utf8(char32_t c)
{
    if (c < 0x80) {
        *m_at++ = char(c);
    } else if (c < 0x800) {
        *m_at++ = char(0xc0 | c >> 6);
        *m_at++ = char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *m_at++ = char(0xe0 | c >> 12);
        *m_at++ = char(0x80 | (c >> 6 & 0x3f));
        *m_at++ = char(0x80 | (c & 0x3f));
    } else {
        *m_at++ = char(0xf0 | c >> 18);
        *m_at++ = char(0x80 | (c >> 12 & 0x3f));
        *m_at++ = char(0x80 | (c >> 6 & 0x3f));
        *m_at++ = char(0x80 | (c & 0x3f));
    }
}

template <typename Special, typename Escape>
void TextOut::text(const QString &text, Special special, Escape escape)
{
    // At most 9 bytes for one UTF-16 unit (%XX%XX%XX), 4 for two.
    room(9 * text.size());
    const char16_t *at = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *const end = at + text.size();
    while (at < end) {
        char32_t c = *at++;
        if (c < 0x80) {
            // Plain ASCII, the common case, is copied without the checks below.
            if (c >= 0x20 && c != 0x7f && !special(char(c))) {
                *m_at++ = char(c);
                continue;
            }
        } else if (c >= 0xd800 && c < 0xe000) {
            // A high surrogate followed by a low one is joined and uses up both units: D83D DE00
            // gives U+1F600. The test of `at` against `end` comes before the read, for text that
            // ends in a high surrogate.
            if (c < 0xdc00 && at < end && *at >= 0xdc00 && *at < 0xe000)
                c = 0x10000 + ((c - 0xd800) << 10) + (*at++ - 0xdc00);
            else
                c = unpaired;
        }
        if (actsOnTerminal(c) || (c < 0x80 && special(char(c))))
            escape(c);
        else
            utf8(c);
    }
}

void TextOut::printable(const QString &text)
{
    this->text(
        text, [](char) { return false; },
        [this](char32_t c) {
            if (c < 0x100) {
                const char shown[] = {'\\', 'x', hexDigits[c >> 4], hexDigits[c & 0xf]};
                std::memcpy(m_at, shown, sizeof shown);
                m_at += sizeof shown;
            } else {
                unicodeEscape(c);
            }
        });
}

void TextOut::jsonString(const QString &text)
{
    add('"');
    this->text(
        text, [](char c) { return c == '"' || c == '\\'; },
        [this](char32_t c) {
            const char shortForm = c == '"'    ? '"'
                                   : c == '\\' ? '\\'
                                   : c == '\n' ? 'n'
                                   : c == '\r' ? 'r'
                                   : c == '\t' ? 't'
                                               : '\0';
            if (shortForm) {
                *m_at++ = '\\';
                *m_at++ = shortForm;
                return;
            }
            unicodeEscape(c);
        });
    add('"');
}

void TextOut::csvText(const QString &text, bool comma, bool quoted)
{
    this->text(
        text,
        [comma, quoted](char c) { return c == '%' || (comma && c == ',') || (quoted && c == '"'); },
        [this](char32_t c) {
            // A quote arrives here only when `quoted` made it special; otherwise text() has
            // already copied it.
            if (c == '"') {
                *m_at++ = '"';
                *m_at++ = '"';
                return;
            }
            // The UTF-8 bytes are written in place first, copied aside, and then overwritten by
            // their escapes, which are three times as long. U+202E is E2 80 AE and ends up as
            // %E2%80%AE.
            char *const first = m_at;
            utf8(c);
            const char *const last = m_at;
            char bytes[4];
            const qsizetype length = last - first;
            std::memcpy(bytes, first, size_t(length));
            m_at = first;
            for (qsizetype i = 0; i < length; ++i) {
                const uchar byte = uchar(bytes[i]);
                *m_at++ = '%';
                *m_at++ = upperHexDigits[byte >> 4];
                *m_at++ = upperHexDigits[byte & 0xf];
            }
        });
}

QByteArray printable(const QString &text)
{
    QByteArray shown;
    // The temporary is destroyed at the end of this statement, so the array has its right size
    // before it is returned.
    TextOut(&shown).printable(text);
    return shown;
}

void printError(const QString &message)
{
    QByteArray line = "channellog: ";
    {
        // The inner scope ends the TextOut before the line's size is read for writing.
        TextOut out(&line);
        out.printable(message);
        out.add('\n');
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}
