// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fileaccountformat.h"

#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

// The file is JSON: {"nextHandle": n, "accounts": [{"handle": h, "settings": {key: {"type": t,
// "value": v}}, "secrets": [key, ...]}]}. The type ("i", "u", "b", "as" or "s") keeps a setting's
// variant type across a restart, so that queryAccount answers what addAccount was given. "secrets"
// names the settings that the account's manager declared secret; files written before it existed
// have none and are still read, and builds that do not know it pass it over. Each account is
// written on a line of its own.
namespace {
const int maxDepth = 64; // nesting in parts of the file that are passed over

// Reads the accounts file and checks its shape as it goes: anything that is not what this daemon
// writes (bad JSON, a wrong type, a handle missing or given twice) makes the whole file damaged,
// so that nothing in it is silently dropped. Strings are taken as UTF-8 and must be valid.
class Reader
{
public:
    Reader(const QByteArray &text)
        : m_begin(text.constData())
        , m_at(m_begin)
        , m_end(m_begin + text.size())
    {}

    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    qsizetype offset() const { return m_at - m_begin; }
    void seek(qsizetype offset) { m_at = m_begin + offset; }

    bool fail(const QString &why)
    {
        if (m_error.isEmpty())
            m_error = why + QStringLiteral(" (at byte %1)").arg(offset());
        m_at = m_end;
        return false;
    }

    void space()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }
    bool next(char c)
    {
        space();
        if (m_at < m_end && *m_at == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool expect(char c)
    {
        return next(c) || fail(QStringLiteral("'%1' expected").arg(QLatin1Char(c)));
    }
    bool atEnd()
    {
        space();
        return m_at == m_end;
    }
    char peek()
    {
        space();
        return m_at < m_end ? *m_at : '\0';
    }

    // Walks through the members of an object or the items of an array, calling `item` for each:
    // with the member's key for an object. False once anything failed.
    template <typename Item> bool members(Item item)
    {
        if (!expect('{'))
            return false;
        if (next('}'))
            return true;
        do {
            if (!string(m_key) || !expect(':'))
                return false;
            const std::string key = m_key;
            if (!item(key))
                return fail(QStringLiteral("bad value of \"%1\"").arg(QString::fromStdString(key)));
        } while (next(','));
        return expect('}');
    }
    template <typename Item> bool items(Item item)
    {
        if (!expect('['))
            return false;
        if (next(']'))
            return true;
        do {
            if (!item())
                return false;
        } while (next(','));
        return expect(']');
    }

    // A string's bytes, escapes resolved, into `out`.
    bool string(std::string &out)
    {
        out.clear();
        if (!next('"'))
            return fail(QStringLiteral("a string expected"));
        while (m_at < m_end) {
            const char *run = m_at;
            while (m_at < m_end && *m_at != '"' && *m_at != '\\' && uchar(*m_at) >= 0x20)
                ++m_at;
            out.append(run, size_t(m_at - run));
            if (m_at == m_end)
                break;
            const char c = *m_at++;
            if (c == '"')
                return true;
            if (c != '\\')
                return fail(QStringLiteral("a control character in a string"));
            if (m_at == m_end)
                break;
            switch (*m_at++) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                if (!unicodeEscape(out))
                    return false;
                break;
            default:
                return fail(QStringLiteral("a bad escape in a string"));
            }
        }
        return fail(QStringLiteral("a string not ended"));
    }
    bool text(QString *out)
    {
        if (!string(m_scratch))
            return false;
        return utf8(m_scratch, out);
    }
    bool utf8(const std::string &bytes, QString *out)
    {
        const bool ascii =
            std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) < 0x80; });
        if (ascii) {
            *out = QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
            return true;
        }
        m_decoder.resetState();
        *out = m_decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
        return !m_decoder.hasError() || fail(QStringLiteral("a string that is not UTF-8"));
    }

    // A number that is a whole number, as JSON writes it (also "1e3" or "2.0").
    bool integer(qint64 *out)
    {
        space();
        const char *start = m_at;
        bool plain = true;
        while (m_at < m_end
               && (std::isdigit(uchar(*m_at)) || *m_at == '-' || *m_at == '+' || *m_at == '.'
                   || *m_at == 'e' || *m_at == 'E')) {
            plain = plain && (std::isdigit(uchar(*m_at)) || (*m_at == '-' && m_at == start));
            ++m_at;
        }
        if (start == m_at)
            return fail(QStringLiteral("a number expected"));
        if (plain) {
            const auto [end, code] = std::from_chars(start, m_at, *out);
            if (code == std::errc() && end == m_at)
                return true;
            return fail(QStringLiteral("a number out of range"));
        }
        double value = 0;
        const auto [end, code] = std::from_chars(start, m_at, value);
        if (code != std::errc() || end != m_at || value != std::floor(value)
            || std::fabs(value) > 9007199254740992.0)
            return fail(QStringLiteral("a whole number expected"));
        *out = qint64(value);
        return true;
    }
    bool integerIn(qint64 low, qint64 high, qint64 *out)
    {
        return integer(out)
               && ((*out >= low && *out <= high) || fail(QStringLiteral("a number out of range")));
    }
    bool boolean(bool *out)
    {
        space();
        if (word("true"))
            *out = true;
        else if (word("false"))
            *out = false;
        else
            return fail(QStringLiteral("true or false expected"));
        return true;
    }

    // Any value, passed over.
    bool skip(int depth = 0)
    {
        if (depth > maxDepth)
            return fail(QStringLiteral("nested too deeply"));
        switch (peek()) {
        case '{':
            return members([&](const std::string &) { return skip(depth + 1); });
        case '[':
            return items([&] { return skip(depth + 1); });
        case '"':
            return string(m_scratch);
        case 't':
        case 'f': {
            bool ignored = false;
            return boolean(&ignored);
        }
        case 'n':
            return word("null") || fail(QStringLiteral("a value expected"));
        default: {
            space();
            const char *start = m_at;
            double ignored = 0;
            const auto [end, code] = std::from_chars(start, m_end, ignored);
            if (code != std::errc() || end == start)
                return fail(QStringLiteral("a value expected"));
            m_at = end;
            return true;
        }
        }
    }

