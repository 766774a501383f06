// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target for the log loader. For any bytes as a log file:
// - read in pieces of any size, they load as they do in one piece, also with small limits;
// - where a load stops, the part before loads the same entries, to its end;
// - whatever loads, written back, loads again to the same entries, with no warning;
// - a file without % loads as the word-by-word text-stream reading of the format always did;
// - any entry the logger can make (the bytes taken as UTF-16 text for its protocol and names) is
//   stored, served, written and loaded back equal.
#include "logfile.h"

#include <QByteArray>
#include <QIODevice>
#include <QTextStream>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
struct Loaded
{
    QList<Halvoro::LogEntry> entries;
    QStringList words;
    QByteArray stop;
    qint64 stopOffset = -1;
};

bool same(const Halvoro::LogEntry &a, const Halvoro::LogEntry &b)
{
    return a.startTime == b.startTime && a.connectTime == b.connectTime && a.endTime == b.endTime
           && a.protocol == b.protocol && a.incoming == b.incoming && a.contacts == b.contacts;
}

bool same(const Loaded &a, const Loaded &b)
{
    if (a.entries.size() != b.entries.size() || a.words != b.words || a.stop != b.stop
        || a.stopOffset != b.stopOffset)
        return false;
    for (qsizetype i = 0; i < a.entries.size(); ++i) {
        if (!same(a.entries.at(i), b.entries.at(i)))
            return false;
    }
    return true;
}

// Reads `data` in pieces of `piece` bytes at most (0: all at once).
Loaded load(const QByteArray &data, qsizetype piece, qsizetype chunk = 256 * 1024,
            LogLoadLimits limits = LogLoadLimits())
{
    Loaded result;
    LogRecords records;
    LogLoader loader(
        &records, [&](QByteArrayView word) { result.words.append(LogFormat::decode(word)); },
        limits);
    qsizetype offset = 0;
    loader.load(
        [&](char *buffer, qsizetype size) {
            qsizetype count = qMin(size, data.size() - offset);
            if (piece > 0)
                count = qMin(count, piece);
            std::memcpy(buffer, data.constData() + offset, size_t(count));
            offset += count;
            return count;
        },
        chunk);
    result.stop = loader.stopReason();
    result.stopOffset = loader.stopOffset();
    for (qsizetype i = 0; i < records.size(); ++i)
        result.entries.append(records.entry(i));
    return result;
}

bool timeField(const QString &piece, uint *time)
{
    if (piece.isEmpty())
        return false;
    for (const QChar c : piece) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *time = piece.toUInt(&ok, 10);
    return ok;
}

// The format as a text stream reads it, word by word; an empty contact field is no contacts, and a
// NUL reads as "%00".
Loaded streamLoad(QByteArray data)
{
    Loaded result;
    QTextStream stream(&data, QIODevice::ReadOnly);
    stream.setEncoding(QStringConverter::Utf8);
    while (stream.status() == QTextStream::Ok) {
        QString word;
        stream >> word;
        if (word.isEmpty())
            break;
        // A NUL byte, which the logger never writes, is damage: the load ends there.
        if (word.contains(QChar(0))) {
            result.stop = "Line holds a NUL byte.";
            break;
        }
        result.words.append(word);
        const QStringList pieces = word.split(QLatin1Char(':'));
        if (pieces.size() != 6)
            continue;
        Halvoro::LogEntry entry;
        bool ok = false;
        if (!timeField(pieces.at(0), &entry.startTime))
            result.stop = "startTime is not OK.";
        else if (!timeField(pieces.at(1), &entry.connectTime))
            result.stop = "connectTime is not OK.";
        else if (!timeField(pieces.at(2), &entry.endTime))
            result.stop = "endTime is not OK.";
        else if (pieces.at(3).isEmpty())
            result.stop = "Protocol is empty.";
        else if (entry.incoming = pieces.at(4).toInt(&ok, 10) != 0, !ok)
            result.stop = "Incoming is not OK.";
        if (!result.stop.isEmpty())
            break;
        entry.protocol = pieces.at(3);
        if (!pieces.at(5).isEmpty())
            entry.contacts = pieces.at(5).split(QLatin1Char(','));
        result.entries.append(entry);
    }
    return result;
}

void dump(const char *name, const Loaded &loaded)
{
    std::fprintf(stderr, "%s: stop \"%s\", words:", name, loaded.stop.constData());
    for (const QString &word : loaded.words)
        std::fprintf(stderr, " [%s]", word.toUtf8().toHex().constData());
    std::fprintf(stderr, "\n");
    for (const Halvoro::LogEntry &entry : loaded.entries)
        std::fprintf(stderr, "  %u:%u:%u:%s:%d:%s\n", entry.startTime, entry.connectTime,
                     entry.endTime, entry.protocol.toUtf8().toHex().constData(), entry.incoming,
                     entry.contacts.join(QLatin1Char('|')).toUtf8().toHex().constData());
}

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_logloader: %s\n", what);
        std::abort();
    }
}

