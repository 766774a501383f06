// SPDX-License-Identifier: LGPL-2.1-or-later
#include "logselection.h"

#include "logfile.h"

#include <QDBusArgument>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// One key the bus form may hold. The type decides whether a value is accepted; the signature only
// tells the caller in the error message what was expected.
struct Expected
{
    const char *key;
    int type;
    const char *signature;
};

// A new key needs a row here and a branch in fromMap: without the row it is refused, without the
// branch it is accepted and has no effect.
constexpr Expected expected[] = {
    {Halvoro::LogFilterKey::contacts, QMetaType::QStringList, "as"},
    {Halvoro::LogFilterKey::protocols, QMetaType::QStringList, "as"},
    {Halvoro::LogFilterKey::since, QMetaType::LongLong, "x"},
    {Halvoro::LogFilterKey::until, QMetaType::LongLong, "x"},
    {Halvoro::LogFilterKey::incoming, QMetaType::Bool, "b"},
    {Halvoro::LogFilterKey::outgoing, QMetaType::Bool, "b"},
    {Halvoro::LogFilterKey::missed, QMetaType::Bool, "b"},
    {Halvoro::LogFilterKey::callProtocols, QMetaType::QStringList, "as"},
    {Halvoro::LogFilterKey::last, QMetaType::ULongLong, "t"},
    {Halvoro::LogFilterKey::below, QMetaType::UInt, "u"},
};

// An empty list of strings comes from the bus as an argument still to be read.
bool stringList(const QVariant &value, QStringList *list)
{
    if (value.metaType().id() == QMetaType::QStringList) {
        *list = value.toStringList();
        return true;
    }
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return false;
    const auto argument = value.value<QDBusArgument>();
    // The signature is checked before anything is read, so an argument of another type is refused
    // with the list untouched.
    if (argument.currentSignature() != QLatin1String("as"))
        return false;
    argument >> *list;
    return true;
}

} // namespace

// Does one of the contacts of the field (escaped, comma-separated) equal one of the names?
class LogMatcher::Contacts
{
public:
    // The names are kept decoded for fields that need unescaping, and as UTF-8 bytes for fields
    // that can be compared directly. The short list is made from the set, so a name given twice is
    // compared once.
    explicit Contacts(const QStringList &names)
    {
        for (const QString &name : names) {
            m_names.insert(name);
            m_bytes.insert(name.toUtf8());
        }
        m_few = QList<QByteArray>(m_bytes.cbegin(), m_bytes.cend());
    }

    bool any(QByteArrayView field, bool oneEmptyName) const
    {
        // An empty field alone cannot tell one contact with an empty name from no contact at all;
        // oneEmptyName does. The entry then matches only if an empty name was asked for.
        if (field.isEmpty())
            return oneEmptyName && m_names.contains(QString());
        qsizetype from = 0;
        // The field is split before unescaping, so an escaped comma inside a name does not divide
        // it. A comma at the very end leaves an empty last name, which is compared too.
        for (;;) {
            const qsizetype comma = field.indexOf(',', from);
            const QByteArrayView name =
                field.sliced(from, (comma < 0 ? field.size() : comma) - from);
            if (one(name))
                return true;
            if (comma < 0)
                return false;
            from = comma + 1;
        }
    }

private:
    bool one(QByteArrayView name) const
    {
        // A field of plain ASCII is the name itself; anything else is read as the entry reads it.
        bool plain = true;
        for (const char c : name) {
            if (c == '%' || c == '\0' || static_cast<unsigned char>(c) >= 0x80) {
                plain = false;
                break;
            }
        }
        if (plain) {
            // A few names are looked at one by one: cheaper than hashing the field.
            if (m_few.size() <= 8) {
                for (const QByteArray &one : m_few) {
                    if (one.size() == name.size()
                        && std::memcmp(one.constData(), name.data(), size_t(name.size())) == 0)
                        return true;
                }
                return false;
            }
            // The raw data is not copied; it only has to last for this lookup.
            return m_bytes.contains(QByteArray::fromRawData(name.data(), name.size()));
        }
        return m_names.contains(LogFormat::unescape(name));
    }

