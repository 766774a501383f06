// SPDX-License-Identifier: LGPL-2.1-or-later
// pongbot run as a program on a private bus, handed channels of the fake connection manager
// through its handler interface as the daemon hands them over; and its handler class in this
// process for the offers the daemon never makes.
#include "abstractclient.h"
#include "faketelepathy.h"
#include "mytextchannelhandler.h"
#include "qttapioca.h"
#include "testbus.h"
#include "toolframe.h"
#include "toolrunner.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
const QString pongService = QStringLiteral("de.norvacet.pongbot");
const QString handlerPath = QStringLiteral("/TextChannelHandler");
const QString handlerIface = QStringLiteral("de.norvacet.Halvoro.ChannelHandler");
const QByteArray called = "PongBot::MyTextChannelHandler called! \n";
const QByteArray notText = "PongBot::MyTextChannelHandler: Not a textchannel, ignore! \n";

// What the fake saw, one item per event: "send <text> <type>", "ack <ids>".
QStringList describe(const QList<FakeEvent> &events, const QString &channel)
{
    QStringList list;
    for (const FakeEvent &event : events) {
        if (event.channelPath != channel)
            continue;
        if (event.member == QLatin1String("SendMessage")) {
            list.append(QStringLiteral("send %1 %2").arg(event.text).arg(event.type));
        } else if (event.member == QLatin1String("AcknowledgePendingMessages")) {
            QStringList ids;
            for (uint id : event.ids)
                ids.append(QString::number(id));
            list.append(QStringLiteral("ack ") + ids.join(QLatin1Char(',')));
        } else {
            list.append(event.member);
        }
    }
    return list;
}

QString ack(uint id)
{
    return QStringLiteral("ack %1").arg(id);
}
const QString pong = QStringLiteral("send pong! 0");
} // namespace

class TestPongbot : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void pendingAtHandover();
    void onlyExactPing_data();
    void onlyExactPing();
    void messageAfterHandover();
    void secondChannelWhileBusy();
    void manyOffersWhileBusy();
    void callChannelWhileIdle();
    void nextChannelAfterClose();
    void noSessionBus();
    void nullOffers();
    void messageDuringHandover();
    void accountsFileNeverHoldsUp_data();
    void accountsFileNeverHoldsUp();
    void hungConnectionElsewhere();

private:
    QString textChannel(const QString &with);
    bool startPongbot(const QProcessEnvironment &environment = toolEnvironment(Bus::Private));
    // HandleChannels for a chat of `account`, as Mission Control calls it; the reply or the error.
    QDBusMessage handOver(const QString &account, const QString &channelPath);
    // The same for a chat on `connection`, sent without waiting for the answer.
    QDBusPendingCall sendHandOver(const QString &account, const QString &channelPath,
                                  const QString &connection);
    // handleChannel as the daemon calls it; false when no answer came.
    bool offer(const QString &channelPath, bool *taken);
    QByteArray output();

    std::unique_ptr<FakeTelepathy> m_fake;
    QString m_connection;
    std::unique_ptr<QProcess> m_pongbot;
    QByteArray m_seen;
};

void TestPongbot::init()
{
    // The handler's lines are a service's diagnostics, as in pongbot's main.
    Halvoro::followQtLogging();
    m_fake = std::make_unique<FakeTelepathy>();
    m_connection = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                         QStringLiteral("pongbot"), QStringLiteral("pongbot"));
    m_seen.clear();
}

void TestPongbot::cleanup()
{
    if (m_pongbot) {
        const ToolResult result = endProgram(*m_pongbot, SIGTERM, m_seen);
        // It ran until stopped, and stopped in order.
        QVERIFY(result.exitedNormally);
        QCOMPARE(result.exitStatus, 0);
        m_pongbot.reset();
    }
    m_fake.reset();
}

QString TestPongbot::textChannel(const QString &with)
{
    FakeChannelSpec spec;
    spec.targetId = with;
    return m_fake->addChannel(m_connection, spec);
}

bool TestPongbot::startPongbot(const QProcessEnvironment &environment)
{
    m_pongbot = startProgram(QStringLiteral("pongbot"), {}, environment);
    // Ready once the handler object answers on its name.
    return QTest::qWaitFor(
        [&] {
            QDBusMessage introspect = QDBusMessage::createMethodCall(
                pongService, handlerPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                QStringLiteral("Introspect"));
            const QDBusMessage reply = QDBusConnection::sessionBus().call(introspect);
            return reply.arguments().value(0).toString().contains(handlerIface);
        },
        15000);
}

