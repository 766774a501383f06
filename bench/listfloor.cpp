// SPDX-License-Identifier: LGPL-2.1-or-later
// The floor for channellog's listing: a plain program that reads a log file itself and writes the
// same bytes as `channellog --format json|csv|table` with no other option, to standard output.
// Only what a generated log needs is read: words end at ASCII white space and names are taken as
// UTF-8; no bus, no Qt.
//   bench_listfloor json|csv|table <log file>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// One object serves a whole pass: entries() has parse() refill it for each word, so the reference
// a visitor gets holds its values only until that visitor returns.
struct Entry
{
    unsigned start, connect, end;
    bool incoming;
    std::string protocol;
    std::vector<std::string> contacts; // the first `count`, the rest kept for their room
    // This, and not contacts.size(), bounds each walk over the contacts. After an entry with three
    // contacts, one with a single contact leaves two stale strings behind it.
    size_t count = 0;
};

// Gathers the output so that many small adds end in few writes. Only add(string_view) checks the
// 64 KiB mark, so the other adders can push the text past it until the next such call. The
// destructor writes what is left.
class Out
{
public:
    ~Out() { flush(); }
    void add(std::string_view text)
    {
        m_text.append(text);
        if (m_text.size() >= 64 * 1024)
            flush();
    }
    void add(char c) { m_text.push_back(c); }
    void number(unsigned long long value)
    {
        // The digits are built from the back, lowest first. 24 characters hold the 20 digits of
        // the largest 64-bit value, and the do loop runs once for 0, which gives "0".
        char digits[24];
        char *p = digits + sizeof digits;
        do
            *--p = char('0' + value % 10);
        while (value /= 10);
        m_text.append(p, size_t(digits + sizeof digits - p));
    }
    // `value` in at least two digits
    void two(unsigned value)
    {
        if (value < 10)
            m_text.push_back('0');
        number(value);
    }
    void padded(std::string_view text, size_t width, bool right)
    {
        // The width counts bytes, not characters, so a name with multi-byte UTF-8 gets less fill.
        // Text longer than the width is written whole.
        const size_t fill = text.size() < width ? width - text.size() : 0;
        if (right)
            m_text.append(fill, ' ');
        m_text.append(text);
        if (!right)
            m_text.append(fill, ' ');
    }
    void flush()
    {
        // A write may take only part of the text, so each round goes on from the bytes already
        // done.
        for (size_t done = 0; done < m_text.size();) {
            const ssize_t count = ::write(1, m_text.data() + done, m_text.size() - done);
            if (count <= 0)
                break;
            done += size_t(count);
        }
        m_text.clear();
    }

private:
    std::string m_text;
};

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void unescape(std::string_view field, std::string *out)
{
    std::string &name = *out;
    name.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        int high, low;
        // The bounds test comes first so that both digits exist before hex() looks at them. "%2C"
        // becomes 2 * 16 + 12 = 44, a comma, while an incomplete "%2" or a "%zz" stays as it
        // stands. Decoded bytes are not looked at again: "%252C" gives "%2C".
        if (field[i] == '%' && i + 2 < field.size() && (high = hex(field[i + 1])) >= 0
            && (low = hex(field[i + 2])) >= 0) {
            name.push_back(char(high * 16 + low));
            i += 2;
        } else {
            name.push_back(field[i]);
        }
    }
}

bool number(std::string_view text, unsigned *value)
{
    // An empty piece is no number, and *value is left alone on every failure.
    if (text.empty())
        return false;
    unsigned long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
        // Testing after each digit keeps v far from overflowing its 64 bits, however long the word
        // is. 4294967295 passes and 4294967296 fails.
        if (v > 0xffffffffu)
            return false;
    }
    *value = unsigned(v);
    return true;
}

