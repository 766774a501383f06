// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger's session bus going away while channels are open: it ends in order and logs them,
// ended at that moment. The bus killed is this test program's own, so this is a program of its own.
#include "faketelepathy.h"
#include "halvoronames.h"
#include "loggerrun.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDateTime>
#include <QTest>

#include <csignal>

namespace {
uint now()
{
    return uint(QDateTime::currentSecsSinceEpoch());
}
} // namespace

class TestLoggerBusGone : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void openChannelsLogged();
};

void TestLoggerBusGone::openChannelsLogged()
{
    Halvoro::registerTypes();
    StartedLogger run;
    const QByteArray old = "100:0:400:jabber:1:c1\n";
    QVERIFY(run.start(old));
    FakeTelepathy telepathy;
    const QString connection = telepathy.addConnection(
        QStringLiteral("idle"), QStringLiteral("irc"), QStringLiteral("me"), QStringLiteral("me"));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("sip:bob@127.0.0.1:5070");
    const uint beforeOpen = now();
    const QString path = telepathy.addChannel(connection, spec);
    QCOMPARE(handChannel(FakeTelepathy::connectionService(connection), connection, path, true)
                 .arguments(),
             QVariantList{false});

    // The bus daemon answers its own process id.
    const QDBusReply<uint> busPid = QDBusConnection::sessionBus().interface()->servicePid(
        QStringLiteral("org.freedesktop.DBus"));
    QVERIFY(busPid.isValid() && busPid.value() > 0);
    const uint beforeEnd = now();
    QCOMPARE(::kill(pid_t(busPid.value()), SIGKILL), 0);
    // It ends by itself, in order, and writes the open channel last.
    QVERIFY(QTest::qWaitFor([&] { return !run.logger.running(); }, 15000));
    const uint afterEnd = now();
    const ToolResult result = run.logger.stop(SIGTERM);
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.exitStatus, 0);
    QVERIFY2(result.standardError.endsWith("The session bus connection closed; stopping. \n"
                                           "Writing LogEntry to: \""
                                           + run.home.logFile().toUtf8() + "\" \n"),
             result.standardError.constData());

    const QByteArray file = run.home.read();
    QVERIFY2(file.startsWith(old), file.constData());
    const QList<QByteArray> fields = file.mid(old.size()).chopped(1).split(':');
    QCOMPARE(fields.size(), 6);
    QVERIFY(fields.at(0).toUInt() >= beforeOpen && fields.at(0).toUInt() <= beforeEnd);
    QVERIFY(fields.at(2).toUInt() >= beforeEnd && fields.at(2).toUInt() <= afterEnd);
    QCOMPARE(fields.mid(3), (QList<QByteArray>{"irc", "1", "sip%3Abob@127.0.0.1%3A5070"}));
    QCOMPARE(file.count('\n'), 2);
}

HALVORO_TEST_MAIN(TestLoggerBusGone)
#include "tst_loggerbusgone.moc"
