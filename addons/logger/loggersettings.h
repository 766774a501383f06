// SPDX-License-Identifier: LGPL-2.1-or-later
// The user's settings of the logger, $XDG_CONFIG_HOME/halvoro/logger.conf: how many days of the
// log to keep, and whom and which protocols never to record; and the removal of what is older,
// at start and every hour.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

class Log;

struct LoggerSettings
{
    std::optional<int> keepDays; // none: keep everything
    QStringList neverLog;        // contact ids, as the log holds them
    QStringList neverLogProtocols;
    bool badKeepDays = false; // a keep-days line was wrong: everything is kept

    // key=value lines; empty lines and lines beginning with # are skipped. A line it cannot use
    // is said on the warning channel, with its number and text, and changes nothing; no file is
    // no settings.
    static LoggerSettings read(const QString &path);
    // The same from the file's text.
    static LoggerSettings parse(const QByteArray &text, const QString &path, QStringList *warnings);
};

// Where the settings are read from.
QString loggerSettingsPath();

// Removes the entries that ended more than the given number of days back, now and then at every
// interval, by the clock given (Unix seconds).
class Retention : public QObject
{
    Q_OBJECT
public:
    static constexpr int hourMs = 3600 * 1000;

    Retention(Log *log, std::function<qint64()> clock, int intervalMs = hourMs,
              QObject *parent = nullptr);

    // Starts a removal now when there are days to keep; none stops the timer.
    void setKeepDays(std::optional<int> days);

private:
    void removeOld();

    Log *m_log;
    std::function<qint64()> m_clock;
    std::optional<int> m_days;
    QTimer m_timer;
};
