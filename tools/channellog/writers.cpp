// SPDX-License-Identifier: LGPL-2.1-or-later
#include "writers.h"

#include "terminaltext.h"

#include <QMap>
#include <QSet>

#include <cstdio>
#include <ctime>

uint duration(const Halvoro::LogEntry &entry)
{
    return entry.endTime > entry.startTime ? entry.endTime - entry.startTime : 0;
}

namespace {

// "2026-12-23T14:05:33Z", from the proleptic Gregorian calendar's days since 1970-01-01.
void appendUtcIso(QByteArray *out, uint seconds)
{
    const qint64 days = seconds / 86400;
    const uint rest = seconds % 86400;
    const qint64 z = days + 719468;
    const qint64 era = z / 146097;
    const qint64 dayOfEra = z - era * 146097;
    const qint64 yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // A uint's seconds end before the year 2107: always four digits.
    char text[20] = {char('0' + year / 1000),
                     char('0' + year / 100 % 10),
                     char('0' + year / 10 % 10),
                     char('0' + year % 10),
                     '-',
                     0,
                     0,
                     '-',
                     0,
                     0,
                     'T',
                     0,
                     0,
                     ':',
                     0,
                     0,
                     ':',
                     0,
                     0,
                     'Z'};
    const auto twoDigits = [&text](int at, uint value) {
        text[at] = char('0' + value / 10);
        text[at + 1] = char('0' + value % 10);
    };
    twoDigits(5, uint(month));
    twoDigits(8, uint(day));
    twoDigits(11, rest / 3600);
    twoDigits(14, rest / 60 % 60);
    twoDigits(17, rest % 60);
    out->append(text, sizeof text);
}

// "2026-12-23 15:05:33" in the local time zone.
QByteArray localTime(uint seconds)
{
    const std::time_t time = std::time_t(seconds);
    std::tm parts = {};
    char text[32];
    if (!localtime_r(&time, &parts)
        || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts))
        return QByteArray::number(seconds);
    return QByteArray(text);
}

QByteArray hms(quint64 seconds)
{
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                                     static_cast<unsigned long long>(seconds / 3600),
                                     uint(seconds / 60 % 60), uint(seconds % 60));
    return QByteArray(text, length);
}

void appendPadded(QByteArray *out, const QByteArray &text, int width, bool right)
{
    const int fill = qMax(0, width - int(text.size()));
    if (right)
        out->append(fill, ' ');
    out->append(text);
    if (!right)
        out->append(fill, ' ');
}

QByteArray contactsText(const QStringList &contacts)
{
    QByteArray text;
    for (const QString &contact : contacts) {
        if (!text.isEmpty())
            text += ", ";
        text += contact.isEmpty() ? QByteArray("(none)") : printable(contact);
    }
    return text.isEmpty() ? QByteArray("(none)") : text;
}