bool TestPongbot::offer(const QString &channelPath, bool *taken)
{
    const QString service = FakeTelepathy::connectionService(m_connection);
    QDBusMessage message = QDBusMessage::createMethodCall(pongService, handlerPath, handlerIface,
                                                          QStringLiteral("handleChannel"));
    message << service << QVariant::fromValue(QDBusObjectPath(m_connection)) << service
            << QVariant::fromValue(QDBusObjectPath(channelPath)) << true;
    // pongbot calls back into the fake while it answers, so the event loop must keep running.
    QDBusPendingReply<bool> reply = QDBusConnection::sessionBus().asyncCall(message);
    if (!QTest::qWaitFor([&] { return reply.isFinished(); }, 30000) || reply.isError())
        return false;
    *taken = reply.value();
    return true;
}

QDBusMessage TestPongbot::handOver(const QString &account, const QString &channelPath)
{
    QDBusPendingCall pending = sendHandOver(account, channelPath, m_connection);
    (void)QTest::qWaitFor([&] { return pending.isFinished(); }, 30000);
    return pending.reply();
}

QDBusPendingCall TestPongbot::sendHandOver(const QString &account, const QString &channelPath,
                                           const QString &connection)
{
    const QString client = QStringLiteral("org.freedesktop.Telepathy.Client.HalvoroPongbot");
    QDBusMessage message = QDBusMessage::createMethodCall(
        client, QLatin1Char('/') + QString(client).replace(QLatin1Char('.'), QLatin1Char('/')),
        QStringLiteral("org.freedesktop.Telepathy.Client.Handler"),
        QStringLiteral("HandleChannels"));
    const QtTapioca::ChannelDetails channel{
        channelPath,
        {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"),
          QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text")},
         {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u}}};
    message << QVariant::fromValue(QDBusObjectPath(account))
            << QVariant::fromValue(QDBusObjectPath(connection))
            << QVariant::fromValue(QList<QtTapioca::ChannelDetails>{channel})
            << QVariant::fromValue(QList<QDBusObjectPath>()) << qulonglong(0) << QVariantMap();
    return QDBusConnection::sessionBus().asyncCall(message, 20000);
}

QByteArray TestPongbot::output()
{
    // pongbot writes its lines before it answers, so they are in the pipe by now, though the event
    // loop may not have moved them into the process object yet: read what the pipe holds.
    m_pongbot->setReadChannel(QProcess::StandardError);
    while (m_pongbot->waitForReadyRead(0)) {
    }
    m_seen += m_pongbot->readAllStandardError();
    return m_seen;
}

void TestPongbot::pendingAtHandover()
{
    const QString channel = textChannel(QStringLiteral("bob"));
    const uint first = m_fake->deliver(channel, QStringLiteral("ping?"));
    const uint second = m_fake->deliver(channel, QStringLiteral("hello"));
    const uint third = m_fake->deliver(channel, QStringLiteral("ping?"));
    QVERIFY(startPongbot());

    bool taken = false;
    QVERIFY(offer(channel, &taken));
    QVERIFY(taken);
    // Every reply goes before the acknowledgement of its own message.
    QCOMPARE(describe(m_fake->events(), channel),
             (QStringList{pong, ack(first), ack(second), pong, ack(third)}));
    QCOMPARE(output(), called);
}

void TestPongbot::onlyExactPing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("type");
    QTest::addColumn<bool>("answered");
    QTest::newRow("ping?") << "ping?" << 0u << true;
    QTest::newRow("capital letter") << "Ping?" << 0u << false;
    QTest::newRow("no question mark") << "ping" << 0u << false;
    QTest::newRow("leading space") << " ping?" << 0u << false;
    QTest::newRow("trailing space") << "ping? " << 0u << false;
    QTest::newRow("action") << "ping?" << uint(QtTapioca::TextChannel::Message::Action) << false;
    QTest::newRow("notice") << "ping?" << uint(QtTapioca::TextChannel::Message::Notice) << false;
}

void TestPongbot::onlyExactPing()
{
    QFETCH(QString, text);
    QFETCH(uint, type);
    QFETCH(bool, answered);
    const QString channel = textChannel(QStringLiteral("bob"));
    const uint id = m_fake->deliver(channel, text, type);
    QVERIFY(startPongbot());
    bool taken = false;
    QVERIFY(offer(channel, &taken));
    QVERIFY(taken);
    QCOMPARE(describe(m_fake->events(), channel),
             answered ? (QStringList{pong, ack(id)}) : (QStringList{ack(id)}));
}

