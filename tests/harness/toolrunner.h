// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a built program as a user would, on the test's private bus or with no bus at all, while the
// test's own event loop keeps its fakes answering.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <memory>

enum class Bus {
    Private, // the test's private session bus
    None,    // DBUS_SESSION_BUS_ADDRESS=disabled: and no DISPLAY
};

struct ToolResult
{
    QByteArray standardError;
    int exitStatus = -1;
    bool exitedNormally = false; // false: crashed, killed or still running at the time-out
};

// The environment a program gets: the test's, less what would change Qt's output or reach the
// user's bus.
QProcessEnvironment toolEnvironment(Bus bus);

// The path of a built program.
QString programPath(const QString &program);

// Runs the program to its end (at most timeoutMs) and returns what it wrote to standard error.
ToolResult runTool(const QString &program, const QStringList &arguments, Bus bus = Bus::Private,
                   int timeoutMs = 30000);
// The same with an environment of the caller's (toolEnvironment() with changes).
ToolResult runTool(const QString &program, const QStringList &arguments,
                   const QProcessEnvironment &environment, int timeoutMs = 30000);

// The same with arguments given as bytes, passed to the program exactly, also where they are not
// text in any encoding.
ToolResult runToolWithBytes(const QString &program, const QList<QByteArray> &arguments,
                            const QProcessEnvironment &environment, int timeoutMs = 30000);

// For programs that keep running: starts the program and returns it; the caller ends it.
std::unique_ptr<QProcess>
startProgram(const QString &program, const QStringList &arguments = {},
             const QProcessEnvironment &environment = toolEnvironment(Bus::Private));

// For services: starts the program and waits until it owns `service`; null when it does not.
std::unique_ptr<QProcess> startService(const QString &program, const QString &service,
                                       const QProcessEnvironment &environment);

// `environment` with XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_DATA_DIRS below `home` (.local/share,
// .config, system), so that a program sees only the files a test puts there.
QProcessEnvironment withXdgFolders(QProcessEnvironment environment, const QString &home);

// The account handle in profileadd's answer; 0 when there is none.
uint handleFrom(const ToolResult &added);
// The account handles in profilelist's answer, in its order.
QList<uint> listedHandles(const ToolResult &listed);

// Writes a file, making its folder; false when that fails.
bool writeFile(const QString &path, const QByteArray &content);

// Puts at `path`, making its folder, what a file a program reads may turn out to be: "FIFO", "link
// to /dev/zero", "folder", or else a file of `size` bytes that starts with `content` and goes on
// as a hole of NUL bytes, which takes no disk space and holds no line feed.
bool makeOddFile(const QString &path, const QString &thing, const QByteArray &content = {},
                 qint64 size = 0);

// Waits, serving the event loop, until the program has written `needle` to standard error (kept in
// `seen`, which accumulates everything read so far).
bool waitForError(QProcess &process, QByteArray &seen, const QByteArray &needle,
                  int timeoutMs = 15000);

// Waits until the running program has a handler for `signal`, for programs that write nothing
// when they are ready.
bool waitUntilCatching(QProcess &process, int signal, int timeoutMs = 15000);

// Ends a running program with `signal` and waits for it; the result holds its last output.
ToolResult endProgram(QProcess &process, int signal, QByteArray seen = {});
// Waits for a program to end by itself; one still running at the time-out is killed.
ToolResult waitForEnd(QProcess &process, QByteArray seen = {}, int timeoutMs = 15000);