void appendJsonString(QByteArray *out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    out->append('"');
    const char *from = utf8.constBegin();
    const char *const end = utf8.constEnd();
    for (const char *at = from; at < end;) {
        const uchar c = uchar(*at);
        const qsizetype acting = terminalActingLength(at, end);
        if (acting == 0 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        out->append(from, at - from);
        switch (c) {
        case '"':
            out->append("\\\"");
            break;
        case '\\':
            out->append("\\\\");
            break;
        case '\n':
            out->append("\\n");
            break;
        case '\r':
            out->append("\\r");
            break;
        case '\t':
            out->append("\\t");
            break;
        default: {
            const char32_t code = terminalActingCode(at, acting);
            const char escaped[] = {'\\',
                                    'u',
                                    hexDigits[code >> 12 & 0xf],
                                    hexDigits[code >> 8 & 0xf],
                                    hexDigits[code >> 4 & 0xf],
                                    hexDigits[code & 0xf]};
            out->append(escaped, sizeof escaped);
        }
        }
        at += qMax<qsizetype>(acting, 1);
        from = at;
    }
    out->append(from, end - from);
    out->append('"');
}

void appendJsonTime(QByteArray *out, const char *name, uint seconds)
{
    out->append(",\"").append(name).append("\":");
    if (seconds == 0) {
        out->append("null,\"").append(name).append("_iso\":null");
        return;
    }
    out->append(QByteArray::number(seconds)).append(",\"").append(name).append("_iso\":\"");
    appendUtcIso(out, seconds);
    out->append('"');
}

// One CSV field after RFC 4180: quoted when it holds a comma, a quote or a line break.
void appendCsvField(QByteArray *out, const QByteArray &field)
{
    if (!field.contains(',') && !field.contains('"') && !field.contains('\n')
        && !field.contains('\r')) {
        out->append(field);
        return;
    }
    out->append('"');
    for (const char c : field) {
        if (c == '"')
            out->append('"');
        out->append(c);
    }
    out->append('"');
}

// A name in a CSV field: a %, a control or a direction-formatting character (and, with `comma`, a
// comma) is written as % and two hex digits for each of its UTF-8 bytes, as in the log file, so
// that the field reads back exactly and never acts on a terminal.
void appendCsvText(QByteArray *out, const QString &text, bool comma)
{
    const QByteArray utf8 = text.toUtf8();
    const char *from = utf8.constBegin();
    const char *const end = utf8.constEnd();
    for (const char *at = from; at < end;) {
        qsizetype escaped = terminalActingLength(at, end);
        if (escaped == 0 && (*at == '%' || (comma && *at == ',')))
            escaped = 1;
        if (escaped == 0) {
            ++at;
            continue;
        }
        out->append(from, at - from);
        for (const char *const stop = at + escaped; at < stop; ++at) {
            const char percent[] = {'%', upperHexDigits[uchar(*at) >> 4],
                                    upperHexDigits[uchar(*at) & 0xf]};
            out->append(percent, sizeof percent);
        }
        from = at;
    }
    out->append(from, end - from);
}

QByteArray csvText(const QString &text)
{
    QByteArray field;
    appendCsvText(&field, text, false);
    return field;
}

// The contacts share one field, separated by commas; a comma inside a name is escaped too, so that
// the list splits back unambiguously.
QByteArray csvContacts(const QStringList &contacts)
{
    QByteArray field;
    for (qsizetype i = 0; i < contacts.size(); ++i) {
        if (i > 0)
            field.append(',');
        appendCsvText(&field, contacts.at(i), true);
    }
    return field;
}

void appendCsvTime(QByteArray *out, uint seconds)
{
    out->append(',');
    if (seconds != 0)
        out->append(QByteArray::number(seconds));
    out->append(',');
    if (seconds != 0)
        appendUtcIso(out, seconds);
}

const char *direction(const Halvoro::LogEntry &entry)
{
    return entry.incoming ? "incoming" : "outgoing";
}

class TableWriter : public EntryWriter
{
public:
    TableWriter(QByteArray *out, uint lastPosition)
        : m_out(out)
        , m_positionWidth(qMax(3, int(QByteArray::number(lastPosition).size())))
    {}

    void begin() override
    {
        appendPadded(m_out, "POS", m_positionWidth, true);
        m_out->append("  START                DURATION  DIR     PROTOCOL    CONTACTS\n");
    }

    void entry(uint position, const Halvoro::LogEntry &entry) override
    {
        appendPadded(m_out, QByteArray::number(position), m_positionWidth, true);
        m_out->append("  ");
        appendPadded(m_out, localTime(entry.startTime), 19, false);
        m_out->append("  ");
        appendPadded(m_out, hms(duration(entry)), 8, true);
        m_out->append("  ");
        appendPadded(m_out, isMissed(entry) ? "missed" : entry.incoming ? "in" : "out", 6, false);
        m_out->append("  ");
        // Telepathy's protocol names fit in 10; a longer one pushes this row's contacts along.
        appendPadded(m_out, printable(entry.protocol), 10, false);
        m_out->append("  ").append(contactsText(entry.contacts)).append('\n');
    }

private:
    QByteArray *m_out;
    int m_positionWidth;
};

class JsonWriter : public EntryWriter
{
public:
    explicit JsonWriter(QByteArray *out)
        : m_out(out)
    {}

    void entry(uint position, const Halvoro::LogEntry &entry) override
    {
        m_out->append("{\"position\":").append(QByteArray::number(position));
        appendJsonTime(m_out, "start", entry.startTime);
        appendJsonTime(m_out, "connect", entry.connectTime);
        appendJsonTime(m_out, "end", entry.endTime);
        m_out->append(",\"duration\":").append(QByteArray::number(duration(entry)));
        m_out->append(",\"protocol\":");
        appendJsonString(m_out, entry.protocol);
        m_out->append(",\"direction\":\"").append(direction(entry)).append("\",\"missed\":");
        m_out->append(isMissed(entry) ? "true" : "false").append(",\"contacts\":[");
        for (qsizetype i = 0; i < entry.contacts.size(); ++i) {
            if (i > 0)
                m_out->append(',');
            appendJsonString(m_out, entry.contacts.at(i));
        }
        m_out->append("]}\n");
    }

private:
    QByteArray *m_out;
};

class CsvWriter : public EntryWriter
{
public:
    explicit CsvWriter(QByteArray *out)
        : m_out(out)
    {}

    void begin() override
    {
        m_out->append("position,start,start_iso,connect,connect_iso,end,end_iso,duration,"
                      "protocol,direction,missed,contacts\r\n");
    }

    void entry(uint position, const Halvoro::LogEntry &entry) override
    {
        m_out->append(QByteArray::number(position));
        appendCsvTime(m_out, entry.startTime);
        appendCsvTime(m_out, entry.connectTime);
        appendCsvTime(m_out, entry.endTime);
        m_out->append(',').append(QByteArray::number(duration(entry))).append(',');
        appendCsvField(m_out, csvText(entry.protocol));
        m_out->append(',').append(direction(entry)).append(',');
        m_out->append(isMissed(entry) ? "true" : "false").append(',');
        appendCsvField(m_out, csvContacts(entry.contacts));
        m_out->append("\r\n");
    }

private:
    QByteArray *m_out;
};

struct Totals
{
    quint64 chats = 0;
    quint64 calls = 0;
    quint64 total = 0;
    uint longest = 0;
    uint last = 0;
};

class StatsWriter : public EntryWriter
{
public:
    StatsWriter(const Options &options, QByteArray *out)
        : m_out(out)
        , m_format(options.format)
        , m_by(options.by)
        , m_callProtocols(options.callProtocols)
    {}

    void entry(uint, const Halvoro::LogEntry &entry) override
    {
        const bool call = m_callProtocols.contains(entry.protocol);
        const uint seconds = duration(entry);
        const auto count = [&](const QString &key) {
            Totals &totals = m_totals[key];
            ++(call ? totals.calls : totals.chats);
            totals.total += seconds;
            totals.longest = qMax(totals.longest, seconds);
            totals.last = qMax(totals.last, entry.startTime);
        };
        if (m_by == GroupBy::Protocol) {
            count(entry.protocol);
            return;
        }
        // A contact named twice in one entry still counts once for it.
        QSet<QString> seen;
        for (const QString &contact : entry.contacts) {
            if (!seen.contains(contact)) {
                seen.insert(contact);
                count(contact);
            }
        }
    }

    void end() override
    {
        const char *key = m_by == GroupBy::Protocol ? "protocol" : "contact";
        switch (m_format) {
        case Format::Table:
            writeTable(key);
            break;
        case Format::Json:
            for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it) {
                m_out->append("{\"").append(key).append("\":");
                appendJsonString(m_out, it.key());
                const Totals &t = it.value();
                m_out->append(",\"chats\":").append(QByteArray::number(t.chats));
                m_out->append(",\"calls\":").append(QByteArray::number(t.calls));
                m_out->append(",\"total\":").append(QByteArray::number(t.total));
                m_out->append(",\"longest\":").append(QByteArray::number(t.longest));
                appendJsonTime(m_out, "last", t.last);
                m_out->append("}\n");
            }
            break;
        case Format::Csv:
            m_out->append(key).append(",chats,calls,total,longest,last,last_iso\r\n");
            for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it) {
                const Totals &t = it.value();
                appendCsvField(m_out, csvText(it.key()));
                m_out->append(',').append(QByteArray::number(t.chats));
                m_out->append(',').append(QByteArray::number(t.calls));
                m_out->append(',').append(QByteArray::number(t.total));
                m_out->append(',').append(QByteArray::number(t.longest));
                appendCsvTime(m_out, t.last);
                m_out->append("\r\n");
            }
            break;
        }
    }

