// SPDX-License-Identifier: LGPL-2.1-or-later
// One presence change of one account of the Mission Control store: asks Mission Control for the
// presence and waits, within the daemon's bound, for the connection's outcome, as Mission Control
// tells it in the account's property changes. A change that fails puts back what it changed (the
// requested presence, and the enabled flag of an account it enabled).
#pragma once

#include <QDBusArgument>
#include <QDBusServiceWatcher>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>

class QDBusPendingCallWatcher;

class McPresenceChange : public QObject
{
    Q_OBJECT
public:
    // How the change ended: with a result code, with the account gone, or with a call that
    // Mission Control did not answer in time (which it may still carry out).
    enum Ending { Answered, Gone, Unanswered };
    using Answer = std::function<void(int result, Ending ending)>;

    // Simple_Presence, (uss): type, status, message.
    struct Presence
    {
        uint type = 0;
        QString status;
        QString message;
    };
    // Makes Presence known to the bus, once, before the first change.
    static void registerTypes();

    // `answer` is called once, when the change has ended; the change then deletes itself.
    McPresenceChange(const QString &path, int level, const QString &message, Answer answer);
    void start();

private Q_SLOTS:
    void onRemoved();
    void onChanged(const QVariantMap &changes);

private:
    void onState(QDBusPendingCallWatcher &call);
    void request(uint status);
    void connected();
    // Decides on the current presence once it says enough, or when the moment is over.
    void settle(bool last);
    void fail();
    void putBack();
    void finish(int result);

    QString m_path;
    int m_level;
    QString m_message;
    Answer m_answer;
    QTimer m_timeout;
    QTimer m_settle;
    QDBusServiceWatcher m_gone;
    Presence m_previous;
    Presence m_current;
    bool m_wasEnabled = false;
    bool m_enabled = false; // enabled here, to be put back on failure
    bool m_requested = false;
    bool m_seenConnecting = false;
    bool m_connected = false;
    bool m_restore = true;
    bool m_removed = false;    // the account no longer exists
    bool m_unanswered = false; // a call to Mission Control timed out
};

Q_DECLARE_METATYPE(McPresenceChange::Presence)

QDBusArgument &operator<<(QDBusArgument &argument, const McPresenceChange::Presence &presence);
const QDBusArgument &operator>>(const QDBusArgument &argument,
                                McPresenceChange::Presence &presence);