    QSet<QString> m_names;
    QSet<QByteArray> m_bytes;
    QList<QByteArray> m_few;
};

// All or nothing: the first bad key or value ends the reading with no filter, so a misspelt key
// cannot widen what is selected. Keys left out keep the defaults of LogFilter.
std::optional<LogFilter> LogFilter::fromMap(const QVariantMap &map, QString *error)
{
    LogFilter filter;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const Expected *known = nullptr;
        for (const Expected &candidate : expected) {
            if (it.key() == QLatin1String(candidate.key))
                known = &candidate;
        }
        if (!known) {
            *error = QStringLiteral("Unknown filter key \"%1\"").arg(it.key());
            return std::nullopt;
        }
        const QVariant &value = it.value();
        QStringList list;
        // Scalar types must match exactly and are not converted: a 32-bit integer for since is
        // refused.
        const bool ok = known->type == QMetaType::QStringList
                            ? stringList(value, &list)
                            : value.metaType().id() == known->type;
        if (!ok) {
            *error = QStringLiteral("The filter key \"%1\" takes a value of type %2")
                         .arg(it.key(), QLatin1String(known->signature));
            return std::nullopt;
        }
        const QString key = it.key();
        if (key == QLatin1String(Halvoro::LogFilterKey::contacts))
            filter.contacts = list;
        else if (key == QLatin1String(Halvoro::LogFilterKey::protocols))
            filter.protocols = list;
        else if (key == QLatin1String(Halvoro::LogFilterKey::since))
            filter.since = value.toLongLong();
        else if (key == QLatin1String(Halvoro::LogFilterKey::until))
            filter.until = value.toLongLong();
        else if (key == QLatin1String(Halvoro::LogFilterKey::incoming))
            filter.incoming = value.toBool();
        else if (key == QLatin1String(Halvoro::LogFilterKey::outgoing))
            filter.outgoing = value.toBool();
        else if (key == QLatin1String(Halvoro::LogFilterKey::missed))
            filter.missed = value.toBool();
        else if (key == QLatin1String(Halvoro::LogFilterKey::callProtocols))
            filter.callProtocols = list;
        else if (key == QLatin1String(Halvoro::LogFilterKey::last))
            filter.last = value.toULongLong();
        else if (key == QLatin1String(Halvoro::LogFilterKey::below))
            filter.below = value.toUInt();
    }
    return filter;
}

void inPieces(qsizetype size, const std::function<void(qsizetype, qsizetype)> &work)
{
    constexpr qsizetype leastPiece = 200000;
    // At most eight threads, with at least 200000 records each: 500000 records give two pieces of
    // 250000. An unknown processor count is reported as 0 and ends as one thread.
    const qsizetype threads = qMax<qsizetype>(
        1, qMin<qsizetype>(qMin<qsizetype>(qsizetype(std::thread::hardware_concurrency()), 8),
                           size / leastPiece));
    if (threads <= 1) {
        work(0, size);
        return;
    }
    std::vector<std::thread> running;
    // Each piece ends where the next begins, so rounding leaves no gap or overlap: 700001 records
    // on three threads are cut at 233333 and 466667. The work runs concurrently and must guard
    // what it shares.
    for (qsizetype i = 1; i < threads; ++i)
        running.emplace_back(work, size * i / threads, size * (i + 1) / threads);
    // The calling thread takes the first piece itself, so one thread fewer is started.
    work(0, size / threads);
    for (std::thread &thread : running)
        thread.join();
}

// The filter is held by reference and must outlive the matcher. Asking for both directions or for
// neither leaves the direction untested.
LogMatcher::LogMatcher(const LogRecords &records, const LogFilter &filter)
    : m_filter(filter)
    , m_protocolPasses(size_t(records.protocolCount()), true)
    , m_call(size_t(records.protocolCount()), false)
    , m_contacts(std::make_unique<Contacts>(filter.contacts))
    , m_direction(filter.incoming != filter.outgoing)
{
    // Whether each protocol seen passes, and is a call's, decided once.
    for (qsizetype i = 0; i < records.protocolCount(); ++i) {
        const QString &protocol = records.protocol(quint32(i));
        if (!filter.protocols.isEmpty())
            m_protocolPasses[size_t(i)] = filter.protocols.contains(protocol);
        m_call[size_t(i)] = filter.callProtocols.contains(protocol);
    }
}