private:
    void writeTable(const char *key)
    {
        const QByteArray heading = QByteArray(key).toUpper();
        int width = int(heading.size());
        for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it)
            width = qMax(width, int(shownKey(it.key()).size()));
        appendPadded(m_out, heading, width, false);
        m_out->append("  CHATS  CALLS      TOTAL   LONGEST  LAST\n");
        for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it) {
            const Totals &t = it.value();
            appendPadded(m_out, shownKey(it.key()), width, false);
            m_out->append("  ");
            appendPadded(m_out, QByteArray::number(t.chats), 5, true);
            m_out->append("  ");
            appendPadded(m_out, QByteArray::number(t.calls), 5, true);
            m_out->append("  ");
            appendPadded(m_out, hms(t.total), 9, true);
            m_out->append("  ");
            appendPadded(m_out, hms(t.longest), 8, true);
            m_out->append("  ").append(localTime(t.last)).append('\n');
        }
    }

    static QByteArray shownKey(const QString &key)
    {
        return key.isEmpty() ? QByteArray("(none)") : printable(key);
    }

    QByteArray *m_out;
    Format m_format;
    GroupBy m_by;
    QStringList m_callProtocols;
    QMap<QString, Totals> m_totals; // sorted by contact or protocol
};

} // namespace

std::unique_ptr<EntryWriter> makeWriter(const Options &options, QByteArray *out, uint lastPosition)
{
    if (options.stats)
        return std::make_unique<StatsWriter>(options, out);
    switch (options.format) {
    case Format::Json:
        return std::make_unique<JsonWriter>(out);
    case Format::Csv:
        return std::make_unique<CsvWriter>(out);
    case Format::Table:
        break;
    }
    return std::make_unique<TableWriter>(out, lastPosition);
}
