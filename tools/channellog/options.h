// SPDX-License-Identifier: LGPL-2.1-or-later
// What a channellog command line asks for: which entries, in which form, and whether to follow
// the log. Parsing turns every bad option into a message that names the option and says why.
#pragma once

#include "halvorotypes.h"

#include <QString>
#include <QStringList>

#include <optional>

enum class Format { Table, Json, Csv };
enum class GroupBy { Contact, Protocol };

struct Options
{
    // Filters: every one given must hold; the values of a repeated option are alternatives.
    QStringList contacts;
    QStringList protocols;
    std::optional<qint64> since; // Unix seconds, inclusive
    std::optional<qint64> until; // Unix seconds, inclusive
    bool incoming = false;
    bool outgoing = false;
    bool missed = false;
    std::optional<quint64> last;

    Format format = Format::Table;
    bool stats = false;
    GroupBy by = GroupBy::Contact;
    QStringList callProtocols{QStringLiteral("sip")};
    bool follow = false;
    // Remove the matching entries instead of showing them; `yes`: without asking first.
    bool forget = false;
    bool yes = false;

    bool matches(const Halvoro::LogEntry &entry) const;
};

// An incoming call that never counted as connected. Only the entries over `callProtocols` can be
// missed: a one-to-one chat has no member list, so the logger never marks it connected, and it is
// simply in or out.
bool isMissed(const Halvoro::LogEntry &entry, const QStringList &callProtocols);

// The time a --since or --until value names, in Unix seconds, or nothing when it is not one of
// the forms: YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] (also with "T"), both in local time, or an offset
// back from `now` such as -30m, -2h, -7d, -1w. `endOfPeriod` gives the last second of the day or
// minute named instead of the first, so that --until includes it.
std::optional<qint64> parseTime(const QString &text, qint64 now, bool endOfPeriod);

enum class ParseResult { Run, Help, Version, Error };

// Reads the command line. On Error, `error` says which option is wrong and why; Help and Version
// leave `text` to be written to standard output.
ParseResult parseCommandLine(const QStringList &arguments, qint64 now, Options *options,
                             QString *error, QString *text);
