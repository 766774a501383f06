// SPDX-License-Identifier: LGPL-2.1-or-later
#include "loggersettings.h"

#include "log.h"
#include "logselection.h"
#include "regularfile.h"
#include "toolframe.h"

#include <QRegularExpression>
#include <QStandardPaths>

namespace {
// More days than that would reach before 1970 from any time a 32-bit log can hold.
constexpr int mostDays = 100000;
} // namespace

QString loggerSettingsPath()
{
    // The generic location leaves the application's name out of the path, typically giving
    // ~/.config/halvoro/logger.conf.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/halvoro/logger.conf");
}

LoggerSettings LoggerSettings::read(const QString &path)
{
    // A file that cannot be read (a FIFO, a folder, one too large) is said and is no settings.
    const Halvoro::FileRead file = Halvoro::readRegularFile(path, Halvoro::settingsFileMax);
    // Both early returns give default settings, under which no entry is removed for its age and no
    // contact or protocol is excluded.
    if (file.result == Halvoro::FileRead::Unreadable) {
        Halvoro::warning() << "Cannot read" << path << file.error;
        return {};
    }
    if (file.result == Halvoro::FileRead::Absent)
        return {};
    QStringList warnings;
    const LoggerSettings settings = parse(file.content, path, &warnings);
    for (const QString &warning : std::as_const(warnings))
        Halvoro::warning() << warning.toUtf8().constData();
    return settings;
}

LoggerSettings LoggerSettings::parse(const QByteArray &text, const QString &path,
                                     QStringList *warnings)
{
    LoggerSettings settings;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype number = 0; number < lines.size(); ++number) {
        // Trimming also takes off the carriage return of a file with CRLF line ends.
        const QString line = QString::fromUtf8(lines.at(number)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const auto bad = [&](const QString &why) {
            warnings->append(
                QStringLiteral("%1:%2: %3: \"%4\"").arg(path).arg(number + 1).arg(why, line));
        };
        // The first equals sign separates key and value, so "never-log=a=b" gives the value "a=b".
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            bad(QStringLiteral("not a key=value line, ignored"));
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("keep-days")) {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
            // Six digits at most cannot overflow an int. Text that is no such number becomes 0 and
            // fails the range test below, as does 999999, which is over mostDays.
            const int days = digits.match(value).hasMatch() ? value.toInt() : 0;
            if (days < 1 || days > mostDays) {
                bad(QStringLiteral("keep-days takes a number of days from 1 to %1; the whole "
                                   "log is kept")
                        .arg(mostDays));
                // A good line elsewhere does not take its place: what was meant is unclear.
                settings.keepDays.reset();
                // The flag stays set for the rest of the file: 30, then "x", then 60 leaves
                // keepDays empty, so a mistake never leads to a removal.
                settings.badKeepDays = true;
            } else if (!settings.badKeepDays) {
                // Of several good lines the last one counts.
                settings.keepDays = days;
            }
        } else if (key == QLatin1String("never-log")
                   || key == QLatin1String("never-log-protocol")) {
            if (value.isEmpty()) {
                bad(QStringLiteral("%1 takes a value, ignored").arg(key));
                continue;
            }
            (key == QLatin1String("never-log") ? settings.neverLog : settings.neverLogProtocols)
                .append(value);
        } else {
            bad(QStringLiteral("unknown key, ignored"));
        }
    }
    return settings;
}

Retention::Retention(Log *log, std::function<qint64()> clock, int intervalMs, QObject *parent)
    : QObject(parent)
    , m_log(log)
    , m_clock(std::move(clock))
{
    // The timer is only prepared here; it first runs when setKeepDays gets a number of days.
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &Retention::removeOld);
}

void Retention::setKeepDays(std::optional<int> days)
{
    m_days = days;
    if (!m_days) {
        m_timer.stop();
        return;
    }
    // Starting a running timer begins its interval anew. The removal that follows at once makes up
    // for the tick this puts off.
    m_timer.start();
    removeOld();
}

void Retention::removeOld()
{
    if (!m_days)
        return;
    LogFilter filter;
    // The limit is worked out on each pass, so it moves with the clock. The product needs 64 bits:
    // 100000 days are 8,640,000,000 seconds. With 2 days and a clock at 1,000,000 the limit is
    // 827,200, and an entry that ended exactly then stays.
    filter.endedBefore = m_clock() - qint64(*m_days) * 86400;
    // The callback takes a copy, so its message names the days of this pass even if the setting
    // has changed when it runs.
    const int days = *m_days;
    m_log->remove(filter, [days](const LogChange &change) {
        if (!change.ok)
            Halvoro::warning() << "Cannot remove the entries older than" << days
                               << "days:" << change.error.toUtf8().constData();
        else if (change.matched > 0)
            Halvoro::debug() << "Removed" << change.matched << "entries older than" << days
                             << "days";
    });
}
