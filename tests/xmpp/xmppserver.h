// SPDX-License-Identifier: LGPL-2.1-or-later
// prosody on 127.0.0.1 on a free port, for one test program: a plain process in a folder of its
// own, ended by its process id; never the system-wide service. Its users are written before it
// starts, their rosters already subscribed both ways, so that presence flows from the first login.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

class XmppServer
{
public:
    enum class Encryption {
        None,     // plain connections and PLAIN authentication in the clear
        Required, // STARTTLS with a self-signed certificate for "localhost", nothing without it
    };

    XmppServer() = default;
    ~XmppServer();
    XmppServer(const XmppServer &) = delete;
    XmppServer &operator=(const XmppServer &) = delete;

    // Why prosody or telepathy-haze cannot be used here; empty when they can.
    static QString missingPeers();
    static QString domain() { return QStringLiteral("localhost"); }

    // A user of domain() with its password; before start().
    void addUser(const QString &user, const QString &password);
    // Makes `a` and `b` each other's contacts, subscribed both ways; before start().
    void befriend(const QString &a, const QString &b);

    // Starts the server; false, with the reason in `why`, when it does not come up.
    bool start(QString *why, Encryption encryption = Encryption::None);
    // Ends the server (SIGTERM, then SIGKILL after 5 s).
    void stop();
    quint16 port() const { return m_port; }
    // The server's certificate (PEM) when it requires encryption.
    QByteArray certificate() const { return m_certificate; }

private:
    bool writeData(QString *why);
    static QString folderTemplate();

    QTemporaryDir m_dir{folderTemplate()};
    QProcess m_server;
    quint16 m_port = 0;
    QByteArray m_certificate;
    QList<std::pair<QString, QString>> m_users;
    QMultiMap<QString, QString> m_friends;
};

// For a test function: skips it, with the reason, where prosody or telepathy-haze is missing, and
// starts `server`, failing the test where it does not come up.
#define HALVORO_START_XMPP(server, ...)                                                            \
    do {                                                                                           \
        const QString missingXmpp_ = XmppServer::missingPeers();                                   \
        if (!missingXmpp_.isEmpty())                                                               \
            QSKIP(qPrintable(missingXmpp_));                                                       \
        QString whyXmpp_;                                                                          \
        QVERIFY2((server).start(&whyXmpp_, ##__VA_ARGS__), qPrintable(whyXmpp_));                  \
    } while (false)
