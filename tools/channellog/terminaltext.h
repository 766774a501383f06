// SPDX-License-Identifier: LGPL-2.1-or-later
// Names and messages from the bus as text that cannot act on a terminal: C0 and C1 controls, DEL
// and the direction-formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), which could move the cursor, recolour the screen or reorder what is shown, are found in
// the UTF-8 form of a text so that each output form can write them escaped.
#pragma once

#include <QByteArray>
#include <QString>

// The length in bytes of the character at `at` when it is one of those, else 0. `at` points into
// valid UTF-8 that ends at `end`.
qsizetype terminalActingLength(const char *at, const char *end);

// The code point of such a character of `length` bytes.
char32_t terminalActingCode(const char *at, qsizetype length);

extern const char hexDigits[];      // "0123456789abcdef"
extern const char upperHexDigits[]; // "0123456789ABCDEF"

// The text in UTF-8, each of those characters shown as \xHH (below U+0100) or \uHHHH, its code
// point in hex; everything else as it is.
void appendPrintable(QByteArray *out, const QString &text);
QByteArray printable(const QString &text);

// "channellog: <message>" and a line feed on standard error, the message printable.
void printError(const QString &message);
