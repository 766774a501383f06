// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus client that sends method calls and does not read its replies until told to: the client a
// service must not let grow it or starve its other clients. It speaks the D-Bus wire protocol on
// a socket of its own, since every D-Bus library reads its socket by itself.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class GreedyClient
{
public:
    GreedyClient() = default;
    ~GreedyClient();
    GreedyClient(const GreedyClient &) = delete;
    GreedyClient &operator=(const GreedyClient &) = delete;

    // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS (unix:path= or unix:abstract=)
    // and says Hello; false when that fails.
    bool connectToBus();
    // Sends one method call with 32-bit arguments (`signature` of 'u' and 'i' only).
    bool call(const QString &service, const QString &path, const QString &interface,
              const QString &member, const QByteArray &signature, const QList<quint32> &arguments);

    struct Received
    {
        int replies = 0;           // method returns to our calls (Hello's included)
        QList<QString> errorNames; // error replies, in order
        int pings = 0;             // Peer.Ping calls, each answered
    };
    // Reads what has come until nothing more arrives for `quietMs`, answering every Peer.Ping.
    Received readAll(int quietMs);

private:
    bool sendMessage(quint8 type, const QByteArray &fields, const QByteArray &signature,
                     const QByteArray &body, quint32 *serial = nullptr);

    int m_fd = -1;
    quint32 m_serial = 0;
    QByteArray m_buffer;
};
