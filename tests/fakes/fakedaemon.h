// SPDX-License-Identifier: LGPL-2.1-or-later
// A scriptable stand-in for the Halvoro daemon on the test's bus. Each method answers with the
// values or the bus error that the test scripted, of whatever D-Bus type the test chose, and every
// call is recorded with its arguments and their D-Bus signature.
#pragma once

#include "halvorotypes.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QVariant>

class FakeDaemon;

struct RecordedCall
{
    QString path;
    QString member;
    QString signature;
    QVariantList arguments;
};

// The three daemon objects; their adaptors come from the same XML as the tools' proxies.
class FakeAccountManager : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    explicit FakeAccountManager(FakeDaemon *daemon);
    uint addAccount(const QVariantMap &settings);
    QList<uint> listAccounts();
    QVariantMap queryAccount(int handle);
    int statusChange(uint handle, int level);
    int statusChangeAndMessage(uint handle, int level, const QString &message);
    void profileDrop(uint handle);

private:
    FakeDaemon *m_daemon;
};

class FakeContactManager : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    explicit FakeContactManager(FakeDaemon *daemon);
    Halvoro::ChannelInfo contactContactUsingAccount(uint contactId, uint accountHandle,
                                                    int channelType, bool suppressHandler);

private:
    FakeDaemon *m_daemon;
};

class FakeProtocolManager : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    explicit FakeProtocolManager(FakeDaemon *daemon);
    QStringList supportedProtocols();
    QStringList allConnectionManagers();
    QStringList connectionManagersForProtocol(const QString &protocol);
    QString defaultConnectionManagerForProtocol(const QString &protocol);
    bool setDefaultConnectionManagerForProtocol(const QString &protocol, const QString &manager);

private:
    FakeDaemon *m_daemon;
};

class FakeDaemon : public QObject
{
    Q_OBJECT
public:
    // Registers the three objects on the session bus; the service name is claimed by own().
    explicit FakeDaemon(QObject *parent = nullptr);
    ~FakeDaemon() override;

    bool own();
    void disown();

    // Scripts the next answer of `member`. Answers queue up in order; the last one scripted keeps
    // answering every further call.
    void reply(const QString &member, const QVariantList &values);
    void fail(const QString &member, const QString &errorName, const QString &errorMessage);

    // Forgets every script and every recorded call.
    void reset();
    QList<RecordedCall> calls() const { return m_calls; }

    // Answers the call being served by `context` as scripted (used by the three objects).
    void answer(QDBusContext &context);

private:
    struct Answer
    {
        QVariantList values;
        QString errorName;
        QString errorMessage;
    };
    void script(const QString &member, const Answer &answer);

    FakeAccountManager m_accountManager;
    FakeContactManager m_contactManager;
    FakeProtocolManager m_protocolManager;
    QHash<QString, QList<Answer>> m_scripts;
    QList<RecordedCall> m_calls;
};