LogMatcher::~LogMatcher() = default;

bool LogMatcher::operator()(const LogRecords::Fields &record) const
{
    // The protocol number indexes tables sized at construction, so the records must not have
    // gained protocols since.
    if (!m_protocolPasses[record.protocol])
        return false;
    if (m_filter.since && qint64(record.start) < *m_filter.since)
        return false;
    if (m_filter.until && qint64(record.start) > *m_filter.until)
        return false;
    // Just one direction was asked for here, so incoming being false means that outgoing entries
    // are wanted.
    if (m_direction && record.incoming != m_filter.incoming)
        return false;
    // Missed means incoming, never connected and of a call protocol; without the last test, text
    // entries with no connect time could count as well.
    if (m_filter.missed && !(record.incoming && record.connect == 0 && m_call[record.protocol]))
        return false;
    if (m_filter.endedBefore && qint64(record.end) >= *m_filter.endedBefore)
        return false;
    if (!m_filter.contacts.isEmpty() && !m_contacts->any(record.contacts, record.oneEmptyName))
        return false;
    return true;
}

// Expects ascending positions without repeats: 3, 4, 5, 9 become {3, 3} and {9, 1}. A repeated
// position would open a range of its own and be counted twice.
QList<Halvoro::PositionRange> positionRanges(const std::vector<uint> &positions)
{
    QList<Halvoro::PositionRange> ranges;
    for (const uint position : positions) {
        if (!ranges.isEmpty() && ranges.last().first + ranges.last().count == position)
            ++ranges.last().count;
        else
            ranges.append({position, 1});
    }
    return ranges;
}

QList<Halvoro::PositionRange> selectPositions(const LogRecords &records, qsizetype end,
                                              const LogFilter &filter)
{
    // The bound can only lower the end, so a value past it adds no positions.
    if (filter.below)
        end = qMin<qsizetype>(end, *filter.below);
    const LogMatcher matches(records, filter);

    // Each piece finds its matches; the pieces follow each other.
    std::vector<std::pair<qsizetype, std::vector<uint>>> found;
    // Each thread collects into its own vector and takes the lock once, to hand it over.
    std::mutex lock;
    inPieces(end, [&](qsizetype begin, qsizetype stop) {
        std::vector<uint> positions;
        records.scan(begin, stop, [&](qsizetype position, const LogRecords::Fields &record) {
            if (matches(record))
                positions.push_back(uint(position));
        });
        const std::lock_guard<std::mutex> locked(lock);
        found.emplace_back(begin, std::move(positions));
    });
    // The threads finish in any order; sorting by where the pieces begin makes the positions
    // ascending again.
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // With --last, only the last n of them.
    quint64 total = 0;
    for (const auto &piece : found)
        total += piece.second.size();
    // Ten matches with last 3 skip seven; last 0 skips them all, and a last of ten or more skips
    // none.
    quint64 skip = filter.last && total > *filter.last ? total - *filter.last : 0;

    QList<Halvoro::PositionRange> ranges;
    for (const auto &piece : found) {
        for (const uint position : piece.second) {
            if (skip > 0) {
                --skip;
                continue;
            }
            // The ranges continue across pieces, so a run of matches cut by a piece boundary still
            // becomes one range.
            if (!ranges.isEmpty() && ranges.last().first + ranges.last().count == position)
                ++ranges.last().count;
            else
                ranges.append({position, 1});
        }
    }
    return ranges;
}

quint64 positionCount(const QList<Halvoro::PositionRange> &ranges)
{
    // The sum is 64 bits wide, so adding up the range counts does not wrap at 32 bits.
    quint64 count = 0;
    for (const Halvoro::PositionRange &range : ranges)
        count += range.count;
    return count;
}