// An entry as the handler could hand it to the store: the times and the direction from the first
// bytes, then UTF-16 text of any code units, U+FFFF ending the protocol and each name.
Halvoro::LogEntry madeEntry(const QByteArray &data)
{
    Halvoro::LogEntry entry;
    quint32 times[3] = {};
    std::memcpy(times, data.constData(), size_t(qMin<qsizetype>(sizeof times, data.size())));
    entry.startTime = times[0];
    entry.connectTime = times[1];
    entry.endTime = times[2];
    entry.incoming = data.size() > 12 && (data.at(12) & 1);
    const QByteArray rest = data.mid(13);
    QString text(rest.size() / 2, Qt::Uninitialized);
    std::memcpy(text.data(), rest.constData(), size_t(text.size()) * 2);
    QStringList pieces = text.split(QChar(0xffff));
    entry.protocol = pieces.takeFirst();
    entry.contacts = pieces;
    return entry;
}

void checkMadeEntry(const QByteArray &data)
{
    const Halvoro::LogEntry stored = LogFormat::storable(madeEntry(data));
    check(same(LogFormat::storable(stored), stored), "a stored entry is not stored as it is");
    LogRecords records;
    records.append(stored);
    check(same(records.entry(0), stored), "a stored entry is served otherwise");
    const Loaded back = load(LogFormat::line(stored) + '\n', 0);
    check(back.stop.isEmpty(), "a made entry's line does not load");
    check(back.words.size() == 1 && back.entries.size() == 1, "a made entry is not one line");
    check(same(back.entries.first(), stored), "a made entry loads otherwise");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(size));
    checkMadeEntry(data);
    const Loaded whole = load(data, 0);

    // Pieces and a small buffer, so that words and space characters fall across reads.
    const qsizetype piece = size > 0 ? 1 + bytes[0] % 13 : 1;
    check(same(load(data, piece, 8), whole), "read in pieces, the file loads otherwise");
    // Small limits, so that words are too long or read through without being kept.
    LogLoadLimits small;
    small.line = 40;
    small.kept = 12;
    const Loaded limited = load(data, 0, 256 * 1024, small);
    check(same(load(data, piece, 8, small), limited),
          "read in pieces with small limits, the file loads otherwise");
    check(limited.entries.size() <= whole.entries.size(), "small limits load more entries");

    // What the log keeps once the unread part is moved aside loads the same, to its end.
    for (const Loaded *stopped : {&whole, &limited}) {
        if (stopped->stopOffset < 0) {
            check(stopped->stop.isEmpty(), "a load stopped with no offset");
            continue;
        }
        check(stopped->stopOffset < data.size(), "a load stopped outside the file");
        Loaded kept = load(data.left(stopped->stopOffset), 0, 256 * 1024,
                           stopped == &limited ? small : LogLoadLimits());
        check(kept.stop.isEmpty(), "the part loaded does not load to its end");
        check(kept.entries.size() == stopped->entries.size(), "the part loaded loads otherwise");
        for (qsizetype i = 0; i < kept.entries.size(); ++i)
            check(same(kept.entries.at(i), stopped->entries.at(i)),
                  "the part loaded loads otherwise");
    }

    QByteArray written;
    for (const Halvoro::LogEntry &entry : whole.entries)
        written += LogFormat::line(entry) + '\n';
    const Loaded again = load(written, 0);
    check(again.stop.isEmpty(), "a written entry does not load");
    check(again.words.size() == whole.entries.size(), "a written line is not one word");
    check(again.entries.size() == whole.entries.size(), "written entries load otherwise");
    for (qsizetype i = 0; i < whole.entries.size(); ++i)
        check(same(again.entries.at(i), whole.entries.at(i)), "a written entry loads otherwise");

    // Byte order marks of UTF-16 and UTF-32 make the text stream read another encoding.
    const bool otherEncoding = data.startsWith("\xff\xfe") || data.startsWith("\xfe\xff")
                               || data.startsWith(QByteArray("\0\0\xfe\xff", 4));
    if (!data.contains('%') && !otherEncoding) {
        Loaded stream = streamLoad(data);
        stream.stopOffset = whole.stopOffset; // the text stream cannot tell
        if (!same(stream, whole)) {
            dump("text stream", stream);
            dump("loader", whole);
        }
        check(same(stream, whole), "the file loads otherwise than the format reads");
    }
    return 0;
}