private:
    bool word(const char *literal)
    {
        const size_t size = std::strlen(literal);
        if (size_t(m_end - m_at) >= size && std::memcmp(m_at, literal, size) == 0) {
            m_at += size;
            return true;
        }
        return false;
    }
    int hex4()
    {
        if (m_end - m_at < 4)
            return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_at++;
            const int digit = std::isdigit(uchar(c))   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    }
    bool unicodeEscape(std::string &out)
    {
        uint code = uint(hex4());
        if (code > 0xffff)
            return fail(QStringLiteral("a bad \\u escape"));
        if (code >= 0xd800 && code < 0xdc00) {
            if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
                return fail(QStringLiteral("a lone surrogate"));
            m_at += 2;
            const uint low = uint(hex4());
            if (low < 0xdc00 || low > 0xdfff)
                return fail(QStringLiteral("a lone surrogate"));
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code < 0xe000) {
            return fail(QStringLiteral("a lone surrogate"));
        }
        const char32_t character = code;
        const QByteArray encoded = QString::fromUcs4(&character, 1).toUtf8();
        out.append(encoded.constData(), size_t(encoded.size()));
        return true;
    }

    const char *m_begin;
    const char *m_at;
    const char *m_end;
    QString m_error;
    std::string m_key;
    std::string m_scratch;
    QStringDecoder m_decoder{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
};

// One setting, {"type": t, "value": v}, the two in either order.
bool readSetting(Reader &reader, QVariant *value)
{
    QString type;
    qsizetype valueAt = -1;
    const bool read = reader.members([&](const std::string &key) {
        if (key == "type")
            return reader.text(&type);
        if (key == "value")
            valueAt = reader.offset();
        return reader.skip();
    });
    if (!read)
        return false;
    if (type.isEmpty() || valueAt < 0)
        return reader.fail(QStringLiteral("a setting without its type or value"));
    const qsizetype after = reader.offset();
    reader.seek(valueAt);
    bool ok = false;
    if (type == QLatin1String("i") || type == QLatin1String("u")) {
        const bool isInt = type == QLatin1String("i");
        qint64 number = 0;
        ok = reader.integerIn(
            isInt ? std::numeric_limits<int>::min() : 0,
            isInt ? std::numeric_limits<int>::max() : std::numeric_limits<uint>::max(), &number);
        *value = isInt ? QVariant(int(number)) : QVariant(uint(number));
    } else if (type == QLatin1String("b")) {
        bool flag = false;
        ok = reader.boolean(&flag);
        *value = flag;
    } else if (type == QLatin1String("as")) {
        QStringList list;
        ok = reader.items([&] {
            QString item;
            return reader.text(&item) && (list.append(item), true);
        });
        *value = list;
    } else {
        // "s", and any other type as its text.
        QString text;
        ok = reader.text(&text);
        *value = text;
    }
    reader.seek(after);
    return ok || reader.fail(QStringLiteral("a value not of its type %1").arg(type));
}

