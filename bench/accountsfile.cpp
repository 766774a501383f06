// SPDX-License-Identifier: LGPL-2.1-or-later
// The accounts file's reader beside Qt's JSON reader taking the same file one account line at a
// time, with the same checks of its shape, over files of 10, 1,000 and 10,000 accounts as halvorod
// writes them (five settings each, one a password, its secrets recorded).
//   bench_accountsfile [--rounds N] [--sizes 10,1000,10000] [--only ours|qt --size N]
// Each round reads the file with both readers, in an order that alternates, and the ratio
// (Qt's / ours) is taken within the round: median and range over the rounds, and the median time
// of each. --only reads one file once with one reader, for valgrind's callgrind to count.
// Both readers' results are compared once per size; status 1 when they differ.
#include "benchsupport.h"
#include "fileaccountformat.h"
#include "samecontent.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Handles run from 1 to `count`, so `count + 1` is the first handle not yet taken. Each account
// marks `password` as its one secret, which makes both readers go through their handling of the
// secrets list too.
QByteArray generated(uint count)
{
    FileAccountFormat::Writer writer(count + 1, qsizetype(count) * 260);
    for (uint handle = 1; handle <= count; ++handle) {
        const QVariantMap settings{
            {QStringLiteral("protocol"), QStringLiteral("irc")},
            {QStringLiteral("account"), QStringLiteral("user%1").arg(handle)},
            {QStringLiteral("server"), QStringLiteral("irc.example.org")},
            {QStringLiteral("port"), 6667},
            {QStringLiteral("password"), QStringLiteral("secret")}};
        writer.add(
            FileAccountFormat::encoded(handle, settings, QStringList{QStringLiteral("password")}));
    }
    return writer.finish();
}

// A whole number of JSON in [low, high].
bool whole(const QJsonValue &value, qint64 low, qint64 high, qint64 *out)
{
    // A missing key arrives as an undefined value and fails here, so callers need not test for
    // presence first. `out` is written only on success.
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The range is checked on the double, before any conversion to an integer. The bounds used
    // here fit in 32 bits and are therefore exact as doubles: 4294967295 passes as a `uint`, while
    // 4294967296, -1 and 1.5 are refused.
    if (number != std::floor(number) || number < double(low) || number > double(high))
        return false;
    *out = value.toInteger(qint64(number));
    return true;
}

// Turns one `{"type": ..., "value": ...}` object into the variant its type name calls for. The
// JSON value must have the matching kind, since Qt's `to...()` conversions would otherwise quietly
// give a default such as 0 or an empty string.
bool settingOf(const QJsonValue &json, QVariant *value)
{
    if (!json.isObject())
        return false;
    const QJsonObject setting = json.toObject();
    const QJsonValue type = setting.value(QLatin1String("type"));
    // An iterator tells an absent `value` key from a present one, and saves a second lookup below.
    const auto found = setting.constFind(QLatin1String("value"));
    if (!type.isString() || found == setting.constEnd())
        return false;
    const QString name = type.toString();
    const QJsonValue given = found.value();
    if (name == QLatin1String("i") || name == QLatin1String("u")) {
        const bool isInt = name == QLatin1String("i");
        qint64 number = 0;
        // The limits depend on the type: -1 is accepted for `i` and refused for `u`, and
        // 3000000000 the other way round. The casts below therefore cannot change the number.
        if (!whole(given, isInt ? std::numeric_limits<int>::min() : 0,
                   isInt ? std::numeric_limits<int>::max() : std::numeric_limits<uint>::max(),
                   &number))
            return false;
        *value = isInt ? QVariant(int(number)) : QVariant(uint(number));
    } else if (name == QLatin1String("b")) {
        if (!given.isBool())
            return false;
        *value = given.toBool();
    } else if (name == QLatin1String("as")) {
        if (!given.isArray())
            return false;
        QStringList list;
        // One item that is not a string refuses the whole setting; `*value` is assigned only after
        // the loop.
        for (const QJsonValue &item : given.toArray()) {
            if (!item.isString())
                return false;
            list.append(item.toString());
        }
        *value = list;
    } else {
        if (!given.isString())
            return false;
        *value = given.toString();
    }
    return true;
}

// One account line, as halvorod writes it, through QJsonDocument.
bool accountOf(const QByteArray &line, FileAccountFormat::Account *entry)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parsed);
    // The parse must end without error and give an object, so text left over after the closing
    // brace, such as a comma, refuses the line too.
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject account = document.object();
    qint64 handle = 0;
    const QJsonValue settings = account.value(QLatin1String("settings"));
    // The lower bound of 1 refuses handle 0 as well as a missing handle.
    if (!whole(account.value(QLatin1String("handle")), 1, std::numeric_limits<uint>::max(), &handle)
        || !settings.isObject())
        return false;
    const QJsonObject map = settings.toObject();
    // Settings go into `entry` as they are read, so a failure further on leaves it partly filled.
    // The caller must drop the entry when this returns false.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        QVariant value;
        if (!settingOf(it.value(), &value))
            return false;
        entry->settings.insert(it.key(), value);
    }
    // The secrets list is optional: without it `entry->secrets` stays as it was. When present, it
    // must be an array of strings.
    const auto secrets = account.constFind(QLatin1String("secrets"));
    if (secrets != account.constEnd()) {
        if (!secrets->isArray())
            return false;
        QStringList names;
        for (const QJsonValue &item : secrets->toArray()) {
            if (!item.isString())
                return false;
            names.append(item.toString());
        }
        entry->secrets = names;
    }
    entry->handle = uint(handle);
    // The text kept is the line as the caller passed it, already without its indentation and
    // separating comma.
    entry->json = line;
    return true;
}

