// SPDX-License-Identifier: LGPL-2.1-or-later
#include "writers.h"

#include "terminaltext.h"

#include <QMap>
#include <QSet>

#include <ctime>

// Writes log entries as bytes at the end of an array that the caller owns, as table rows, JSON
// Lines or CSV records, or as totals. makeWriter picks the writer from the Options; begin() writes
// what precedes the entries, entry() takes them one by one, and end() closes the output. The row
// writers append in entry(), while the totals are only gathered there and written in end(). Each
// step appends through a TextOut of its own, and the array has its right size only once that is
// gone, so two must not be live on it together.
uint duration(const Halvoro::LogEntry &entry)
{
    // An end that is 0 or before the start gives 0. The subtraction is unsigned and would wrap: a
    // start of 10 and an end of 0 would make 4294967286 seconds.
    return entry.endTime > entry.startTime ? entry.endTime - entry.startTime : 0;
}

namespace {

// "2026-12-23 15:05:33" in the local time zone. Entries come in order of time, so the local time
// of one minute is kept and the seconds within it are counted on, where the zone's offset is the
// same whole minutes at both ends of that minute.
class LocalTime
{
public:
    // Splits the time into its minute and the seconds within it: 125 is minute 120 and second 5,
    // so the kept text gets "05" as its last two characters. Only those two change between entries
    // of the same minute.
    void write(TextOut &out, uint seconds)
    {
        const uint minute = seconds - seconds % 60;
        // m_valid is tested too, since m_minute starts at 0, which is also a real minute. A minute
        // that could not be filled is tried again on the next call.
        if (minute != m_minute || !m_valid) {
            m_minute = minute;
            m_valid = fill(minute);
        }
        if (!m_valid) {
            writeSlowly(out, seconds);
            return;
        }
        const uint second = seconds - minute;
        // Offsets 17 and 18 are the seconds in "YYYY-MM-DD HH:MM:SS". Both digits are set each
        // time, because the text still holds those of the previous entry.
        m_text[17] = char('0' + second / 10);
        m_text[18] = char('0' + second % 10);
        out.add(m_text, sizeof m_text);
    }

private:
    static bool parts(uint seconds, std::tm *tm)
    {
        const std::time_t time = std::time_t(seconds);
        return localtime_r(&time, tm) != nullptr;
    }
    // Prepares the text of one minute, or returns false when counting seconds on from its start
    // could give a wrong time. m_text is changed only on success.
    bool fill(uint minute)
    {
        std::tm first = {};
        std::tm last = {};
        char text[32];
        // The first test keeps minute + 59 from wrapping past 32 bits, and must come before the
        // additions. The others demand a local minute that starts at second 0, one offset at both
        // ends, and a text of exactly 19 characters, since write() relies on fixed positions.
        if (minute > 0xffffffffu - 59 || !parts(minute, &first) || !parts(minute + 59, &last)
            || first.tm_sec != 0 || last.tm_gmtoff != first.tm_gmtoff
            || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &first) != sizeof m_text)
            return false;
        std::memcpy(m_text, text, sizeof m_text);
        return true;
    }
    // Converts this one time from scratch, for a minute that cannot be kept.
    static void writeSlowly(TextOut &out, uint seconds)
    {
        std::tm tm = {};
        char text[32];
        // A failed conversion and a text that does not fit both end as length 0, and the plain
        // number of seconds is written instead, so the column is not left empty.
        const size_t length =
            parts(seconds, &tm) ? std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) : 0;
        if (length == 0)
            out.number(seconds);
        else
            out.add(text, qsizetype(length));
    }

    // Holds the 19 characters without a closing NUL, so it is written by its size and not as a C
    // string.
    char m_text[19] = {};
    uint m_minute = 0;
    bool m_valid = false;
};