void appendString(QByteArray &out, const QString &text)
{
    out += '"';
    const QByteArray bytes = text.toUtf8();
    for (const char c : bytes) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (uchar(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", uchar(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendValue(QByteArray &out, const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
        out += "{\"type\":\"i\",\"value\":" + QByteArray::number(value.toInt()) + '}';
        break;
    case QMetaType::UInt:
        out += "{\"type\":\"u\",\"value\":" + QByteArray::number(value.toUInt()) + '}';
        break;
    case QMetaType::Bool:
        out +=
            value.toBool() ? "{\"type\":\"b\",\"value\":true}" : "{\"type\":\"b\",\"value\":false}";
        break;
    case QMetaType::QStringList: {
        out += "{\"type\":\"as\",\"value\":[";
        const QStringList list = value.toStringList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0)
                out += ',';
            appendString(out, list.at(i));
        }
        out += "]}";
        break;
    }
    default:
        out += "{\"type\":\"s\",\"value\":";
        appendString(out, value.toString());
        out += '}';
        break;
    }
}

} // namespace

namespace FileAccountFormat {

QByteArray encoded(uint handle, const QVariantMap &settings,
                   const std::optional<QStringList> &secrets)
{
    QByteArray out = "{\"handle\":" + QByteArray::number(handle) + ",\"settings\":{";
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        if (it != settings.cbegin())
            out += ',';
        appendString(out, it.key());
        out += ':';
        appendValue(out, it.value());
    }
    out += '}';
    if (secrets) {
        out += ",\"secrets\":[";
        for (qsizetype i = 0; i < secrets->size(); ++i) {
            if (i > 0)
                out += ',';
            appendString(out, secrets->at(i));
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::optional<Content> read(const QByteArray &text, QString *error)
{
    Reader reader(text);
    Content content;
    QSet<uint> seen;
    bool listed = false;
    auto account = [&] {
        const qsizetype begin = reader.offset();
        qint64 handle = 0;
        bool settingsRead = false;
        Account entry;
        const bool read = reader.members([&](const std::string &key) {
            if (key == "handle")
                return reader.integerIn(1, std::numeric_limits<uint>::max(), &handle);
            if (key == "settings") {
                settingsRead = true;
                return reader.members([&](const std::string &name) {
                    QString settingKey;
                    QVariant value;
                    return reader.utf8(name, &settingKey) && readSetting(reader, &value)
                           && (entry.settings.insert(settingKey, value), true);
                });
            }
            if (key == "secrets") {
                QStringList secrets;
                const bool ok = reader.items([&] {
                    QString item;
                    return reader.text(&item) && (secrets.append(item), true);
                });
                entry.secrets = secrets;
                return ok;
            }
            return reader.skip();
        });
        if (!read)
            return false;
        if (handle == 0 || !settingsRead)
            return reader.fail(QStringLiteral("an account without its handle or settings"));
        if (seen.contains(uint(handle)))
            return reader.fail(QStringLiteral("handle %1 given twice").arg(handle));
        seen.insert(uint(handle));
        entry.handle = uint(handle);
        reader.space();
        entry.json = text.mid(begin, reader.offset() - begin).trimmed();
        content.accounts.append(entry);
        return true;
    };
    qint64 nextHandle = 0;
    reader.members([&](const std::string &key) {
        if (key == "nextHandle")
            return reader.integerIn(0, std::numeric_limits<uint>::max(), &nextHandle);
        if (key == "accounts") {
            listed = true;
            return reader.peek() == '[' ? reader.items(account)
                                        : reader.fail(QStringLiteral("\"accounts\" is not a list"));
        }
        return reader.skip();
    });
    if (!reader.failed() && !reader.atEnd())
        reader.fail(QStringLiteral("more after the end"));
    if (!reader.failed() && !listed)
        reader.fail(QStringLiteral("no \"accounts\" list"));
    if (reader.failed()) {
        *error = reader.error();
        return std::nullopt;
    }
    content.nextHandle = uint(nextHandle);
    return content;
}

Writer::Writer(uint nextHandle, qsizetype sizeHint)
{
    m_content.reserve(sizeHint + 64);
    m_content +=
        "{\n    \"nextHandle\": " + QByteArray::number(nextHandle) + ",\n    \"accounts\": [";
}

void Writer::add(const QByteArray &account)
{
    m_content += m_empty ? "\n        " : ",\n        ";
    m_content += account;
    m_empty = false;
}

QByteArray Writer::finish()
{
    m_content += m_empty ? "]\n}\n" : "\n    ]\n}\n";
    return std::move(m_content);
}

} // namespace FileAccountFormat
