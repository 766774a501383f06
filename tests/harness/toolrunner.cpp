// SPDX-License-Identifier: LGPL-2.1-or-later
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>

// Starts built programs in a controlled environment and gathers their standard error and exit
// status. A one-shot run goes through startProgram() to toolEnd(). A long-running program is
// started, watched with waitForError() or waitUntilCatching(), then finished by endProgram() or
// waitForEnd(). Reading standard error consumes it, so the caller hands the bytes read so far from
// one wait to the next in `seen`.
QProcessEnvironment toolEnvironment(Bus bus)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The QT_ variables change the form or the choice of messages Qt writes, which would upset
    // exact comparisons of standard error.
    for (const char *name : {"DISPLAY", "QT_MESSAGE_PATTERN", "QT_LOGGING_RULES", "QT_LOGGING_CONF",
                             "DBUS_SYSTEM_BUS_ADDRESS"})
        environment.remove(QString::fromLatin1(name));
    // Arguments are read by the locale's encoding: the same one wherever the tests run.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // An address that cannot be connected to is set rather than none, because libdbus looks for a
    // session bus by itself when the variable is missing.
    if (bus == Bus::None)
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    else
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    return environment;
}

QString programPath(const QString &program)
{
    return QStringLiteral(HALVORO_BIN_DIR "/") + program;
}

std::unique_ptr<QProcess> startProgram(const QString &program, const QStringList &arguments,
                                       const QProcessEnvironment &environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    // Runs in the child before exec, and the setting survives exec: the kernel kills the program
    // if the test dies first.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(programPath(program), arguments);
    return process;
}

std::unique_ptr<QProcess> startService(const QString &program, const QString &service,
                                       const QProcessEnvironment &environment)
{
    std::unique_ptr<QProcess> process = startProgram(program, {}, environment);
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    // On a time-out the local QProcess is destroyed, which kills the program, so a null result
    // leaves nothing running. `environment` must point at the same bus as this process, or the
    // name never shows up here.
    if (!QTest::qWaitFor([&] { return bus->isServiceRegistered(service).value(); }, 15000))
        return {};
    return process;
}

QProcessEnvironment withXdgFolders(QProcessEnvironment environment, const QString &home)
{
    // Only the variables are set; the folders are not made, and HOME keeps its value.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), home + QStringLiteral("/system"));
    return environment;
}

uint handleFrom(const ToolResult &added)
{
    const QByteArray prefix = "Success: Account Handle is: ";
    // Both the status and the prefix must fit. "Success: Account Handle is: 7" and a newline gives
    // 7; text that is no number gives 0, like a failure.
    if (added.exitStatus != 0 || !added.standardError.startsWith(prefix))
        return 0;
    return added.standardError.mid(prefix.size()).trimmed().toUInt();
}

QList<uint> listedHandles(const ToolResult &listed)
{
    QList<uint> handles;
    // MultilineOption lets ^ and $ match at each line, and the space after the colon is required:
    // "Accounthandle 3 : " gives 3.
    static const QRegularExpression line(QStringLiteral("^Accounthandle (\\d+) : $"),
                                         QRegularExpression::MultilineOption);
    auto matches = line.globalMatch(QString::fromUtf8(listed.standardError));
    while (matches.hasNext())
        handles << matches.next().captured(1).toUInt();
    return handles;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // The order matters: opening the file fails while its folder is missing. Existing content is
    // replaced.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
           && file.write(content) == content.size();
}

