// SPDX-License-Identifier: LGPL-2.1-or-later
// A connection that stops answering costs its callers one timeout, not one for every call or
// every turn of the event loop, and is asked again once it answers; a question it could not
// answer is not asked again.
#include "connection.h"
#include "contact.h"
#include "faketelepathy.h"
#include "testbus.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

using namespace QtTapioca;

class TestSilentPeer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void oneTimeout();
    void protocolAskedOnce();

private:
    // Calls of `member` on `path` that have reached the fake, once everything sent before has.
    int callsOf(const QString &path, const QString &member);

    std::unique_ptr<FakeTelepathy> m_fake;
    QString m_path, m_other;
};

void TestSilentPeer::init()
{
    m_fake = std::make_unique<FakeTelepathy>();
    m_path = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                   QStringLiteral("silent"), QStringLiteral("me"));
    m_other = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                    QStringLiteral("other"), QStringLiteral("other"));
}

void TestSilentPeer::cleanup()
{
    m_fake.reset();
}

int TestSilentPeer::callsOf(const QString &path, const QString &member)
{
    // The fake takes this process's calls in the order they were sent, all on one unique name:
    // once a call to its other connection is answered, every earlier one has arrived.
    Connection other(FakeTelepathy::connectionService(m_other), m_other);
    if (other.protocol() != QLatin1String("irc"))
        return -1;
    int count = 0;
    for (const FakeCall &call : m_fake->calls())
        count += call.path == path && call.member == member;
    return count;
}

void TestSilentPeer::oneTimeout()
{
    Connection connection(FakeTelepathy::connectionService(m_path), m_path);
    m_fake->setSilent(m_path, true);
    QVERIFY(!connection.userContact()); // runs out of time
    for (int i = 0; i < 5; ++i) {
        // Each in a turn of its own: the peer is remembered as silent beyond one event.
        QCoreApplication::processEvents();
        QVERIFY(!connection.userContact());
    }
    // The call that ran out, and one sent on without waiting to see whether the peer is back.
    QCOMPARE(callsOf(m_path, QStringLiteral("GetAll")), 2);

    // Once the peer answers again it is asked again: the call sent on runs out, the next one is
    // answered.
    m_fake->setSilent(m_path, false);
    QVERIFY(QTest::qWaitFor([&] { return connection.userContact() != nullptr; }, 20000));
    QCOMPARE(connection.userContact()->uri(), QStringLiteral("me"));
}

void TestSilentPeer::protocolAskedOnce()
{
    Connection connection(FakeTelepathy::connectionService(m_path), m_path);
    m_fake->failNext(QStringLiteral("GetProtocol"),
                     QStringLiteral("org.freedesktop.Telepathy.Error.NotAvailable"),
                     QStringLiteral("cannot tell"));
    QCOMPARE(connection.protocol(), QString());
    QCOMPARE(connection.protocol(), QString());
    QCOMPARE(callsOf(m_path, QStringLiteral("GetProtocol")), 1);
}

HALVORO_TEST_MAIN(TestSilentPeer)
#include "tst_silentpeer.moc"
