// SPDX-License-Identifier: LGPL-2.1-or-later
// The log file's line format, the compact list of records the store keeps, and the loader that
// reads a file's words into it.
//
// A line is start:connect:end:protocol:incoming:contacts. The protocol and every contact are
// written with the characters the format reserves (%, :, ",", white space, control characters)
// as % and two hex digits per UTF-8 byte; everything else is written as it is.
#pragma once

#include "halvorotypes.h"
#include "logeditnames.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <functional>

namespace LogFormat {
// UTF-8 as a text stream decodes it in mid-file: a byte order mark at the beginning is kept.
QString decode(QByteArrayView bytes);
// A name as the file holds it: UTF-8, reserved characters escaped.
QByteArray escape(const QString &name);
// The name that an escaped field stands for; a % without two hex digits stands for itself, and so
// does %00: a NUL cannot travel in a bus string, which would cut the name there. A NUL byte in
// the field reads as %00 too.
QString unescape(QByteArrayView field);
// The entry's line, without the line feed.
QByteArray line(const Halvoro::LogEntry &entry);
// The contacts as the line's last field: each escaped, separated by commas.
QByteArray contactsField(const QStringList &contacts);
// The entry as the file gives it back: a protocol always ("unknown" for none), no NUL (written
// "%00", as such a name loads), text that UTF-8 can hold, and no contacts for a lone empty name.
// Stored so, what is served during the run is what every later start loads.
Halvoro::LogEntry storable(Halvoro::LogEntry entry);
// The protocol of an entry whose connection could not tell its own.
inline constexpr char unknownProtocol[] = "unknown";
} // namespace LogFormat

// Every entry of the log, held as compactly as the file holds it: the times, an index into the
// protocols seen and the escaped contact field in large shared blocks. Entries are rebuilt when
// asked for.
class LogRecords
{
public:
    // A record's fields as the file holds them: the protocol as an index, the contacts escaped.
    struct Fields
    {
        quint32 start;
        quint32 connect;
        quint32 end;
        quint32 protocol; // index into the protocols seen
        bool incoming;
        bool oneEmptyName; // the contacts are [""], not []
        QByteArrayView contacts;
    };

    qsizetype size() const { return qsizetype(m_records.size()); }
    Halvoro::LogEntry entry(qsizetype position) const;
    Fields fields(qsizetype position) const;
    // Calls `visit(position, fields)` for every record of [begin, end), in order: cheaper than
    // fields() for each, which looks the record's block up anew.
    template <typename Visit> void scan(qsizetype begin, qsizetype end, Visit visit) const;
    qsizetype protocolCount() const { return m_protocols.size(); }
    const QString &protocol(quint32 index) const { return m_protocols.at(index); }
    QByteArrayView protocolField(quint32 index) const { return m_protocolFields.at(index); }
    // The record's line, as the file will hold it, with its line feed, appended to `out`.
    void appendLine(const Fields &record, QByteArray *out) const;
    // Appends a record of `from`.
    void append(const LogRecords &from, qsizetype position);
    void append(const Halvoro::LogEntry &entry);
    // Fields as they stand in the file: protocol and contacts escaped.
    void append(quint32 start, quint32 connect, quint32 end, QByteArrayView protocol, bool incoming,
                QByteArrayView contacts);
    void clear();
    // Takes out the records at the positions `removed` (ascending, apart); the others keep their
    // order. The blocks that only removed records used are let go.
    void remove(const QList<Halvoro::PositionRange> &removed);

private:
    struct Record
    {
        quint32 start;
        quint32 connect;
        quint32 end;
        quint32 protocol; // index into m_protocols, with the flags below
        quint32 offset;   // of the contact field in its block
        quint32 length;
    };
    static constexpr quint32 incomingFlag = 1u << 31;
    static constexpr quint32 oneEmptyNameFlag = 1u << 30; // contacts is [""], not []
    static constexpr quint32 protocolMask = oneEmptyNameFlag - 1;

    void add(quint32 start, quint32 connect, quint32 end, QByteArrayView protocol, quint32 flags,
             QByteArrayView contacts);
    quint32 protocolIndex(QByteArrayView protocol);
    // Starts a block with the record about to be added.
    QByteArray &addBlock(QByteArray block);

    std::deque<Record> m_records;
    // A block holds the contact fields of consecutive records; a record's block is the last one
    // whose first record is not after it.
    QList<QByteArray> m_blocks;
    QList<qsizetype> m_firstRecords;
    QList<QString> m_protocols;
    QList<QByteArray> m_protocolFields; // as the file holds them
    QHash<QByteArray, quint32> m_protocolIndex;
    qsizetype m_current = -1; // the block that small fields go into
    char *m_currentData = nullptr;
    qsizetype m_used = 0; // of the current block
    quint32 m_lastProtocol = 0;
    QByteArray m_lastProtocolField;
};

