// SPDX-License-Identifier: LGPL-2.1-or-later
// A channel handler on the test's bus that records every channel offered to it and answers as
// told: taken, declined, or not at all.
#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>

struct Offered
{
    QString connectionService;
    QString connectionPath;
    QString channelService;
    QString channelPath;
    bool incoming = false;
};

class RecordingHandler : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "de.norvacet.Halvoro.ChannelHandler")
public:
    enum Answer { Take, Decline, Silent };
    explicit RecordingHandler(Answer answer)
        : m_answer(answer)
    {}

    QList<Offered> offers() const { return m_offers; }
    bool offeredChannel(const QString &channelPath) const;
    void clear() { m_offers.clear(); }

public Q_SLOTS:
    bool handleChannel(const QString &connectionService, const QDBusObjectPath &connectionPath,
                       const QString &channelService, const QDBusObjectPath &channelPath,
                       bool incoming);

private:
    Answer m_answer;
    QList<Offered> m_offers;
};
