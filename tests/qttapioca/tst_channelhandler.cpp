// SPDX-License-Identifier: LGPL-2.1-or-later
// Halvoro::ChannelHandler offered channels over the bus as the daemon offers them, against the fake
// connection manager: what processChannel is given, the answer, bad addresses, and the lifetime of
// the objects it builds.
#include "channelhandler.h"
#include "faketelepathy.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "loggerrun.h"
#include "qttapioca.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
// A handler that records what it is given and answers as told.
class RecordingHandler : public Halvoro::ChannelHandler
{
    Q_OBJECT
public:
    using Halvoro::ChannelHandler::ChannelHandler;
    bool processChannel(QtTapioca::Connection *connection, QtTapioca::Channel *channel,
                        bool incoming) override
    {
        connections.append(connection);
        channels.append(channel);
        flags.append(incoming);
        types.append(channel->channelType());
        // Whoever holds the channel can still read it when closed() arrives.
        connect(channel, &QtTapioca::Channel::closed, this, [this, channel] {
            closedPaths.append(channel->objectPath() + channel->connection()->objectPath());
        });
        return answer;
    }
    bool answer = true;
    QList<QPointer<QtTapioca::Connection>> connections;
    QList<QPointer<QtTapioca::Channel>> channels;
    QList<bool> flags;
    QStringList types;
    QStringList closedPaths;
};

const QString handlerPath = QStringLiteral("/TestHandler");
// How long the daemon waits for a handler's answer.
const int daemonTimeoutMs = 10000;
} // namespace

class TestChannelHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void offered_data();
    void offered();
    void badAddress_data();
    void badAddress();
    void lifetime();
    void closedChannelsFreed();
    void silentConnection_data();
    void silentConnection();
    void goneBeforeRead();

private:
    // handleChannel as the daemon calls it: over the bus, from another connection.
    QDBusPendingReply<bool> offer(const QString &connectionPath, const QString &channelPath,
                                  bool incoming = true, const QString &channelService = {});
    // The same, sent and not waited for, with the daemon's time limit for a handler's answer.
    QDBusPendingReply<bool> send(const QString &connectionPath, const QString &channelPath,
                                 bool incoming = true, const QString &channelService = {});

    QDBusConnection m_daemonSide{QString()};
    // Where offers go: the handler in this process unless a test says otherwise.
    QString m_handlerService, m_handlerPath;
    std::unique_ptr<FakeTelepathy> m_fake;
    std::unique_ptr<RecordingHandler> m_handler;
    QString m_path;
};

void TestChannelHandler::initTestCase()
{
    Halvoro::registerTypes();
    m_daemonSide =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("daemon-side"));
    QVERIFY(m_daemonSide.isConnected());
}

void TestChannelHandler::init()
{
    m_fake = std::make_unique<FakeTelepathy>();
    m_path = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                   QStringLiteral("alice"), QStringLiteral("alice"));
    m_handler = std::make_unique<RecordingHandler>(nullptr);
    m_handlerService = QDBusConnection::sessionBus().baseService();
    m_handlerPath = handlerPath;
    QVERIFY(QDBusConnection::sessionBus().registerObject(handlerPath, m_handler.get(),
                                                         QDBusConnection::ExportAdaptors));
}

void TestChannelHandler::cleanup()
{
    QDBusConnection::sessionBus().unregisterObject(handlerPath);
    m_handler.reset();
    m_fake.reset();
}

QDBusPendingReply<bool> TestChannelHandler::offer(const QString &connectionPath,
                                                  const QString &channelPath, bool incoming,
                                                  const QString &channelService)
{
    QDBusPendingReply<bool> reply = send(connectionPath, channelPath, incoming, channelService);
    // The handler runs on this thread: serve the event loop until it has answered. The callers
    // check the answer, so an unanswered call fails there.
    (void)QTest::qWaitFor([&] { return reply.isFinished(); }, 30000);
    return reply;
}

QDBusPendingReply<bool> TestChannelHandler::send(const QString &connectionPath,
                                                 const QString &channelPath, bool incoming,
                                                 const QString &channelService)
{
    const QString service = FakeTelepathy::connectionService(connectionPath);
    QDBusMessage message = QDBusMessage::createMethodCall(
        m_handlerService, m_handlerPath, QStringLiteral("de.norvacet.Halvoro.ChannelHandler"),
        QStringLiteral("handleChannel"));
    message << service << QVariant::fromValue(QDBusObjectPath(connectionPath))
            << (channelService.isNull() ? service : channelService)
            << QVariant::fromValue(QDBusObjectPath(channelPath)) << incoming;
    return m_daemonSide.asyncCall(message, daemonTimeoutMs);
}

void TestChannelHandler::offered_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<bool>("answer");
    QTest::newRow("text, incoming, taken") << FakeTp::textType << true << true;
    QTest::newRow("text, outgoing, declined") << FakeTp::textType << false << false;
    QTest::newRow("call, incoming, declined") << FakeTp::callType << true << false;
}

