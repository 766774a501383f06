// SPDX-License-Identifier: LGPL-2.1-or-later
// What the logger's editing interface, de.norvacet.Halvoro.LogEditor at /Log, and its clients
// share: the interface's name, the keys of the filter it takes and the ranges of positions its
// positionsChanged signal carries.
#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>

namespace Halvoro {

inline constexpr char logEditorInterface[] = "de.norvacet.Halvoro.LogEditor";

// The keys of a filter (a{sv}) and the types of their values. Every key given must hold; the
// values of a list are alternatives. No key at all selects the whole log.
namespace LogFilterKey {
inline constexpr char contacts[] = "contacts";           // as: one of these among the participants
inline constexpr char protocols[] = "protocols";         // as: one of these protocols
inline constexpr char since[] = "since";                 // x: started at or after (Unix seconds)
inline constexpr char until[] = "until";                 // x: started at or before (Unix seconds)
inline constexpr char incoming[] = "incoming";           // b: opened by the other side
inline constexpr char outgoing[] = "outgoing";           // b: opened from here (both: either)
inline constexpr char missed[] = "missed";               // b: a call, incoming and never connected
inline constexpr char callProtocols[] = "callProtocols"; // as: what is a call (default: sip)
inline constexpr char last[] = "last";                   // t: the last n of the matching entries
inline constexpr char below[] = "below";                 // u: only entries at positions below this
} // namespace LogFilterKey

// Positions [first, first + count) of the log as it was before a removal.
struct PositionRange
{
    uint first = 0;
    uint count = 0;
    bool operator==(const PositionRange &other) const
    {
        return first == other.first && count == other.count;
    }
};

inline QDBusArgument &operator<<(QDBusArgument &argument, const PositionRange &range)
{
    argument.beginStructure();
    argument << range.first << range.count;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument &operator>>(const QDBusArgument &argument, PositionRange &range)
{
    argument.beginStructure();
    argument >> range.first >> range.count;
    argument.endStructure();
    return argument;
}

// Where a position that was not removed is after the removal of `removed` (ascending, apart).
inline quint64 positionAfter(quint64 position, const QList<PositionRange> &removed)
{
    quint64 below = 0;
    for (const PositionRange &range : removed) {
        if (range.first >= position)
            break;
        below += qMin<quint64>(range.count, position - range.first);
    }
    return position - below;
}

} // namespace Halvoro

Q_DECLARE_METATYPE(Halvoro::PositionRange)