void TestPongbot::messageAfterHandover()
{
    const QString channel = textChannel(QStringLiteral("bob"));
    QVERIFY(startPongbot());
    bool taken = false;
    QVERIFY(offer(channel, &taken));
    QVERIFY(taken);
    QVERIFY(m_fake->events().isEmpty());

    m_fake->clearRecords();
    const uint first = m_fake->deliver(channel, QStringLiteral("ping?"));
    QTRY_COMPARE(describe(m_fake->events(), channel), (QStringList{pong, ack(first)}));
    // Answered from the signal that carries the message, without reading the queue again.
    QStringList members;
    for (const FakeCall &call : m_fake->calls()) {
        if (call.path == channel)
            members.append(call.member);
    }
    QCOMPARE(members, (QStringList{QStringLiteral("SendMessage"),
                                   QStringLiteral("AcknowledgePendingMessages")}));
    const uint second = m_fake->deliver(channel, QStringLiteral("pong!"));
    QTRY_COMPARE(describe(m_fake->events(), channel), (QStringList{pong, ack(first), ack(second)}));
}

void TestPongbot::secondChannelWhileBusy()
{
    const QString served = textChannel(QStringLiteral("bob"));
    const QString other = textChannel(QStringLiteral("carol"));
    m_fake->deliver(other, QStringLiteral("ping?"));
    QVERIFY(startPongbot());
    bool taken = false;
    QVERIFY(offer(served, &taken));
    QVERIFY(taken);
    QVERIFY(offer(other, &taken));
    QVERIFY(!taken);
    QCOMPARE(output(), called + called);

    // The first is still served; the declined one is left alone.
    const uint ping = m_fake->deliver(served, QStringLiteral("ping?"));
    QTRY_COMPARE(describe(m_fake->events(), served), (QStringList{pong, ack(ping)}));
    QVERIFY(describe(m_fake->events(), other).isEmpty());
}

// Many channels open and offered while one is served: each offer is answered, declined, and the
// served channel is still answered. HALVORO_MANY_CHANNELS says how many (500 unless set).
void TestPongbot::manyOffersWhileBusy()
{
    const int count = qEnvironmentVariableIsSet("HALVORO_MANY_CHANNELS")
                          ? qEnvironmentVariableIntValue("HALVORO_MANY_CHANNELS")
                          : 500;
    const QString served = textChannel(QStringLiteral("bob"));
    QVERIFY(startPongbot());
    bool taken = false;
    QVERIFY(offer(served, &taken));
    QVERIFY(taken);

    const QString service = FakeTelepathy::connectionService(m_connection);
    QList<QDBusPendingReply<bool>> replies;
    // As a busy daemon offers them: many on their way at once, within what the bus allows.
    const qsizetype window = 64;
    auto declined = [&](qsizetype i) {
        QDBusPendingReply<bool> &reply = replies[i];
        return QTest::qWaitFor([&] { return reply.isFinished(); }, 30000) && !reply.isError()
               && !reply.value();
    };
    for (int i = 0; i < count; ++i) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            pongService, handlerPath, handlerIface, QStringLiteral("handleChannel"));
        message << service << QVariant::fromValue(QDBusObjectPath(m_connection)) << service
                << QVariant::fromValue(
                       QDBusObjectPath(textChannel(QStringLiteral("guest%1").arg(i))))
                << true;
        replies.append(QDBusConnection::sessionBus().asyncCall(message));
        if (replies.size() > window)
            QVERIFY2(declined(replies.size() - 1 - window), qPrintable(QString::number(i)));
    }
    for (qsizetype i = qMax<qsizetype>(0, replies.size() - window); i < replies.size(); ++i)
        QVERIFY2(declined(i), qPrintable(QString::number(i)));

    const uint ping = m_fake->deliver(served, QStringLiteral("ping?"));
    QTRY_COMPARE(describe(m_fake->events(), served), (QStringList{pong, ack(ping)}));
    QCOMPARE(output().count(called), count + 1);
}

void TestPongbot::callChannelWhileIdle()
{
    FakeChannelSpec call;
    call.type = FakeTp::callType;
    call.targetId = QStringLiteral("bob");
    const QString callPath = m_fake->addChannel(m_connection, call);
    const QString text = textChannel(QStringLiteral("bob"));
    QVERIFY(startPongbot());
    bool taken = true;
    QVERIFY(offer(callPath, &taken));
    QVERIFY(!taken);
    QCOMPARE(output(), called + notText);
    // Still idle: the next text channel is taken.
    QVERIFY(offer(text, &taken));
    QVERIFY(taken);
    QCOMPARE(output(), called + notText + called);
}

