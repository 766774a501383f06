// SPDX-License-Identifier: LGPL-2.1-or-later
#include "terminaltext.h"

#include <cstdio>

const char hexDigits[] = "0123456789abcdef";
const char upperHexDigits[] = "0123456789ABCDEF";

qsizetype terminalActingLength(const char *at, const char *end)
{
    const uchar c = uchar(*at);
    if (c < 0x20 || c == 0x7f)
        return 1;
    if (c < 0x80 || end - at < 2)
        return 0;
    const uchar next = uchar(at[1]);
    if ((c == 0xc2 && next < 0xa0) || (c == 0xd8 && next == 0x9c)) // C1; U+061C
        return 2;
    if (c != 0xe2 || end - at < 3)
        return 0;
    const uchar last = uchar(at[2]);
    if (next == 0x80 && (last == 0x8e || last == 0x8f || (last >= 0xaa && last <= 0xae)))
        return 3; // U+200E, U+200F, U+202A to U+202E
    if (next == 0x81 && last >= 0xa6 && last <= 0xa9)
        return 3; // U+2066 to U+2069
    return 0;
}

char32_t terminalActingCode(const char *at, qsizetype length)
{
    const auto byte = [at](int i) { return char32_t(uchar(at[i])); };
    switch (length) {
    case 1:
        return byte(0);
    case 2:
        return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    default:
        return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
    }
}

void appendPrintable(QByteArray *out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    const char *from = utf8.constBegin();
    const char *const end = utf8.constEnd();
    for (const char *at = from; at < end;) {
        const qsizetype acting = terminalActingLength(at, end);
        if (acting == 0) {
            ++at;
            continue;
        }
        out->append(from, at - from);
        const char32_t code = terminalActingCode(at, acting);
        if (code < 0x100) {
            const char shown[] = {'\\', 'x', hexDigits[code >> 4], hexDigits[code & 0xf]};
            out->append(shown, sizeof shown);
        } else {
            const char shown[] = {'\\',
                                  'u',
                                  hexDigits[code >> 12 & 0xf],
                                  hexDigits[code >> 8 & 0xf],
                                  hexDigits[code >> 4 & 0xf],
                                  hexDigits[code & 0xf]};
            out->append(shown, sizeof shown);
        }
        at += acting;
        from = at;
    }
    out->append(from, end - from);
}

QByteArray printable(const QString &text)
{
    QByteArray shown;
    appendPrintable(&shown, text);
    return shown;
}

void printError(const QString &message)
{
    QByteArray line = "channellog: ";
    appendPrintable(&line, message);
    line += '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}