// A text left-aligned in `width` columns (counted in bytes).
template <typename Write> void leftAligned(TextOut &out, int width, Write write)
{
    // The width is measured from what was written and not from the source text, because escaping
    // can make it longer.
    const qsizetype before = out.written();
    write();
    out.spaces(width - (out.written() - before));
}

// An empty list and an empty name both show as "(none)", so a list of an empty name and "bob"
// reads "(none), bob".
void contactsText(TextOut &out, const QStringList &contacts)
{
    bool any = false;
    for (const QString &contact : contacts) {
        if (any)
            out.add(", ");
        any = true;
        if (contact.isEmpty())
            out.add("(none)");
        else
            out.printable(contact);
    }
    if (!any)
        out.add("(none)");
}

// `name` is the member's name after its comma and opening quote: ",\"start".
template <qsizetype N> void jsonTime(TextOut &out, const char (&name)[N], uint seconds)
{
    // N counts the literal's closing NUL, which must not reach the output. The name has no closing
    // quote, so the same bytes start both members: ",\"start" leads to "start" and to "start_iso".
    const qsizetype length = N - 1;
    out.add(name, length);
    // 0 stands for no time. Both members are still written, as null, so every record has the same
    // keys.
    if (seconds == 0) {
        out.add("\":null");
        out.add(name, length);
        out.add("_iso\":null");
        return;
    }
    out.add("\":");
    out.number(seconds);
    out.add(name, length);
    out.add("_iso\":\"");
    out.utcIso(seconds);
    out.add('"');
}

// One CSV field after RFC 4180, quoted when it holds a comma or a quote (line breaks are escaped
// by csvText). `fields` are written separated by commas, each a name escaped as csvText does.
void csvField(TextOut &out, const QStringList &names, bool commaInNames)
{
    // Several names are joined by commas within one field, which therefore needs quotes. This is
    // settled before anything is written, since the opening quote comes first and csvText must
    // know whether to double the quotes inside.
    bool quoted = names.size() > 1;
    for (const QString &name : names) {
        // With `commaInNames`, a comma inside a name is written as an escape, so the commas left
        // in the field only separate names. Without it, the comma stays as it is and the field is
        // quoted.
        if (name.contains(QLatin1Char('"')) || (!commaInNames && name.contains(QLatin1Char(','))))
            quoted = true;
    }
    if (quoted)
        out.add('"');
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0)
            out.add(',');
        out.csvText(names.at(i), commaInNames, quoted);
    }
    if (quoted)
        out.add('"');
}

// For a field with a single name: "a,b" keeps its comma and is put between quotes.
void csvField(TextOut &out, const QString &name)
{
    csvField(out, QStringList{name}, false);
}

// Writes two columns, each with its comma in front, so the caller adds none before them. A time of
// 0 leaves both empty but keeps the commas, and the later columns stay in place.
void csvTime(TextOut &out, uint seconds)
{
    out.add(',');
    if (seconds != 0)
        out.number(seconds);
    out.add(',');
    if (seconds != 0)
        out.utcIso(seconds);
}

// Both words have eight letters, and CsvWriter::entry() passes that length with them; a word of
// another length needs a change there too.
const char *direction(const Halvoro::LogEntry &entry)
{
    return entry.incoming ? "incoming" : "outgoing";
}

