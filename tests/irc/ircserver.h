// SPDX-License-Identifier: LGPL-2.1-or-later
// ngircd on 127.0.0.1 on a free port, for one test program; never the system-wide service.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

class IrcServer
{
public:
    IrcServer() = default;
    ~IrcServer();

    // Why the real peers (ngircd, telepathy-idle) cannot be used here; empty when they can.
    static QString missingPeers();
    static QString idleProgram();
    // Makes telepathy-idle, and no other manager, known to the daemon and the bus: idle's own
    // .manager file under <dataDir>/telepathy/managers (a folder for XDG_DATA_DIRS) and an
    // activation file in the bus's `serviceDir`.
    static bool installIdle(const QString &dataDir, const QString &serviceDir);
    // A loopback port that nothing listens on at the moment.
    static quint16 freePort();

    // Starts the server, on `port` when given (e.g. again on the port of a stopped run); false,
    // with the reason in `why`, when it does not come up.
    bool start(QString *why, quint16 port = 0);
    // Ends the server at once, as a crash or a lost network would: its clients see the link drop.
    void stop();
    quint16 port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    quint16 m_port = 0;
};

// For a test function: skips it, with the reason, where ngircd or telepathy-idle is missing, and
// starts `server`, failing the test where it does not come up (installed but not coming up is a
// failure, not a reason to skip).
#define HALVORO_START_IRC(server)                                                                  \
    do {                                                                                           \
        const QString missingPeers_ = IrcServer::missingPeers();                                   \
        if (!missingPeers_.isEmpty())                                                              \
            QSKIP(qPrintable(missingPeers_));                                                      \
        QString why_;                                                                              \
        QVERIFY2((server).start(&why_), qPrintable(why_));                                         \
    } while (false)