// 0 for a word to skip, -1 for a bad value that ends the reading
int parse(std::string_view word, Entry *entry)
{
    // All colons are counted but only the first five places are kept, so a word with six or more
    // is told apart and skipped. In "10:20:30:irc:1:bob,al" the places are 2, 5, 8, 12 and 14, and
    // piece(3) takes 12 - 9 = 3 characters from 9, "irc".
    size_t colons[5];
    int found = 0;
    for (size_t i = 0; i < word.size(); ++i)
        if (word[i] == ':' && found++ < 5)
            colons[found - 1] = i;
    if (found != 5)
        return 0;
    const auto piece = [&](int n) {
        const size_t from = n == 0 ? 0 : colons[n - 1] + 1;
        return word.substr(from, (n == 5 ? word.size() : colons[n]) - from);
    };
    const std::string_view incoming = piece(4);
    // A failure here can leave the entry half overwritten. That does no harm, as entries() stops
    // at -1 and does not visit it. The contacts are not checked, since an empty list is valid.
    if (!number(piece(0), &entry->start) || !number(piece(1), &entry->connect)
        || !number(piece(2), &entry->end) || piece(3).empty()
        || (incoming != "0" && incoming != "1"))
        return -1;
    unescape(piece(3), &entry->protocol);
    entry->incoming = incoming == "1";
    entry->count = 0;
    const std::string_view contacts = piece(5);
    // The condition only keeps an empty field from counting as one contact; otherwise the break
    // ends the loop. "a,,b" gives three contacts, the middle one empty, and "a," gives two.
    for (size_t from = 0; !contacts.empty();) {
        const size_t comma = contacts.find(',', from);
        if (entry->count == entry->contacts.size())
            entry->contacts.emplace_back();
        // The split comes before the unescaping, so an escaped comma stays inside its name. With
        // no comma left, the length is a huge number that substr cuts to the end of the field.
        unescape(contacts.substr(from, comma - from), &entry->contacts[entry->count++]);
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    return 1;
}

std::string read(const char *path)
{
    std::string text;
    // A file that cannot be opened yields the same empty text as an empty file.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[256 * 1024];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(count));
        ::close(fd);
    }
    return text;
}

// Calls `visit` with every entry of the text, in order, up to the first bad value.
template <typename Visit> void entries(const std::string &text, Visit visit)
{
    Entry entry;
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (size_t p = 0; p < text.size();) {
        if (space(text[p])) {
            ++p;
            continue;
        }
        size_t end = p;
        while (end < text.size() && !space(text[end]))
            ++end;
        const int result = parse(std::string_view(text).substr(p, end - p), &entry);
        // Entries before the bad value have already been visited, so they stay in the listing.
        if (result < 0)
            break;
        if (result > 0)
            visit(entry);
        p = end;
    }
}

unsigned duration(const Entry &e)
{
    // The test keeps the unsigned subtraction from wrapping: a start of 10 with an end of 5 gives
    // 0.
    return e.end > e.start ? e.end - e.start : 0;
}

bool missed(const Entry &e)
{
    // A connect time of 0 means the call never connected; an outgoing one does not count as
    // missed.
    return e.incoming && e.connect == 0;
}