// Counts from 1, so that 0 has one digit; 1234 is divided three times and gives 4.
int digits(quint64 value)
{
    int count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// One row per entry under a heading. The position column is as wide as the last position needs,
// but at least 3 for the heading "POS": a last position of 12345 makes it 5 wide.
class TableWriter : public EntryWriter
{
public:
    TableWriter(const Options &options, QByteArray *out, uint lastPosition)
        : m_out(out)
        , m_callProtocols(options.callProtocols)
        , m_positionWidth(qMax(3, digits(lastPosition)))
    {}

    void begin() override
    {
        TextOut out(m_out);
        // The width is at least 3, so this count is never negative.
        out.spaces(m_positionWidth - 3);
        out.add("POS  START                DURATION  DIR     PROTOCOL    CONTACTS\n");
    }

    void entry(uint position, const Halvoro::LogEntry &entry) override
    {
        TextOut out(m_out);
        out.number(position, m_positionWidth);
        out.add("  ");
        m_localTime.write(out, entry.startTime);
        out.add("  ");
        out.hms(duration(entry), 8);
        // The three texts have the same length, which keeps the columns after them aligned. A
        // missed call is incoming too, so it must be tested first.
        out.add(isMissed(entry, m_callProtocols) ? "  missed  "
                : entry.incoming                 ? "  in      "
                                                 : "  out     ");
        // Telepathy's protocol names fit in 10; a longer one pushes this row's contacts along.
        leftAligned(out, 10, [&] { out.printable(entry.protocol); });
        out.add("  ");
        contactsText(out, entry.contacts);
        out.add('\n');
    }

private:
    QByteArray *m_out;
    QStringList m_callProtocols;
    int m_positionWidth;
    // Kept from row to row, so that entries of the same minute share one conversion.
    LocalTime m_localTime;
};

// One complete object per line, with nothing before or after the list, so each line can be read on
// its own as soon as it is written.
class JsonWriter : public EntryWriter
{
public:
    JsonWriter(const Options &options, QByteArray *out)
        : m_out(out)
        , m_callProtocols(options.callProtocols)
    {}

    void entry(uint position, const Halvoro::LogEntry &entry) override
    {
        TextOut out(m_out);
        out.add("{\"position\":");
        out.number(position);
        jsonTime(out, ",\"start", entry.startTime);
        jsonTime(out, ",\"connect", entry.connectTime);
        jsonTime(out, ",\"end", entry.endTime);
        out.add(",\"duration\":");
        out.number(duration(entry));
        out.add(",\"protocol\":");
        out.jsonString(entry.protocol);
        out.add(entry.incoming ? ",\"direction\":\"incoming\",\"missed\":"
                               : ",\"direction\":\"outgoing\",\"missed\":");
        // The literals carry the end of one member and the start of the next, so moving one of
        // these calls breaks the JSON as well as the order of the keys.
        out.add(isMissed(entry, m_callProtocols) ? "true,\"contacts\":[" : "false,\"contacts\":[");
        for (qsizetype i = 0; i < entry.contacts.size(); ++i) {
            if (i > 0)
                out.add(',');
            out.jsonString(entry.contacts.at(i));
        }
        out.add("]}\n");
    }

private:
    QByteArray *m_out;
    QStringList m_callProtocols;
};

class CsvWriter : public EntryWriter
{
public:
    CsvWriter(const Options &options, QByteArray *out)
        : m_out(out)
        , m_callProtocols(options.callProtocols)
    {}

    void begin() override
    {
        // The twelve names must stay in the order in which entry() writes its columns. Like the
        // rows, the heading ends in CR LF, as RFC 4180 has it.
        m_out->append("position,start,start_iso,connect,connect_iso,end,end_iso,duration,"
                      "protocol,direction,missed,contacts\r\n");
    }

    void entry(uint position, const Halvoro::LogEntry &entry) override
    {
        TextOut out(m_out);
        out.number(position);
        csvTime(out, entry.startTime);
        csvTime(out, entry.connectTime);
        csvTime(out, entry.endTime);
        out.add(',');
        out.number(duration(entry));
        out.add(',');
        csvField(out, entry.protocol);
        out.add(',');
        out.add(direction(entry), 8);
        out.add(isMissed(entry, m_callProtocols) ? ",true," : ",false,");
        // All contacts share the last column, so their number does not change the number of
        // columns; an entry without contacts leaves it empty.
        csvField(out, entry.contacts, true);
        out.add("\r\n");
    }

private:
    QByteArray *m_out;
    QStringList m_callProtocols;
};

// What one contact or protocol adds up to. Durations are summed in 64 bits because many 32-bit
// values can exceed 32 bits; `longest` and `last` are each taken from a single entry and fit.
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
            // The first entry of a key creates its totals, all at zero.
            Totals &totals = m_totals[key];
            ++(call ? totals.calls : totals.chats);
            totals.total += seconds;
            totals.longest = qMax(totals.longest, seconds);
            // The maximum makes the result independent of the order of the entries. It is the
            // latest start, not the latest end.
            totals.last = qMax(totals.last, entry.startTime);
        };
        // By protocol, an entry counts once. By contact, it counts in full for each of its
        // contacts, so the rows can add up to more than the number of entries, and an entry
        // without contacts adds to none.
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
        // The same word names the JSON member and the CSV column and, in capitals, heads the
        // table.
        const char *key = m_by == GroupBy::Protocol ? "protocol" : "contact";
        switch (m_format) {
        case Format::Table:
            writeTable(key);
            break;
        case Format::Json:
            for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it) {
                TextOut out(m_out);
                const Totals &t = it.value();
                out.add("{\"");
                // `key` is a pointer and not an array, so its length has to be given.
                out.add(key, qsizetype(std::strlen(key)));
                out.add("\":");
                out.jsonString(it.key());
                out.add(",\"chats\":");
                out.number(t.chats);
                out.add(",\"calls\":");
                out.number(t.calls);
                out.add(",\"total\":");
                out.number(t.total);
                out.add(",\"longest\":");
                out.number(t.longest);
                jsonTime(out, ",\"last", t.last);
                out.add("}\n");
            }
            break;
        case Format::Csv:
            m_out->append(key).append(",chats,calls,total,longest,last,last_iso\r\n");
            for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it) {
                TextOut out(m_out);
                const Totals &t = it.value();
                csvField(out, it.key());
                // `longest` is widened because the values of the list must share one type.
                for (const quint64 value : {t.chats, t.calls, t.total, quint64(t.longest)}) {
                    out.add(',');
                    out.number(value);
                }
                csvTime(out, t.last);
                out.add("\r\n");
            }
            break;
        }
    }

