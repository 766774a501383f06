// SPDX-License-Identifier: LGPL-2.1-or-later
// A plain IRC client speaking raw IRC, the person on the other side of a channel.
#pragma once

#include <QByteArrayList>
#include <QTcpSocket>

class IrcClient
{
public:
    // Connects and registers the nick; false when the server does not welcome it in time.
    bool logIn(quint16 port, const QByteArray &nick);
    void send(const QByteArray &line);
    // Waits, serving the event loop, until a line holding `needle` has come; the lines seen so far
    // stay in lines().
    bool waitFor(const QByteArray &needle, int timeoutMs = 15000);
    QByteArrayList lines() const { return m_lines; }
    void clear() { m_lines.clear(); }
    // The texts of the PRIVMSGs sent to this nick by `from`, in order.
    QByteArrayList messagesFrom(const QByteArray &from) const;

private:
    void readLines();

    QTcpSocket m_socket;
    QByteArray m_nick;
    QByteArray m_partial;
    QByteArrayList m_lines;
};