// "2026-12-23T14:05:33Z"
void iso(Out *out, unsigned seconds)
{
    // Days are counted from 1 March of year 0, which puts the leap day at the end of a year, and
    // split into eras of 400 years, or 146097 days. For 951782400 seconds, z is 11016 + 719468 =
    // 730484, era is 4 and dayOfEra is 146096, the last day of its era.
    const long long z = seconds / 86400 + 719468;
    const long long era = z / 146097;
    const long long dayOfEra = z - era * 146097;
    // The divisions take out the leap days before dividing by 365. In the example, (146096 - 100 +
    // 4 - 1) / 365 = 399, and dayOfYear becomes 365.
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0, so 10 and 11 are January and February of the next calendar
    // year, hence the 1 added to the year. The example gives mp 11 and day 365 - 337 + 1 = 29:
    // 2000-02-29.
    const long long mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = unsigned(dayOfYear - (153 * mp + 2) / 5 + 1);
    const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    const unsigned year = unsigned(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    const unsigned rest = seconds % 86400;
    out->number(year);
    out->add('-');
    out->two(month);
    out->add('-');
    out->two(day);
    out->add('T');
    out->two(rest / 3600);
    out->add(':');
    out->two(rest / 60 % 60);
    out->add(':');
    out->two(rest % 60);
    out->add('Z');
}

void jsonString(Out *out, const std::string &text)
{
    out->add('"');
    for (const char c : text) {
        switch (c) {
        case '"':
            out->add("\\\"");
            break;
        case '\\':
            out->add("\\\\");
            break;
        case '\n':
            out->add("\\n");
            break;
        case '\r':
            out->add("\\r");
            break;
        case '\t':
            out->add("\\t");
            break;
        default:
            // char may be signed, so without the cast the bytes of a UTF-8 name could compare as
            // below 0x20 and be escaped. As it is they pass through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out->add("\\u00");
                out->add(digits[c >> 4]);
                out->add(digits[c & 0xf]);
            } else {
                out->add(c);
            }
        }
    }
    out->add('"');
}

void jsonTime(Out *out, const char *name, unsigned seconds)
{
    // The leading comma means that a field must already stand before this one. Both the number and
    // its _iso twin are written even for 0, as null, so each object has the same keys.
    out->add(",\"");
    out->add(name);
    if (seconds == 0) {
        out->add("\":null,\"");
        out->add(name);
        out->add("_iso\":null");
        return;
    }
    out->add("\":");
    out->number(seconds);
    out->add(",\"");
    out->add(name);
    out->add("_iso\":\"");
    iso(out, seconds);
    out->add('"');
}

void json(Out *out, unsigned position, const Entry &e)
{
    out->add("{\"position\":");
    out->number(position);
    jsonTime(out, "start", e.start);
    jsonTime(out, "connect", e.connect);
    jsonTime(out, "end", e.end);
    out->add(",\"duration\":");
    out->number(duration(e));
    out->add(",\"protocol\":");
    jsonString(out, e.protocol);
    out->add(e.incoming ? ",\"direction\":\"incoming\",\"missed\":"
                        : ",\"direction\":\"outgoing\",\"missed\":");
    out->add(missed(e) ? "true" : "false");
    out->add(",\"contacts\":[");
    for (size_t i = 0; i < e.count; ++i) {
        if (i > 0)
            out->add(',');
        jsonString(out, e.contacts[i]);
    }
    out->add("]}\n");
}

void csvField(Out *out, const std::string &field)
{
    // Quotes are added only where the field needs them, and inner ones are doubled: a"b becomes
    // "a""b".
    if (field.find_first_of(",\"\n\r") == std::string::npos) {
        out->add(field);
        return;
    }
    out->add('"');
    for (const char c : field) {
        if (c == '"')
            out->add('"');
        out->add(c);
    }
    out->add('"');
}

void csvTime(Out *out, unsigned seconds)
{
    // Both commas are written even when the time is 0, which leaves two empty columns and keeps
    // the later ones in place.
    out->add(',');
    if (seconds != 0)
        out->number(seconds);
    out->add(',');
    if (seconds != 0)
        iso(out, seconds);
}

void csv(Out *out, unsigned position, const Entry &e)
{
    out->number(position);
    csvTime(out, e.start);
    csvTime(out, e.connect);
    csvTime(out, e.end);
    out->add(',');
    out->number(duration(e));
    out->add(',');
    csvField(out, e.protocol);
    out->add(e.incoming ? ",incoming," : ",outgoing,");
    out->add(missed(e) ? "true," : "false,");
    // All contacts share one column, joined by commas. A comma within a name becomes %2C, and %
    // itself becomes %25 so that a reader can split first and then decode without doubt.
    // csvField() then quotes the whole if it holds a comma.
    std::string field;
    for (size_t i = 0; i < e.count; ++i) {
        if (i > 0)
            field.push_back(',');
        for (const char c : e.contacts[i]) {
            if (c == ',')
                field.append("%2C");
            else if (c == '%')
                field.append("%25");
            else
                field.push_back(c);
        }
    }
    csvField(out, field);
    out->add("\r\n");
}

