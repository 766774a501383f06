// SPDX-License-Identifier: LGPL-2.1-or-later
// Names and messages from the bus as text that cannot act on a terminal: C0 and C1 controls, DEL,
// the line and paragraph separators (U+2028, U+2029) and the direction-formatting characters
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which could move the cursor, break
// a row or a record, recolour the screen or reorder what is shown, are written escaped by each
// output form; everything else is written as its UTF-8.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstring>

constexpr bool actsOnTerminal(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x61c || c == 0x200e || c == 0x200f
           || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Appends to the end of a QByteArray through a pointer into room made ahead, so that an entry is
// written with a few calls into the array instead of one for each piece. The array's size is
// right again when the TextOut is gone.
class TextOut
{
public:
    explicit TextOut(QByteArray *out);
    ~TextOut();
    TextOut(const TextOut &) = delete;
    TextOut &operator=(const TextOut &) = delete;

    void add(char c)
    {
        room(1);
        *m_at++ = c;
    }
    void add(const char *text, qsizetype length)
    {
        room(length);
        std::memcpy(m_at, text, size_t(length));
        m_at += length;
    }
    template <qsizetype N> void add(const char (&text)[N]) { add(text, N - 1); }
    void add(const QByteArray &text) { add(text.constData(), text.size()); }
    void spaces(qsizetype count);
    void number(quint64 value);
    // A number right-aligned in `width` columns.
    void number(quint64 value, int width);
    // "2026-12-23T14:05:33Z": the UTC time of Unix seconds.
    void utcIso(uint seconds);
    // "H:MM:SS", right-aligned in `width` columns.
    void hms(quint64 seconds, int width);
    // Bytes written since the TextOut was made.
    qsizetype written() const { return m_at - m_begin; }

    // The text with each character that acts on a terminal as \xHH (below U+0100) or \uHHHH,
    // its code point in hex.
    void printable(const QString &text);
    // A JSON string, quotes included: those characters as \uXXXX, " and \ escaped.
    void jsonString(const QString &text);
    // The text with %, those characters (and with `comma`, a comma) as % and two hex digits for
    // each UTF-8 byte; with `quoted`, a " doubled, for a field between quotes.
    void csvText(const QString &text, bool comma, bool quoted);

private:
    void room(qsizetype bytes)
    {
        if (m_end - m_at < bytes)
            grow(bytes);
    }
    void grow(qsizetype bytes);
    void utf8(char32_t c);
    // \uXXXX, the four hex digits of a character of the Basic Multilingual Plane.
    void unicodeEscape(char32_t c);
    // Writes the text's characters, each that acts on a terminal or for which `special` is true
    // (a character below U+0080) through `escape`.
    template <typename Special, typename Escape>
    void text(const QString &text, Special special, Escape escape);

    QByteArray *m_out;
    char *m_begin = nullptr;
    char *m_at = nullptr;
    char *m_end = nullptr;
};

// The text in UTF-8 as TextOut::printable() writes it.
QByteArray printable(const QString &text);

// "channellog: <message>" and a line feed on standard error, the message printable.
void printError(const QString &message);