void TestChannelHandler::offered()
{
    QFETCH(QString, type);
    QFETCH(bool, incoming);
    QFETCH(bool, answer);
    FakeChannelSpec spec;
    spec.type = type;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, spec);
    m_handler->answer = answer;

    const QDBusPendingReply<bool> reply = offer(m_path, path, incoming);
    QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
    QCOMPARE(reply.value(), answer);
    QCOMPARE(m_handler->channels.size(), 1);
    QtTapioca::Channel *channel = m_handler->channels.first();
    QVERIFY(channel);
    QCOMPARE(channel->objectPath(), path);
    QCOMPARE(bool(qobject_cast<QtTapioca::TextChannel *>(channel)), type == FakeTp::textType);
    QCOMPARE(m_handler->connections.first().data(), channel->connection());
    QCOMPARE(channel->connection()->objectPath(), m_path);
    QCOMPARE(m_handler->flags.first(), incoming);
}

void TestChannelHandler::badAddress_data()
{
    QTest::addColumn<QString>("connection");     // "good" or a path
    QTest::addColumn<QString>("channel");        // "good" or a path
    QTest::addColumn<QString>("channelService"); // null: the connection's
    QTest::addColumn<QString>("error");
    const QString nowhere = QStringLiteral("/org/freedesktop/Telepathy/Connection/fake/irc/nobody");
    QTest::newRow("no such connection")
        << nowhere << "good" << QString() << Halvoro::errorNoSuchConnection;
    QTest::newRow("no such channel")
        << "good"
        << "/org/freedesktop/Telepathy/Nothing" << QString() << Halvoro::errorInvalidValue;
    QTest::newRow("channel under another service")
        << "good"
        << "good"
        << "org.example.Other" << Halvoro::errorInvalidValue;
    QTest::newRow("empty channel service") << "good"
                                           << "good"
                                           << "" << Halvoro::errorInvalidValue;
}

void TestChannelHandler::badAddress()
{
    QFETCH(QString, connection);
    QFETCH(QString, channel);
    QFETCH(QString, channelService);
    QFETCH(QString, error);
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, spec);

    const QDBusPendingReply<bool> reply =
        offer(connection == QLatin1String("good") ? m_path : connection,
              channel == QLatin1String("good") ? path : channel, true, channelService);
    QVERIFY(reply.isError());
    QCOMPARE(reply.error().name(), error);
    QVERIFY(m_handler->channels.isEmpty());
    // The handler goes on serving.
    QVERIFY(!offer(m_path, path).isError());
    QCOMPARE(m_handler->channels.size(), 1);
}

void TestChannelHandler::lifetime()
{
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString first = m_fake->addChannel(m_path, spec);
    spec.targetId = QStringLiteral("carol");
    const QString second = m_fake->addChannel(m_path, spec);
    const QString otherConnection = m_fake->addConnection(
        QStringLiteral("fake"), QStringLiteral("irc"), QStringLiteral("other"));
    const QString third = m_fake->addChannel(otherConnection, spec);
    m_handler->answer = false; // kept all the same, like the logger's channels

    QVERIFY(!offer(m_path, first).isError());
    QVERIFY(!offer(m_path, second).isError());
    QVERIFY(!offer(otherConnection, third).isError());
    QCOMPARE(m_handler->channels.size(), 3);
    // One connection object per connection.
    QCOMPARE(m_handler->connections.at(0), m_handler->connections.at(1));
    QVERIFY(m_handler->connections.at(0) != m_handler->connections.at(2));

    m_fake->closeChannel(first);
    QTRY_COMPARE(m_handler->closedPaths.size(), 1);
    QCOMPARE(m_handler->closedPaths.first(), first + m_path);
    // Another channel of that connection is open: the connection stays, the closed channel goes.
    QTRY_VERIFY(!m_handler->channels.at(0));
    QVERIFY(m_handler->connections.at(0));
    QVERIFY(m_handler->channels.at(1));
    m_fake->closeChannel(third);
    QTRY_VERIFY(!m_handler->connections.at(2));
    QVERIFY(m_handler->connections.at(0));

    m_fake->closeChannel(second);
    QTRY_COMPARE(m_handler->closedPaths.size(), 3);
    QTRY_VERIFY(!m_handler->connections.at(0));
    QVERIFY(!m_handler->channels.at(1));

    // The connection is built afresh for the next channel.
    const QString again = m_fake->addChannel(m_path, spec);
    QVERIFY(!offer(m_path, again).isError());
    QCOMPARE(m_handler->channels.size(), 4);
    QVERIFY(m_handler->channels.last());
}