void TestPongbot::nextChannelAfterClose()
{
    const QString first = textChannel(QStringLiteral("bob"));
    const QString next = textChannel(QStringLiteral("carol"));
    const uint ping = m_fake->deliver(next, QStringLiteral("ping?"));
    QVERIFY(startPongbot());
    bool taken = false;
    QVERIFY(offer(first, &taken));
    QVERIFY(taken);
    m_fake->closeChannel(first);
    // pongbot hears of the close from the connection manager, not from us: offer until it has.
    QVERIFY(QTest::qWaitFor([&] { return offer(next, &taken) && taken; }, 20000));
    QCOMPARE(describe(m_fake->events(), next), (QStringList{pong, ack(ping)}));
}

void TestPongbot::noSessionBus()
{
    m_pongbot = startProgram(QStringLiteral("pongbot"), {}, toolEnvironment(Bus::None));
    QVERIFY(waitUntilCatching(*m_pongbot, SIGTERM));
    const ToolResult result = endProgram(*m_pongbot, SIGTERM);
    m_pongbot.reset();
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.exitStatus, 0);
    QVERIFY(!result.standardError.contains("PongBot"));
}

void TestPongbot::nullOffers()
{
    // The base class never offers these; the handler still answers them sanely.
    const QString channel = textChannel(QStringLiteral("bob"));
    const uint id = m_fake->deliver(channel, QStringLiteral("ping?"));
    MyTextChannelHandler handler(nullptr);
    auto connection = std::make_unique<QtTapioca::Connection>(
        FakeTelepathy::connectionService(m_connection), m_connection);
    QtTapioca::Channel *text = connection->channel(channel);
    QVERIFY(text);

    // As in the service, whose lines go through Qt's channels.
    Halvoro::followQtLogging();
    QTest::ignoreMessage(QtDebugMsg, "PongBot::MyTextChannelHandler called! ");
    QTest::ignoreMessage(QtDebugMsg, "PongBot::MyTextChannelHandler: Not a textchannel, ignore! ");
    QVERIFY(!handler.processChannel(connection.get(), nullptr, true));
    // A text channel without its connection is declined, and the handler stays idle.
    QTest::ignoreMessage(QtDebugMsg, "PongBot::MyTextChannelHandler called! ");
    QVERIFY(!handler.processChannel(nullptr, text, true));
    QVERIFY(m_fake->events().isEmpty());
    QTest::ignoreMessage(QtDebugMsg, "PongBot::MyTextChannelHandler called! ");
    QVERIFY(handler.processChannel(connection.get(), text, true));
    QCOMPARE(describe(m_fake->events(), channel), (QStringList{pong, ack(id)}));
}

void TestPongbot::messageDuringHandover()
{
    // The channel object listens for messages before the handler reads the pending ones, so a
    // message that arrives in between is read from the queue and then heard of once more.
    const QString channel = textChannel(QStringLiteral("bob"));
    MyTextChannelHandler handler(nullptr);
    auto connection = std::make_unique<QtTapioca::Connection>(
        FakeTelepathy::connectionService(m_connection), m_connection);
    QtTapioca::Channel *text = connection->channel(channel);
    QVERIFY(text);
    const uint during = m_fake->deliver(channel, QStringLiteral("ping?"));
    QTest::ignoreMessage(QtDebugMsg, "PongBot::MyTextChannelHandler called! ");
    QVERIFY(handler.processChannel(connection.get(), text, true));
    QCOMPARE(describe(m_fake->events(), channel), (QStringList{pong, ack(during)}));

    // Answered once: its second notice is passed over, the next message is answered.
    const uint after = m_fake->deliver(channel, QStringLiteral("ping?"));
    QTRY_COMPARE(describe(m_fake->events(), channel),
                 (QStringList{pong, ack(during), pong, ack(after)}));
}

void TestPongbot::accountsFileNeverHoldsUp_data()
{
    QTest::addColumn<QString>("thing");
    QTest::addColumn<QByteArray>("start"); // of a regular file
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("warning"); // after the file's name
    QTest::addColumn<bool>("taken");
    const QByteArray alice = "/org/freedesktop/Telepathy/Account/idle/irc/alice0";
    const QByteArray notRegular = "Cannot read %1 : \"not a regular file\"";
    const QByteArray tooLarge = "Cannot read %1 : \"larger than 1048576 bytes\"";
    QTest::newRow("FIFO") << "FIFO" << QByteArray() << qint64(0) << notRegular << false;
    QTest::newRow("link to /dev/zero")
        << "link to /dev/zero" << QByteArray() << qint64(0) << notRegular << false;
    QTest::newRow("folder") << "folder" << QByteArray() << qint64(0) << notRegular << false;
    QTest::newRow("512 MiB without a line feed")
        << "file" << alice << (qint64(512) << 20) << tooLarge << false;
    QTest::newRow("2 GiB") << "file" << alice + "\n" << (qint64(2) << 30) << tooLarge << false;
    const QByteArray longLine(5000, 'x');
    QTest::newRow("a line too long before the account")
        << "file" << longLine + "\n" + alice + "\n"
        << qint64(longLine.size() + alice.size() + 2)
        << QByteArray("Ignoring what is too long in %1 : \"1 line(s) longer than 4096 bytes, the "
                      "first line 1\"")
        << true;
}

