// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger run as a process on the test's private bus, under a home directory of its own, and
// a client of its log interface.
#pragma once

#include "halvorotypes.h"
#include "logproxy.h"
#include "toolrunner.h"

#include <QByteArray>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

// A temporary HOME, with or without its .Halvoro directory.
class LoggerHome
{
public:
    explicit LoggerHome(bool withDirectory = true);
    QString path() const { return m_dir.path(); }
    QString logFile() const { return m_dir.path() + QStringLiteral("/.Halvoro/channel.log"); }
    // Writes the log file as given, creating .Halvoro if needed.
    bool write(const QByteArray &content) const;
    // The log file's content; null when it does not exist.
    QByteArray read() const;
    // The logger's environment: the test's bus and this HOME.
    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_dir;
};

class LoggerRun
{
public:
    LoggerRun() = default;
    LoggerRun(const LoggerRun &) = delete;
    LoggerRun &operator=(const LoggerRun &) = delete;
    // A logger still running (a failed test) is killed.
    ~LoggerRun();

    // Starts the logger and waits until it owns de.norvacet.Halvoro.Log (when `owning`) or has
    // written its start-up lines. The name must be free before.
    bool start(const QProcessEnvironment &environment, bool owning = true);
    // What the logger has written to standard error up to now.
    QByteArray output();
    // Waits until the logger has written `needle`.
    bool waitFor(const QByteArray &needle);
    // Ends the logger with `signal` and, if it owned the name, waits until the name is free.
    ToolResult stop(int signal);
    // Waits for the logger to end by itself.
    ToolResult finish();
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_seen;
    bool m_owning = false;
};

// The start-up lines of a logger reading `file`, up to the ">>>" lines.
QByteArray readingLine(const QString &file);
QByteArray readLine(int count);

using LogProxy = DeNorvacetHalvoroLogInterface;
// A client of the running logger's /Log.
std::unique_ptr<LogProxy> logProxy();

Halvoro::LogEntry logEntry(uint start, uint connect, uint end, const QString &protocol,
                           bool incoming, const QStringList &contacts);
// An entry as a comparable list of its six fields.
QVariantList fields(const Halvoro::LogEntry &entry);
// A name as the log file holds it: %, :, ",", white space and control characters as %XX.
QByteArray escapedName(const QString &name);
// The line the log file holds for an entry.
QByteArray fileLine(const Halvoro::LogEntry &entry);
// Hands a channel of a connection to the running logger's /ChannelHandler as the daemon does
// (the connection's bus name serves the channel too); answers the reply or the error.
QDBusMessage handChannel(const QString &connectionService, const QString &connectionPath,
                         const QString &channelPath, bool incoming);
// The same, sent without waiting for the answer.
QDBusPendingCall sendChannel(const QString &connectionService, const QString &connectionPath,
                             const QString &channelPath, bool incoming);
// All entries that the logger serves, as numberOfEntries and getEntry give them.
QList<QVariantList> servedEntries(LogProxy &log);
// The entries a logger started under `home` serves; it is stopped again. A failed start or stop
// gives a list holding the word "failed".
QList<QVariantList> entriesAtNextStart(const LoggerHome &home);

// A logger started under a HOME of its own, a client of its /Log, and a spy on the entries it
// announces.
struct StartedLogger
{
    explicit StartedLogger(bool withDirectory = true)
        : home(withDirectory)
    {}
    // Writes the log file with `content` unless that is null, starts the logger (which must own
    // the name) and connects to it.
    bool start(const QByteArray &content = QByteArray());

    LoggerHome home;
    LoggerRun logger;
    std::unique_ptr<LogProxy> log;
    std::unique_ptr<QSignalSpy> added; // newEntry
};
