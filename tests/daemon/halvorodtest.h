// SPDX-License-Identifier: LGPL-2.1-or-later
// The fixture of the tests that run halvorod as a program on a private bus, with .manager files,
// accounts and settings in a temporary home, called over the bus as the tools call it. Presence
// and channels are driven through the real telepathy-idle and a private ngircd on 127.0.0.1; the
// logger's and pongbot's handlers are recorders in the test.
#pragma once

#include "ircserver.h"
#include "recordinghandler.h"
#include "toolrunner.h"

#include <QObject>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

inline const QString noSuchAccount =
    QStringLiteral("de.norvacet.Halvoro.Daemon.Error.no_such_account");
inline const QString invalidValue =
    QStringLiteral("de.norvacet.Halvoro.Daemon.Error.invalid_value");

// A test class of its own derives from this and adds its tests as private slots.
class HalvorodTest : public QObject
{
    Q_OBJECT
public:
    explicit HalvorodTest(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

protected Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

protected:
    QString home(const QString &relative) const { return m_root->filePath("home/" + relative); }
    void writeFile(const QString &path, const QByteArray &content);
    // The user's, the system's and a badly written .manager file in the data folders.
    void installFakeManagers();
    bool useIdle(); // false: the test is skipped
    QProcessEnvironment daemonEnvironment() const;
    // `shell`: a shell command line that ends by exec'ing halvorod, named "$0" (limits, traps).
    bool startDaemon(const QString &shell = {});
    ToolResult stopDaemon();
    uint addIrcAccount(const QString &nick, quint16 port);

    QString m_serviceDir;
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<QProcess> m_daemon;
    QByteArray m_seen;
    IrcServer m_irc;
    QString m_ircProblem; // why the idle tests are skipped
    RecordingHandler m_logger{RecordingHandler::Decline};
    RecordingHandler m_pongbot{RecordingHandler::Take};
    RecordingHandler m_silent{RecordingHandler::Silent};
};