// Whatever is at the accounts file's path, Mission Control's offers are answered at once and the
// bot still stops when told: what cannot be read names no account, and is said once.
void TestPongbot::accountsFileNeverHoldsUp()
{
    QFETCH(QString, thing);
    QFETCH(QByteArray, start);
    QFETCH(qint64, size);
    QFETCH(QByteArray, warning);
    QFETCH(bool, taken);
    qDBusRegisterMetaType<QtTapioca::ChannelDetails>();
    qDBusRegisterMetaType<QList<QtTapioca::ChannelDetails>>();
    // This test hands over the channels as the channel dispatcher.
    const QString dispatcher = QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher");
    QVERIFY(QDBusConnection::sessionBus().registerService(dispatcher));
    const auto unregister =
        qScopeGuard([&] { QDBusConnection::sessionBus().unregisterService(dispatcher); });
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString path = home.filePath(QStringLiteral(".config/halvoro/pongbot-accounts"));
    QVERIFY(makeOddFile(path, thing, start, size));
    QVERIFY(startPongbot(withXdgFolders(toolEnvironment(Bus::Private), home.path())));

    const QString alice = QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/alice0");
    for (const QString &with : {QStringLiteral("bob"), QStringLiteral("carol")}) {
        const QDBusMessage answer = handOver(alice, textChannel(with));
        if (taken) {
            QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);
            break; // the bot is busy with it
        }
        QCOMPARE(answer.errorName(),
                 QStringLiteral("org.freedesktop.Telepathy.Error.NotAvailable"));
    }

    const ToolResult result = endProgram(*m_pongbot, SIGTERM);
    m_pongbot.reset();
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.exitStatus, 0);
    const QByteArray said = QString::fromUtf8(warning).arg("\"" + path + "\"").toUtf8();
    QVERIFY2(result.standardError.count(said) == 1, result.standardError.constData());
}

// Chats of a connection that hangs, handed over ahead of a healthy one: the healthy chat's ping
// is answered while they wait.
void TestPongbot::hungConnectionElsewhere()
{
    qDBusRegisterMetaType<QtTapioca::ChannelDetails>();
    qDBusRegisterMetaType<QList<QtTapioca::ChannelDetails>>();
    const QString dispatcher = QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher");
    QVERIFY(QDBusConnection::sessionBus().registerService(dispatcher));
    const auto unregister =
        qScopeGuard([&] { QDBusConnection::sessionBus().unregisterService(dispatcher); });
    const QString alice = QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/alice0");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral(".config/halvoro"))));
    QFile accounts(home.filePath(QStringLiteral(".config/halvoro/pongbot-accounts")));
    QVERIFY(accounts.open(QIODevice::WriteOnly));
    accounts.write(alice.toUtf8() + '\n');
    accounts.close();
    QVERIFY(startPongbot(withXdgFolders(toolEnvironment(Bus::Private), home.path())));

    const QString hung = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                               QStringLiteral("hung"), QStringLiteral("hung"));
    m_fake->setSilent(hung, true);
    FakeChannelSpec spec;
    QList<QDBusPendingCall> waiting;
    for (int i = 0; i < 10; ++i) {
        spec.targetId = QStringLiteral("waiting%1").arg(i);
        waiting.append(sendHandOver(alice, m_fake->addChannel(hung, spec), hung));
    }
    const QString chat = textChannel(QStringLiteral("bob"));
    const uint ping = m_fake->deliver(chat, QStringLiteral("ping?"));
    QCOMPARE(handOver(alice, chat).type(), QDBusMessage::ReplyMessage);
    const QStringList answered{pong, ack(ping)};
    QVERIFY2(QTest::qWaitFor([&] { return describe(m_fake->events(), chat) == answered; }, 20000),
             qPrintable(describe(m_fake->events(), chat).join(QLatin1Char(','))));
    // The hung chats were taken too.
    for (const QDBusPendingCall &reply : waiting) {
        QVERIFY(QTest::qWaitFor([&] { return reply.isFinished(); }, 30000));
        QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
    }
    m_fake->setSilent(hung, false);
}

HALVORO_TEST_MAIN(TestPongbot)
#include "tst_pongbot.moc"