private:
    // Goes through the totals twice: first for the widest key, then for the rows. The width is
    // taken from the text as shown, since an escaped key is longer than the key itself.
    void writeTable(const char *key)
    {
        const QByteArray heading = QByteArray(key).toUpper();
        int width = int(heading.size());
        for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it)
            width = qMax(width, int(shownKey(it.key()).size()));
        TextOut out(m_out);
        leftAligned(out, width, [&] { out.add(heading); });
        out.add("  CHATS  CALLS      TOTAL   LONGEST  LAST\n");
        // Rows are sorted by key and not by time, so the kept minute may change with every row;
        // write() compares it each time, so the result is the same.
        LocalTime localTime;
        for (auto it = m_totals.cbegin(); it != m_totals.cend(); ++it) {
            const Totals &t = it.value();
            leftAligned(out, width, [&] { out.add(shownKey(it.key())); });
            out.add("  ");
            out.number(t.chats, 5);
            out.add("  ");
            out.number(t.calls, 5);
            out.add("  ");
            out.hms(t.total, 9);
            out.add("  ");
            out.hms(t.longest, 8);
            out.add("  ");
            localTime.write(out, t.last);
            out.add('\n');
        }
    }

    // An empty key shows as "(none)" in the table only; JSON and CSV write the key itself, which
    // there is an empty string or an empty field.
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
    // Tested before the format, because StatsWriter handles all three formats itself.
    if (options.stats)
        return std::make_unique<StatsWriter>(options, out);
    switch (options.format) {
    case Format::Json:
        return std::make_unique<JsonWriter>(options, out);
    case Format::Csv:
        return std::make_unique<CsvWriter>(options, out);
    case Format::Table:
        // The table is written after the switch, so that every path through the function returns a
        // writer.
        break;
    }
    return std::make_unique<TableWriter>(options, out, lastPosition);
}