// What the loader holds and reads of a word at most.
struct LogLoadLimits
{
    // An entry is served whole in one bus message, of at most 128 MiB, and each byte of its
    // names takes at most three in the file (%XX): no entry's line is longer than this.
    static constexpr qint64 lineMax = qint64(3) << 27;
    qint64 line = lineMax;
    // A word is kept whole while it can still be an entry; once it cannot, only this much of it
    // is, and the rest is counted until the word ends.
    qsizetype kept = 1 << 20;
};
template <typename Visit> void LogRecords::scan(qsizetype begin, qsizetype end, Visit visit) const
{
    if (begin >= end)
        return;
    qsizetype block = std::upper_bound(m_firstRecords.cbegin(), m_firstRecords.cend(), begin)
                      - m_firstRecords.cbegin() - 1;
    qsizetype nextFirst = block + 1 < m_firstRecords.size() ? m_firstRecords.at(block + 1) : end;
    const char *data = block >= 0 ? m_blocks.at(block).constData() : nullptr;
    for (qsizetype position = begin; position < end; ++position) {
        while (position >= nextFirst) {
            ++block;
            data = m_blocks.at(block).constData();
            nextFirst = block + 1 < m_firstRecords.size() ? m_firstRecords.at(block + 1) : end;
        }
        const Record &record = m_records[size_t(position)];
        const Fields fields{record.start,
                            record.connect,
                            record.end,
                            record.protocol & protocolMask,
                            (record.protocol & incomingFlag) != 0,
                            (record.protocol & oneEmptyNameFlag) != 0,
                            record.length > 0 ? QByteArrayView(data + record.offset, record.length)
                                              : QByteArrayView()};
        visit(position, fields);
    }
}

// Reads a log file's words into records, word by word as the format has always been read: white
// space (Unicode spaces too) separates words, a word without six :-separated fields is skipped,
// and the first broken line ends the load: a word with a bad value, one that holds a NUL byte
// (the logger writes none; a region of them is what a crash can leave of a file's end) or one
// longer than any entry can be. The load reads no further than it must to know either: its
// memory follows the entries it keeps, not the bytes of the file.
class LogLoader
{
public:
    // Reads up to `size` bytes into `buffer`; 0 at the end, negative on an error (ends the load).
    using Read = std::function<qsizetype(char *buffer, qsizetype size)>;
    // Told of every word before it is judged, of at most Limits::kept bytes (its beginning);
    // not of a word with a NUL byte or too long, which ends the load at once.
    using WordSeen = std::function<void(QByteArrayView word)>;

    using Limits = LogLoadLimits;
    static constexpr qint64 lineMax = LogLoadLimits::lineMax;

    LogLoader(LogRecords *records, WordSeen wordSeen, Limits limits = Limits())
        : m_records(records)
        , m_wordSeen(std::move(wordSeen))
        , m_limits(limits)
    {}

    // Reads until the end or the first broken line; `chunk` is the size of each read.
    void load(const Read &read, qsizetype chunk = 256 * 1024);
    // The warning that ended the load, or null.
    const char *stopReason() const { return m_stopReason; }
    // Where the word that ended the load begins in the file, or -1: what the load did not read
    // starts there.
    qint64 stopOffset() const { return m_stopOffset; }

private:
    // Judges the words of [begin, end), which ends at white space or at the end of the data;
    // false once a broken line ended the load.
    bool words(const char *begin, const char *end);
    // `colons` holds the five colons of a word of six fields, and is null for any other word.
    bool word(QByteArrayView word, const char *const *colons);
    // Ends the load with `reason` at the word that begins at `offset`; false.
    bool stop(const char *reason, qint64 offset);
    // The file offset of a byte of the buffer.
    qint64 offset(const char *p) const;
    // A buffer full of the beginning of one word: 0 when it is kept whole and read on, the count
    // of bytes taken when it is read through without being kept from here (m_skipping), -1 when
    // it ended the load.
    qsizetype beginLongWord(QByteArrayView begun);
    // Reads on through a word that is not kept: the bytes of `data` up to its end, if there, or
    // all of them at the end of the file. The count of bytes taken, or -1 once it ended the load.
    qsizetype skipWord(QByteArrayView data, bool atEnd);
    // Judges the word read through; false when it ended the load.
    bool endSkippedWord();
    const char *skipByteOrderMark(const char *p, const char *end);

    LogRecords *m_records;
    WordSeen m_wordSeen;
    Limits m_limits;
    const char *m_stopReason = nullptr;
    qint64 m_stopOffset = -1;
    bool m_atStart = true;
    const char *m_data = nullptr; // the buffer
    qint64 m_base = 0;            // the file offset of its first byte
    // The word being read through without being kept.
    bool m_skipping = false;
    qint64 m_skipStart = 0;
    qint64 m_skipLength = 0;
    int m_skipColons = 0;
    const char *m_skipReason = nullptr; // the bad field's warning, for a word of six fields
    QByteArray m_skipHead;              // its beginning, shown as the word
};
