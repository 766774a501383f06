// SPDX-License-Identifier: LGPL-2.1-or-later
#include "logselection.h"

#include "logfile.h"

#include <QDBusArgument>
#include <QSet>

#include <vector>

namespace {
struct Expected
{
    const char *key;
    int type;
    const char *signature;
};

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
    if (argument.currentSignature() != QLatin1String("as"))
        return false;
    argument >> *list;
    return true;
}

// Does one of the contacts of the field (escaped, comma-separated) equal one of the names?
class ContactMatch
{
public:
    explicit ContactMatch(const QStringList &names)
    {
        for (const QString &name : names) {
            m_names.insert(name);
            m_bytes.insert(name.toUtf8());
        }
    }

    bool any(QByteArrayView field, bool oneEmptyName) const
    {
        if (field.isEmpty())
            return oneEmptyName && m_names.contains(QString());
        qsizetype from = 0;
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
        if (plain)
            return m_bytes.contains(QByteArray::fromRawData(name.data(), name.size()));
        return m_names.contains(LogFormat::unescape(name));
    }

    QSet<QString> m_names;
    QSet<QByteArray> m_bytes;
};
} // namespace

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
    }
    return filter;
}

QList<Halvoro::PositionRange> selectPositions(const LogRecords &records, qsizetype end,
                                              const LogFilter &filter)
{
    // Whether each protocol seen passes, and is a call's, decided once.
    std::vector<bool> protocolPasses(size_t(records.protocolCount()), true);
    std::vector<bool> call(size_t(records.protocolCount()), false);
    for (qsizetype i = 0; i < records.protocolCount(); ++i) {
        const QString &protocol = records.protocol(quint32(i));
        if (!filter.protocols.isEmpty())
            protocolPasses[size_t(i)] = filter.protocols.contains(protocol);
        call[size_t(i)] = filter.callProtocols.contains(protocol);
    }
    const ContactMatch contacts(filter.contacts);
    const bool direction = filter.incoming != filter.outgoing;

    const auto matches = [&](qsizetype position) {
        const LogRecords::Fields record = records.fields(position);
        if (!protocolPasses[record.protocol])
            return false;
        if (filter.since && qint64(record.start) < *filter.since)
            return false;
        if (filter.until && qint64(record.start) > *filter.until)
            return false;
        if (direction && record.incoming != filter.incoming)
            return false;
        if (filter.missed && !(record.incoming && record.connect == 0 && call[record.protocol]))
            return false;
        if (filter.endedBefore && qint64(record.end) >= *filter.endedBefore)
            return false;
        if (!filter.contacts.isEmpty() && !contacts.any(record.contacts, record.oneEmptyName))
            return false;
        return true;
    };

    QList<Halvoro::PositionRange> ranges;
    const auto add = [&ranges](uint position) {
        if (!ranges.isEmpty() && ranges.last().first + ranges.last().count == position)
            ++ranges.last().count;
        else
            ranges.append({position, 1});
    };
    if (!filter.last) {
        for (qsizetype position = 0; position < end; ++position) {
            if (matches(position))
                add(uint(position));
        }
        return ranges;
    }
    // The last n: found from the end, then put in order.
    std::vector<uint> found;
    for (qsizetype position = end - 1; position >= 0 && found.size() < *filter.last; --position) {
        if (matches(position))
            found.push_back(uint(position));
    }
    for (auto it = found.crbegin(); it != found.crend(); ++it)
        add(*it);
    return ranges;
}

quint64 positionCount(const QList<Halvoro::PositionRange> &ranges)
{
    quint64 count = 0;
    for (const Halvoro::PositionRange &range : ranges)
        count += range.count;
    return count;
}