// Control characters (C0, DEL, C1) as \xHH.
std::string printable(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // 0x100 lies above any byte and stands for "nothing to escape". A C1 character takes two
        // bytes in UTF-8, 0xc2 and then 0x80 to 0x9f, so both are consumed: 0xc2 0x85 is shown as
        // \x85.
        unsigned code = 0x100;
        if (c < 0x20 || c == 0x7f)
            code = c;
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
                 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            code = static_cast<unsigned char>(text[++i]);
        if (code < 0x100) {
            shown += "\\x";
            shown += digits[code >> 4];
            shown += digits[code & 0xf];
        } else {
            shown += char(c);
        }
    }
    return shown;
}

void table(Out *out, unsigned position, const Entry &e, size_t width)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%u", position);
    out->padded(digits, width, true);
    out->add("  ");
    const std::time_t time = std::time_t(e.start);
    std::tm parts = {};
    // The table shows local time, unlike the UTC of iso(), so its dates depend on the time zone of
    // the process.
    localtime_r(&time, &parts);
    out->number(unsigned(parts.tm_year + 1900));
    out->add('-');
    out->two(unsigned(parts.tm_mon + 1));
    out->add('-');
    out->two(unsigned(parts.tm_mday));
    out->add(' ');
    out->two(unsigned(parts.tm_hour));
    out->add(':');
    out->two(unsigned(parts.tm_min));
    out->add(':');
    out->two(unsigned(parts.tm_sec));
    out->add("  ");
    const unsigned seconds = duration(e);
    // Hours are not folded into days: 3725 seconds give 1:02:05 and 90000 give 25:00:00.
    std::snprintf(digits, sizeof digits, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    out->padded(digits, 8, true);
    out->add("  ");
    out->padded(missed(e) ? "missed" : e.incoming ? "in" : "out", 6, false);
    out->add("  ");
    out->padded(printable(e.protocol), 10, false);
    out->add("  ");
    if (e.count == 0)
        out->add("(none)");
    for (size_t i = 0; i < e.count; ++i) {
        if (i > 0)
            out->add(", ");
        // An empty name gets the same word as an empty list, so that its place between the commas
        // remains visible.
        out->add(e.contacts[i].empty() ? std::string("(none)") : printable(e.contacts[i]));
    }
    out->add('\n');
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: bench_listfloor json|csv|table <log file>\n", stderr);
        return 64;
    }
    const std::string_view format = argv[1];
    const std::string text = read(argv[2]);
    // Its destructor writes the last of the output when main returns, so leaving by exit() would
    // lose that part.
    Out out;
    unsigned position = 0;
    if (format == "json") {
        entries(text, [&](const Entry &e) { json(&out, position++, e); });
    } else if (format == "csv") {
        out.add("position,start,start_iso,connect,connect_iso,end,end_iso,duration,"
                "protocol,direction,missed,contacts\r\n");
        entries(text, [&](const Entry &e) { csv(&out, position++, e); });
    } else {
        // The position column fits the last position.
        unsigned count = 0;
        // This extra pass stops at the same bad value as the printing pass, so both see the same
        // entries.
        entries(text, [&](const Entry &) { ++count; });
        // Positions start at 0, so 1001 entries end at 1000 and need 4 columns. The minimum of 3
        // makes room for "POS".
        const size_t width = std::max<size_t>(3, std::to_string(count > 0 ? count - 1 : 0).size());
        out.padded("POS", width, true);
        // The gaps follow the widths in table(): 19 for the date, then 8, 6 and 10, with two
        // spaces between columns.
        out.add("  START                DURATION  DIR     PROTOCOL    CONTACTS\n");
        entries(text, [&](const Entry &e) { table(&out, position++, e, width); });
    }
    return 0;
}
