// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ircclient.h"

#include <QHostAddress>
#include <QTest>

// Speaks raw IRC over a TCP socket that is read only while waitFor() polls. That reading splits
// the stream into lines, answers the server's PINGs and keeps every line until clear(), so between
// waits nothing is answered or collected. logIn() has to come first: it sets the nick that
// messagesFrom() looks for.
bool IrcClient::logIn(quint16 port, const QByteArray &nick)
{
    m_nick = nick;
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                         10000))
        return false;
    send("NICK " + nick);
    send("USER " + nick + " 0 * :" + nick);
    return waitFor(" 001 ");
}

void IrcClient::send(const QByteArray &line)
{
    m_socket.write(line + "\r\n");
    m_socket.flush();
}

void IrcClient::readLines()
{
    m_partial += m_socket.readAll();
    qsizetype end;
    while ((end = m_partial.indexOf("\r\n")) >= 0) {
        const QByteArray line = m_partial.left(end);
        m_partial.remove(0, end + 2);
        if (line.startsWith("PING "))
            send("PONG " + line.mid(5));
        m_lines.append(line);
    }
}

bool IrcClient::waitFor(const QByteArray &needle, int timeoutMs)
{
    // Looks at old lines too: without clear(), an earlier match ends the wait at once.
    auto seen = [&] {
        for (const QByteArray &line : std::as_const(m_lines))
            if (line.contains(needle))
                return true;
        return false;
    };
    return QTest::qWaitFor(
        [&] {
            readLines();
            return seen();
        },
        timeoutMs);
}

QByteArrayList IrcClient::messagesFrom(const QByteArray &from) const
{
    QByteArrayList texts;
    const QByteArray prefix = ':' + from + '!';
    const QByteArray command = " PRIVMSG " + m_nick + " :";
    for (const QByteArray &line : m_lines) {
        // From ":Bob!b@host PRIVMSG me :hi" this yields "hi"; only the sender's case is ignored.
        const qsizetype at = line.indexOf(command);
        if (line.toLower().startsWith(prefix.toLower()) && at > 0)
            texts.append(line.mid(at + command.size()));
    }
    return texts;
}
