// SPDX-License-Identifier: LGPL-2.1-or-later
// The SIP peer of tests/sip/sippeer.py run for one test, and the part of a call that a media
// engine would play, for tests that drive telepathy-rakia.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

class SipPeer
{
public:
    SipPeer() = default;
    ~SipPeer();
    SipPeer(const SipPeer &) = delete;
    SipPeer &operator=(const SipPeer &) = delete;

    // Why the real peers (python3, telepathy-rakia) cannot be used here; empty when they can.
    static QString missingPeers();
    static QString rakiaProgram();
    static QString script();

    // Starts the peer on a free UDP port of 127.0.0.1; false, with the reason, when it fails.
    bool start(QString *why);
    quint16 port() const { return m_port; }
    // A SIP URI of this peer: sip:<user>@127.0.0.1:<port>.
    QString uri(const QString &user) const;

    // One command of the peer's (see sippeer.py), for example "invite-policy busy"; true once the
    // peer has carried it out.
    bool command(const QByteArray &line);
    // Waits until the peer reports a line starting with `prefix` after the last line waited for;
    // that line, or null when none came in time.
    QByteArray waitFor(const QByteArray &prefix, int timeoutMs = 15000);
    // Every line the peer has reported.
    QList<QByteArray> lines();

private:
    void read();

    QProcess m_process;
    QList<QByteArray> m_lines;
    QByteArray m_partial;
    qsizetype m_next = 0;
    int m_answers = 0;   // "ok" and "error" lines, which are not events
    QByteArray m_answer; // the last of them
    quint16 m_port = 0;
};

// Plays the media engine's part of a Call1 channel of telepathy-rakia, which has none of its own:
// accepts the call, then completes the stream's receiving state, accepts the content's media
// description offer with one codec and gives the stream two loopback candidates. False, with
// the first failure, when a step is refused.
bool playMediaSide(const QString &service, const QString &channelPath, QString *why);