// The file as halvorod writes it, one account a line; nothing for any other layout.
std::optional<FileAccountFormat::Content> readByLine(const QByteArray &text)
{
    const QList<QByteArray> lines = text.split('\n');
    const QByteArray head = "    \"nextHandle\": ";
    if (lines.size() < 5 || lines.at(0) != "{" || !lines.at(1).startsWith(head)
        || !lines.at(1).endsWith(',') || lines.at(2) != "    \"accounts\": [")
        return std::nullopt;
    FileAccountFormat::Content content;
    bool ok = false;
    // What lies between the prefix and the final comma must be a number as a whole: for 10
    // generated accounts the text is `11`.
    const qint64 next =
        lines.at(1).mid(head.size(), lines.at(1).size() - head.size() - 1).toLongLong(&ok);
    if (!ok || next < 0 || next > std::numeric_limits<uint>::max())
        return std::nullopt;
    content.nextHandle = uint(next);
    QSet<uint> seen;
    const qsizetype last = lines.size() - 4; // "    ]", "}", ""
    content.accounts.reserve(last - 2);
    for (qsizetype i = 3; i <= last; ++i) {
        QByteArray line = lines.at(i).trimmed();
        // Each account but the last must be followed by a comma. One after the last account is not
        // removed, and so makes its JSON parse fail.
        if (i < last) {
            if (!line.endsWith(','))
                return std::nullopt;
            line.chop(1);
        }
        FileAccountFormat::Account entry;
        // A handle that appears twice refuses the whole file, not just the second entry.
        if (!accountOf(line, &entry) || seen.contains(entry.handle))
            return std::nullopt;
        seen.insert(entry.handle);
        content.accounts.append(entry);
    }
    // `last + 3` is the index of the final line, so these lookups stay inside the list.
    if (lines.at(last + 1) != "    ]" || lines.at(last + 2) != "}" || !lines.at(last + 3).isEmpty())
        return std::nullopt;
    return content;
}

// Drops the error text, giving the reader the same signature as `readByLine()` so that `timed()`
// can take either.
std::optional<FileAccountFormat::Content> readOurs(const QByteArray &text)
{
    QString error;
    return FileAccountFormat::read(text, &error);
}

// Times one read in milliseconds. The result lives until the function returns, after the clock has
// been read, so freeing it is not counted. A failed read ends the program with status 1.
template <typename Read> double timed(Read read, const QByteArray &text)
{
    QElapsedTimer timer;
    timer.start();
    const auto content = read(text);
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    if (!content)
        std::exit(1);
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The accounts file's reader beside Qt's JSON reader, one line at a time."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({{QStringLiteral("rounds"), QStringLiteral("Rounds (21)."),
                        QStringLiteral("n"), QStringLiteral("21")},
                       {QStringLiteral("sizes"), QStringLiteral("Accounts per file."),
                        QStringLiteral("list"), QStringLiteral("10,1000,10000")},
                       {QStringLiteral("only"), QStringLiteral("Read once with one reader."),
                        QStringLiteral("ours|qt")},
                       {QStringLiteral("size"), QStringLiteral("Accounts for --only."),
                        QStringLiteral("n"), QStringLiteral("10000")}});
    // Handles `--help`, `--version` and unknown options itself, and ends the program for them.
    parser.process(app);

    if (parser.isSet(QStringLiteral("only"))) {
        // The text is generated in the same process, so a count over the whole run includes that
        // work besides the read.
        const QByteArray text = generated(parser.value(QStringLiteral("size")).toUInt());
        const bool qt = parser.value(QStringLiteral("only")) == QLatin1String("qt");
        return (qt ? readByLine(text) : readOurs(text)) ? 0 : 1;
    }
    const int rounds = parser.value(QStringLiteral("rounds")).toInt();
    std::printf("%8s %9s %12s %12s %22s\n", "accounts", "file", "ours", "Qt by line",
                "Qt / ours (range)");
    for (const QString &size : parser.value(QStringLiteral("sizes")).split(QLatin1Char(','))) {
        const QByteArray text = generated(size.toUInt());
        const auto ours = readOurs(text);
        const auto qt = readByLine(text);
        // Compared before any timing, so no figures are printed for a size at which the readers
        // disagree.
        if (!ours || !qt || !sameContent(*ours, *qt, true)) {
            std::fprintf(stderr, "the readers differ at %s accounts\n", qPrintable(size));
            return 1;
        }
        // Enough reads a round that the small files are not timer noise.
        const int repeat = std::max(1, 20000 / std::max(1, int(size.toUInt())));
        QList<double> oursTimes, qtTimes, ratios;
        for (int round = 0; round < rounds; ++round) {
            double a = 0, b = 0;
            for (int turn = 0; turn < 2; ++turn) {
                // Even rounds start with `readOurs`, odd ones with `readByLine`, so neither always
                // gets the benefit or cost of going first.
                if ((round + turn) % 2 == 0)
                    for (int i = 0; i < repeat; ++i)
                        a += timed(readOurs, text);
                else
                    for (int i = 0; i < repeat; ++i)
                        b += timed(readByLine, text);
            }
            oursTimes.append(a / repeat);
            qtTimes.append(b / repeat);
            // Both sums cover the same number of reads, so `repeat` cancels out. A ratio above 1
            // means that `readOurs` was faster.
            ratios.append(b / a);
        }
        // The median of the per-round ratios, which need not equal the quotient of the two median
        // times printed beside it.
        const Bench::Spread ratio = Bench::spread(ratios);
        std::printf("%8s %7lld K %9.3f ms %9.3f ms %8.2f (%.2f-%.2f)\n", qPrintable(size),
                    qlonglong(text.size() / 1024), Bench::spread(oursTimes).median,
                    Bench::spread(qtTimes).median, ratio.median, ratio.low, ratio.high);
    }
    return 0;
}