void TestChannelHandler::closedChannelsFreed()
{
    // One channel stays open the whole time, so the connection object stays too.
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    QVERIFY(!offer(m_path, m_fake->addChannel(m_path, spec)).isError());
    QPointer<QtTapioca::Connection> connection = m_handler->connections.first();
    QVERIFY(connection);

    // Every kind of channel object: text, with a contact group, a call.
    auto cycle = [&](int round) {
        FakeChannelSpec passing;
        passing.type = round % 3 == 2 ? FakeTp::callType : FakeTp::textType;
        passing.targetHandleType = round % 3 == 1 ? 2 : 1;
        passing.group = round % 3 == 1;
        passing.members = {QStringLiteral("alice"), QStringLiteral("carol")};
        passing.targetId = passing.group ? QStringLiteral("#room") : QStringLiteral("carol");
        const QString path = m_fake->addChannel(m_path, passing);
        if (offer(m_path, path).isError())
            return false;
        if (QtTapioca::Channel *channel = m_handler->channels.last())
            channel->contactGroup();
        m_fake->closeChannel(path);
        return QTest::qWaitFor([&] { return !m_handler->channels.last(); }, 20000);
    };
    for (int round = 0; round < 3; ++round)
        QVERIFY(cycle(round));
    const qsizetype objectsAfterFirst = connection->findChildren<QObject *>().size();
    for (int round = 3; round < 150; ++round)
        QVERIFY2(cycle(round), qPrintable(QString::number(round)));
    QVERIFY(connection);
    QCOMPARE(connection->findChildren<QtTapioca::Channel *>().size(), 1);
    QCOMPARE(connection->findChildren<QObject *>().size(), objectsAfterFirst);
}

void TestChannelHandler::silentConnection_data()
{
    QTest::addColumn<bool>("logger");
    QTest::newRow("a handler in this process") << false;
    QTest::newRow("the logger") << true;
}

void TestChannelHandler::silentConnection()
{
    QFETCH(bool, logger);
    LoggerHome home;
    LoggerRun run;
    if (logger) {
        QVERIFY(run.start(home.environment()));
        m_handlerService = Halvoro::logService;
        m_handlerPath = Halvoro::channelHandlerPath;
    }
    const QString hanging = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                                  QStringLiteral("hanging"));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString stuck = m_fake->addChannel(hanging, spec);
    const QString healthy = m_fake->addChannel(m_path, spec);
    m_fake->setSilent(hanging, true);

    // Two offers from the silent connection ahead of a healthy one: the healthy one does not
    // wait for them, and they are refused once the peer has had its bound.
    const QDBusPendingReply<bool> first = send(hanging, stuck);
    const QDBusPendingReply<bool> second = send(hanging, stuck);
    const QDBusPendingReply<bool> good = send(m_path, healthy);
    QVERIFY(QTest::qWaitFor([&] { return good.isFinished(); }, daemonTimeoutMs + 5000));
    QVERIFY2(!good.isError(), qPrintable(good.error().message()));
    QCOMPARE(good.value(), !logger); // the logger takes no channel
    QVERIFY(!first.isFinished() && !second.isFinished());
    QVERIFY(QTest::qWaitFor([&] { return first.isFinished() && second.isFinished(); },
                            daemonTimeoutMs));
    for (const auto &reply : {first, second}) {
        QVERIFY(reply.isError());
        QCOMPARE(reply.error().name(), Halvoro::errorNoSuchConnection);
    }

    if (logger) {
        // The healthy channel is logged when it closes.
        m_fake->closeChannel(healthy);
        const std::unique_ptr<LogProxy> log = logProxy();
        QTRY_COMPARE(log->numberOfEntries().value(), 1u);
        QCOMPARE(log->getEntry(0).value().contacts, QStringList{"bob"});
        m_fake->setSilent(hanging, false);
        QCOMPARE(run.stop(SIGTERM).exitStatus, 0);
        return;
    }
    QCOMPARE(m_handler->channels.size(), 1);
    QCOMPARE(m_handler->channels.first()->objectPath(), healthy);
    // Once the connection answers again, its channels are taken.
    m_fake->setSilent(hanging, false);
    QVERIFY(!offer(hanging, stuck).isError());
    QCOMPARE(m_handler->channels.size(), 2);
}

// A channel that has closed before it could be read is still handed over, made from what is
// known of it, and closes once the handler has had it: whoever logs channels loses none.
void TestChannelHandler::goneBeforeRead()
{
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString gone = m_fake->addChannel(m_path, spec);
    m_fake->closeChannel(gone);
    m_handler->answer = false;

    const QDBusPendingReply<bool> reply = offer(m_path, gone, true);
    QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
    QCOMPARE(reply.value(), false);
    QCOMPARE(m_handler->channels.size(), 1);
    QCOMPARE(m_handler->types, QStringList{QString()});
    QCOMPARE(m_handler->flags.first(), true);
    QTRY_COMPARE(m_handler->closedPaths, QStringList{gone + m_path});
    QTRY_VERIFY(!m_handler->channels.first());
    QTRY_VERIFY(!m_handler->connections.first());
}

HALVORO_TEST_MAIN(TestChannelHandler)
#include "tst_channelhandler.moc"