bool makeOddFile(const QString &path, const QString &thing, const QByteArray &content, qint64 size)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    if (thing == QLatin1String("FIFO"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (thing == QLatin1String("link to /dev/zero"))
        return QFile::link(QStringLiteral("/dev/zero"), path);
    if (thing == QLatin1String("folder"))
        return QDir().mkpath(path);
    QFile file(path);
    // `size` is the final length, applied after writing: a larger one adds the hole, a smaller one
    // cuts `content`, and the default 0 leaves the file empty.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
           && file.resize(size);
}

ToolResult runTool(const QString &program, const QStringList &arguments, Bus bus, int timeoutMs)
{
    return runTool(program, arguments, toolEnvironment(bus), timeoutMs);
}

namespace {
// Waits for a started tool to end, killing it at the time-out.
ToolResult toolEnd(QProcess &process, int timeoutMs)
{
    // The event loop runs while we wait, so that fakes in this process answer the tool's calls.
    const bool ended =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    // The wait after the kill lets the process finish, so that the output read below is complete.
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    ToolResult result;
    result.standardError = process.readAllStandardError();
    // A killed tool counts as not ended normally, and its status is then -1, which no real exit
    // code equals.
    result.exitedNormally = ended && process.exitStatus() == QProcess::NormalExit;
    result.exitStatus = result.exitedNormally ? process.exitCode() : -1;
    return result;
}
} // namespace

ToolResult runTool(const QString &program, const QStringList &arguments,
                   const QProcessEnvironment &environment, int timeoutMs)
{
    // The temporary unique_ptr lives until the end of the full expression, so the process outlasts
    // toolEnd().
    return toolEnd(*startProgram(program, arguments, environment), timeoutMs);
}

ToolResult runToolWithBytes(const QString &program, const QList<QByteArray> &arguments,
                            const QProcessEnvironment &environment, int timeoutMs)
{
    // QProcess passes text; bash turns each argument's \xHH back into its byte and execs the
    // program, which keeps the process.
    QStringList escaped{
        QStringLiteral("-c"),
        QStringLiteral("program=$1; shift; bytes=(); for a; do printf -v b %b \"$a\"; "
                       "bytes+=(\"$b\"); done; exec \"$program\" \"${bytes[@]}\""),
        QStringLiteral("bash"), programPath(program)};
    // Every byte is escaped, letters too, so bash finds nothing of its own to interpret. Two
    // digits are always written, so a following character cannot be taken into the number: a line
    // feed and "1" become \x0a\x31. The uchar cast keeps bytes from 0x80 up from turning negative.
    // A NUL byte cannot be passed, since it ends an argument.
    for (const QByteArray &argument : arguments) {
        QString text;
        for (const char c : argument)
            text += QStringLiteral("\\x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
        escaped.append(text);
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(QStringLiteral("bash"), escaped);
    return toolEnd(process, timeoutMs);
}

bool waitForError(QProcess &process, QByteArray &seen, const QByteArray &needle, int timeoutMs)
{
    return QTest::qWaitFor(
               [&] {
                   // Appending before searching finds a needle split over two reads. A needle
                   // already in `seen` from an earlier wait matches at once.
                   seen += process.readAllStandardError();
                   return seen.contains(needle) || process.state() == QProcess::NotRunning;
               },
               timeoutMs)
           && seen.contains(needle);
}

bool waitUntilCatching(QProcess &process, int signal, int timeoutMs)
{
    // SigCgt in /proc/<pid>/status: the signals the process has a handler for, as a hex mask.
    const quint64 bit = quint64(1) << (signal - 1);
    return QTest::qWaitFor(
        [&] {
            QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
            if (process.state() != QProcess::Running || !status.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("SigCgt:"))
                    return (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit) != 0;
            }
            return false;
        },
        timeoutMs);
}

ToolResult endProgram(QProcess &process, int signal, QByteArray seen)
{
    // processId() is 0 once the process has ended, and kill() with 0 would signal the test's own
    // process group.
    if (process.state() != QProcess::NotRunning)
        ::kill(pid_t(process.processId()), signal);
    return waitForEnd(process, seen);
}

// `seen` is a copy, so the caller's own buffer stays as it was and the full output is in the
// result.
ToolResult waitForEnd(QProcess &process, QByteArray seen, int timeoutMs)
{
    const bool ended = QTest::qWaitFor(
        [&] {
            seen += process.readAllStandardError();
            return process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    // Picks up what arrived after the last poll, including output written just before a kill at
    // the time-out.
    seen += process.readAllStandardError();
    ToolResult result;
    result.standardError = seen;
    result.exitedNormally = ended && process.exitStatus() == QProcess::NormalExit;
    result.exitStatus = result.exitedNormally ? process.exitCode() : -1;
    return result;
}
