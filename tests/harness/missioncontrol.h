// SPDX-License-Identifier: LGPL-2.1-or-later
// Mission Control (telepathy-mission-control-5) on the test's private bus, with a desktop home of
// the test's own, and its accounts driven through mc-tool as a user or a chat program would.
#pragma once

#include "testbus.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// A temporary desktop home for the whole test program: HOME, XDG_DATA_HOME (.local/share),
// XDG_CONFIG_HOME (.config), XDG_CACHE_HOME (.cache), XDG_DATA_DIRS (system), TMPDIR (tmp),
// GSETTINGS_BACKEND=memory and the system's GSettings schemas, set in this process's environment.
// Made before the bus starts, so that every service the bus starts (connection managers, clients)
// gets it too: services started by the bus get the bus's environment, not the caller's.
class DesktopHome
{
public:
    DesktopHome();
    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

class MissionControl
{
public:
    MissionControl() = default;
    ~MissionControl();
    MissionControl(const MissionControl &) = delete;
    MissionControl &operator=(const MissionControl &) = delete;

    static constexpr const char *accountManagerService = "org.freedesktop.Telepathy.AccountManager";
    static constexpr const char *accountManagerPath = "/org/freedesktop/Telepathy/AccountManager";
    static constexpr const char *accountInterface = "org.freedesktop.Telepathy.Account";
    static constexpr const char *dispatcherService = "org.freedesktop.Telepathy.ChannelDispatcher";

    // Why Mission Control cannot be used here; empty when it can.
    static QString missingPeers();
    static QString program();

    // Starts Mission Control in this process's environment (the DesktopHome's) and waits until it
    // owns the account manager's and the channel dispatcher's names; false, with the reason in
    // `why`, when it does not come up. Started by the test, not by the bus, so that a test can end
    // it and start it again.
    bool start(QString *why);
    // Ends it in order (SIGTERM), as at the end of a session.
    void stop();
    // Ends it at once (SIGKILL), as a crash would; true once its names have left the bus.
    bool kill();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    // Where Mission Control keeps the accounts (a key file), under XDG_DATA_HOME.
    static QString accountsFile();

    // The result of one mc-tool run: its output and whether it ended with status 0.
    struct ToolRun
    {
        bool ok = false;
        QByteArray output; // standard output and standard error together
    };
    static ToolRun tool(const QStringList &arguments);

    // `mc-tool add <manager>/<protocol> <display> <parameters...>`, each parameter written as
    // mc-tool takes it (string:account=alice, uint:port=6667): the new account's object path, or
    // empty (with mc-tool's output in `why`) when Mission Control refused it. The account is
    // disabled, as mc-tool leaves it.
    static QString addAccount(const QString &managerAndProtocol, const QString &display,
                              const QStringList &parameters, QString *why = nullptr);
    // The account's name as mc-tool takes it (idle/irc/alice0), from its object path.
    static QString accountName(const QString &accountPath);
    // mc-tool enable / remove / request <presence> of an account named by its object path.
    static bool enable(const QString &accountPath);
    static bool remove(const QString &accountPath);
    static bool requestPresence(const QString &accountPath, const QString &status);

    // The account manager's ValidAccounts, as object paths; empty also when it cannot be asked.
    static QStringList validAccounts();
    // One property of an account's Account interface; invalid when it cannot be read.
    static QVariant accountProperty(const QString &accountPath, const QString &name);
    // Waits until the account's ConnectionStatus is `status` (0 connected, 1 connecting, 2
    // disconnected).
    static bool waitForConnectionStatus(const QString &accountPath, uint status,
                                        int timeoutMs = 20000);

private:
    QProcess m_process;
};

// For a test function: skips it where Mission Control is not installed, and starts `mc`, failing
// the test where it does not come up.
#define HALVORO_START_MISSION_CONTROL(mc)                                                          \
    do {                                                                                           \
        const QString missingMc_ = MissionControl::missingPeers();                                 \
        if (!missingMc_.isEmpty())                                                                 \
            QSKIP(qPrintable(missingMc_));                                                         \
        QString whyMc_;                                                                            \
        QVERIFY2((mc).start(&whyMc_), qPrintable(whyMc_));                                         \
    } while (false)

// Like HALVORO_TEST_MAIN_WITH_SERVICES, with a DesktopHome made before the bus starts.
#define HALVORO_DESKTOP_TEST_MAIN(TestClass)                                                       \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        DesktopHome home;                                                                          \
        if (!home.isValid())                                                                       \
            return 1;                                                                              \
        return runOnTestBus(argc, argv, [](TestBus &bus) {                                         \
            return std::make_unique<TestClass>(bus.serviceDir());                                  \
        });                                                                                        \
    }
