// SPDX-License-Identifier: LGPL-2.1-or-later
#include "options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTime>

// Turns a command line into an Options and tests log entries against it. parseCommandLine reads
// the arguments, sends both time bounds through parseTime with one shared `now`, and returns at
// the first problem it meets, so the Options may be half filled unless the result is Run.
// Options::matches then judges one entry at a time by those filters and asks isMissed for the
// missed-call filter. An entry counts as a missed call by the same list of call protocols wherever
// isMissed is used.
bool isMissed(const Halvoro::LogEntry &entry, const QStringList &callProtocols)
{
    // Protocol names are compared exactly, case included: with the list "sip", an entry over "SIP"
    // is not a missed call. With an empty list nothing is.
    return entry.incoming && entry.connectTime == 0 && callProtocols.contains(entry.protocol);
}

// The first filter that fails rejects the entry. A filter that was not given is an empty list, an
// empty optional or a false flag and lets everything through, so default Options match every
// entry. `last` is not tested here, because it depends on the other matching entries and not on
// this one alone.
bool Options::matches(const Halvoro::LogEntry &entry) const
{
    if (!protocols.isEmpty() && !protocols.contains(entry.protocol))
        return false;
    // The start time is widened to a signed type because the bound can be negative: an offset
    // reaching back past 1970 gives one, and every entry then lies after it.
    if (since && qint64(entry.startTime) < *since)
        return false;
    if (until && qint64(entry.startTime) > *until)
        return false;
    // Both directions given select both.
    if (incoming != outgoing && entry.incoming != incoming)
        return false;
    // isMissed() requires an incoming entry, so --missed together with --outgoing alone selects
    // nothing.
    if (missed && !isMissed(entry, callProtocols))
        return false;
    // One contact in common is enough. An entry without contacts fails as soon as any contact is
    // asked for.
    if (!contacts.isEmpty()) {
        bool found = false;
        for (const QString &contact : entry.contacts) {
            if (contacts.contains(contact)) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

// The offset form is tried first, then the date form. The patterns check only the shape; whether
// the day or the time exists is left to QDate and QTime, so 2026-02-30 passes the pattern and is
// still refused.
std::optional<qint64> parseTime(const QString &text, qint64 now, bool endOfPeriod)
{
    // Nine digits at most keep the arithmetic in range: 999999999 weeks are about 6 * 10^14
    // seconds, far below the limit of qint64.
    static const QRegularExpression offset(QStringLiteral("^-(\\d{1,9})([smhdw])$"));
    static const QRegularExpression dateTime(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})(?:[ T](\\d{2}):(\\d{2})(?::(\\d{2}))?)?$"));

    QRegularExpressionMatch match = offset.match(text);
    if (match.hasMatch()) {
        static const QString units = QStringLiteral("smhdw");
        // Each factor stands at the index of its letter in `units`, so the two must keep the same
        // order. For "-2h", h has index 2, which gives 2 * 3600 = 7200 seconds before `now`. An
        // offset names a single second, so `endOfPeriod` does not change it.
        static const qint64 seconds[] = {1, 60, 3600, 86400, 7 * 86400};
        return now - match.captured(1).toLongLong() * seconds[units.indexOf(match.captured(2))];
    }

    match = dateTime.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                     match.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    // Hours and minutes are optional only together, so an empty hour means that the value is a
    // date alone.
    if (match.captured(4).isEmpty()) {
        // A whole day, from local midnight to the next (days are not always 24 hours long).
        const QDate day = endOfPeriod ? date.addDays(1) : date;
        const qint64 midnight = QDateTime(day, QTime(0, 0)).toSecsSinceEpoch();
        // The last second of a day is the one before the next midnight: 2026-12-23 as an end gives
        // 23:59:59 of that day.
        return endOfPeriod ? midnight - 1 : midnight;
    }
    // Remembered apart from the value, because "14:05" names a whole minute and "14:05:00" a
    // single second, though both make the same QTime.
    const bool withSeconds = !match.captured(6).isEmpty();
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     withSeconds ? match.captured(6).toInt() : 0);
    if (!time.isValid())
        return std::nullopt;
    const qint64 seconds = QDateTime(date, time).toSecsSinceEpoch();
    // As an end, "14:05" becomes 14:05:59, while "14:05:00" stays as it is.
    return endOfPeriod && !withSeconds ? seconds + 59 : seconds;
}

namespace {
// Shows where a value from the command line begins and ends within a message, so that an empty one
// is still visible as "".
QString quoted(const QString &value)
{
    return QLatin1Char('"') + value + QLatin1Char('"');
}
} // namespace

// The order of the checks matters: syntax first, then help and version, then single values, then
// options that exclude each other. Run is returned only at the very end, when every check has
// passed.
ParseResult parseCommandLine(const QStringList &arguments, qint64 now, Options *options,
                             QString *error, QString *text)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows the channels that the Halvoro logger recorded, read from the logger on the session "
        "bus."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption contact(QStringLiteral("contact"),
                                     QStringLiteral("Only entries with this contact (exact; "
                                                    "repeat for any of several)."),
                                     QStringLiteral("id"));
    const QCommandLineOption protocol(QStringLiteral("protocol"),
                                      QStringLiteral("Only entries over this protocol (exact; "
                                                     "repeat for any of several)."),
                                      QStringLiteral("protocol"));
    const QCommandLineOption since(
        QStringLiteral("since"),
        QStringLiteral("Only entries that started at or after this time: YYYY-MM-DD, "
                       "\"YYYY-MM-DD HH:MM[:SS]\" (local time) or an offset like -2h, -7d."),
        QStringLiteral("time"));
    const QCommandLineOption until(
        QStringLiteral("until"),
        QStringLiteral("Only entries that started at or before this time, in the forms of "
                       "--since; a day or a minute is included whole."),
        QStringLiteral("time"));
    const QCommandLineOption incoming(QStringLiteral("incoming"),
                                      QStringLiteral("Only channels that the other side opened."));
    const QCommandLineOption outgoing(QStringLiteral("outgoing"),
                                      QStringLiteral("Only channels opened from here."));
    const QCommandLineOption missed(
        QStringLiteral("missed"),
        QStringLiteral("Only missed calls: incoming entries over the call protocols that never "
                       "connected."));
    const QCommandLineOption last(QStringLiteral("last"),
                                  QStringLiteral("Only the last n of the matching entries."),
                                  QStringLiteral("n"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("Output form: table (default), json (JSON "
                                                   "Lines) or csv."),
                                    QStringLiteral("form"), QStringLiteral("table"));
    const QCommandLineOption stats(QStringLiteral("stats"),
                                   QStringLiteral("Totals per contact instead of the entries: "
                                                  "chats, calls, total and longest duration, "
                                                  "last time."));
    const QCommandLineOption by(QStringLiteral("by"),
                                QStringLiteral("With --stats: totals per contact (default) or "
                                               "per protocol."),
                                QStringLiteral("contact|protocol"), QStringLiteral("contact"));
    const QCommandLineOption callProtocols(
        QStringLiteral("call-protocols"),
        QStringLiteral("The protocols whose entries are calls, comma-separated (default sip): "
                       "only a call can be missed, and --stats counts them as calls; entries over "
                       "any other protocol are chats."),
        QStringLiteral("list"), QStringLiteral("sip"));
    const QCommandLineOption follow(
        QStringLiteral("follow"),
        QStringLiteral("After the matching entries, show each new one as the logger stores it, "
                       "until interrupted."));
    const QCommandLineOption forget(
        QStringLiteral("forget"),
        QStringLiteral("Remove the matching entries from the log instead of showing them, after "
                       "saying how many and asking; with no filter, the whole log."));
    const QCommandLineOption yes(QStringLiteral("yes"),
                                 QStringLiteral("With --forget: remove without asking."));
    parser.addOptions({contact, protocol, since, until, incoming, outgoing, missed, last, format,
                       stats, by, callProtocols, follow, forget, yes});

    // parse() only reports a problem, where process() would print it and end the program itself;
    // the exit status and the output stay with the caller.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return ParseResult::Error;
    }
    // addHelpOption() returns only the plain help option, so --help-all is looked up by its name.
    // Help comes before the checks below, so it is shown even beside a bad value such as --last x;
    // an unknown option has already failed above.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Qt names the program by the path it was started with; the help names it plainly.
        *text = parser.helpText();
        *text = QStringLiteral("Usage: channellog") + text->mid(text->indexOf(QLatin1String(" [")));
        return ParseResult::Help;
    }
    if (parser.isSet(version)) {
        *text = QCoreApplication::applicationName() + QLatin1Char(' ')
                + QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return ParseResult::Version;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument %1: channellog takes options only")
                     .arg(quoted(parser.positionalArguments().constFirst()));
        return ParseResult::Error;
    }

    // values() gives every value of a repeated option, and an empty list when the option is
    // absent, which matches() takes as no filter.
    options->contacts = parser.values(contact);
    options->protocols = parser.values(protocol);
    // An empty value would still make the list non-empty, and matches() would then look for a
    // contact with an empty name instead of leaving the filter out.
    for (const QString &value : std::as_const(options->contacts)) {
        if (value.isEmpty()) {
            *error = QStringLiteral("--contact: the contact must not be empty");
            return ParseResult::Error;
        }
    }
    for (const QString &value : std::as_const(options->protocols)) {
        if (value.isEmpty()) {
            *error = QStringLiteral("--protocol: the protocol must not be empty");
            return ParseResult::Error;
        }
    }

    // Returns true when the option is absent, leaving the optional empty, or when its value was
    // read. On false, `error` is already set and the caller only has to return.
    const auto readTime = [&](const QCommandLineOption &option, bool endOfPeriod,
                              std::optional<qint64> *time) {
        if (!parser.isSet(option))
            return true;
        const QString value = parser.value(option);
        *time = parseTime(value, now, endOfPeriod);
        if (!*time)
            *error = QStringLiteral("--%1: %2 is not a time: give YYYY-MM-DD, \"YYYY-MM-DD "
                                    "HH:MM[:SS]\" or an offset like -2h or -7d")
                         .arg(option.names().constFirst(), quoted(value));
        return bool(*time);
    };
    // Read ahead of the time bounds, because the message for reversed bounds below depends on it.
    options->forget = parser.isSet(forget);
    options->yes = parser.isSet(yes);
    // The start takes the first second of a day and the end its last, so the same date given to
    // both selects that whole day and does not count as reversed. The || stops at the first bad
    // value, so its message is not overwritten.
    if (!readTime(since, false, &options->since) || !readTime(until, true, &options->until))
        return ParseResult::Error;
    // Equal bounds are accepted: both are inclusive, so they select the entries of one second.
    if (options->since && options->until && *options->since > *options->until) {
        *error = QStringLiteral("--since %1 is later than --until %2")
                     .arg(quoted(parser.value(since)), quoted(parser.value(until)));
        if (options->forget)
            *error += QStringLiteral(": no entries were removed");
        return ParseResult::Error;
    }

    options->incoming = parser.isSet(incoming);
    options->outgoing = parser.isSet(outgoing);
    options->missed = parser.isSet(missed);

    if (parser.isSet(last)) {
        // Refuses signs and spaces, and 18 digits at most always fit in a quint64, so the
        // conversion below cannot overflow.
        static const QRegularExpression digits(QStringLiteral("^\\d{1,18}$"));
        const QString value = parser.value(last);
        if (!digits.match(value).hasMatch()) {
            *error = QStringLiteral("--last: %1 is not a number of entries (0 or more)")
                         .arg(quoted(value));
            return ParseResult::Error;
        }
        // 0 is a value of its own here: the optional is then set, unlike when --last is absent.
        options->last = value.toULongLong();
    }

    // Without --format this is the option's default, "table", so the absent case needs no branch.
    // The comparison is exact: "JSON" is refused.
    const QString form = parser.value(format);
    if (form == QLatin1String("table"))
        options->format = Format::Table;
    else if (form == QLatin1String("json"))
        options->format = Format::Json;
    else if (form == QLatin1String("csv"))
        options->format = Format::Csv;
    else {
        *error =
            QStringLiteral("--format: %1 is not a form: give table, json or csv").arg(quoted(form));
        return ParseResult::Error;
    }

    options->stats = parser.isSet(stats);
    options->follow = parser.isSet(follow);
    // Asks whether the option was given, because its value is "contact" even when it was not. So
    // --by contact without --stats is refused as well.
    if (parser.isSet(by) && !options->stats) {
        *error = QStringLiteral("--by goes with --stats only");
        return ParseResult::Error;
    }
    const QString group = parser.value(by);
    if (group == QLatin1String("contact"))
        options->by = GroupBy::Contact;
    else if (group == QLatin1String("protocol"))
        options->by = GroupBy::Protocol;
    else {
        *error = QStringLiteral("--by: %1 is not a grouping: give contact or protocol")
                     .arg(quoted(group));
        return ParseResult::Error;
    }
    // Empty parts are dropped: "sip,,tel" gives two protocols, and "," gives none, so that every
    // entry counts as a chat and no call is missed. Spaces are kept as part of a name.
    options->callProtocols =
        parser.value(callProtocols).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (options->stats && options->follow) {
        *error = QStringLiteral("--follow cannot be combined with --stats: totals are written "
                                "once, at the end");
        return ParseResult::Error;
    }
    if (options->yes && !options->forget) {
        *error = QStringLiteral("--yes goes with --forget only");
        return ParseResult::Error;
    }
    // --by needs no test in the list below: without --stats it was refused above, and --stats is
    // refused here. The filters and --last may stand beside --forget, since they choose what is
    // removed.
    if (options->forget) {
        // --forget writes no entries: an option about how they are shown has no place beside it.
        for (const QCommandLineOption *shown : {&format, &stats, &follow}) {
            if (parser.isSet(*shown)) {
                *error = QStringLiteral("--forget cannot be combined with --%1: it removes the "
                                        "entries instead of showing them")
                             .arg(shown->names().constFirst());
                return ParseResult::Error;
            }
        }
    }
    return ParseResult::Run;
}
