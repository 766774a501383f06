// SPDX-License-Identifier: LGPL-2.1-or-later
// QtTapioca::ClientRegistrar as a channel dispatcher meets it: the Client object's properties,
// ObserveChannels and HandleChannels called from a second bus connection that owns the
// dispatcher's name, against the fake connection manager; who may call, what is refused, and the
// objects the clients are given.
#include "faketelepathy.h"
#include "qttapioca.h"
#include "testbus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {
// The tests' calls are accepted or denied according to which bus connection owns this name:
// m_dispatcher takes it in initTestCase(), and dispatcherReplaced() moves it to another connection
// for a while.
const QString dispatcherName = QStringLiteral("org.freedesktop.Telepathy.ChannelDispatcher");
// dispatch() also compares against this string to choose the method name and the argument list, so
// a test selects the kind of call just by passing an interface.
const QString observerIface = QStringLiteral("org.freedesktop.Telepathy.Client.Observer");
const QString handlerIface = QStringLiteral("org.freedesktop.Telepathy.Client.Handler");
// The protocol element is written "local_xmpp" because object paths cannot hold a dash; observed()
// expects accountProtocol() to turn it back into "local-xmpp".
const QString account = QStringLiteral("/org/freedesktop/Telepathy/Account/fake/local_xmpp/a0");
// The dot matters: it stays in the bus name but becomes a slash in the object path, so this name
// ends in "TestClient/Both" there.
const QString clientName = QStringLiteral("TestClient.Both");

// The handle type is the literal 1u so that the variant holds a uint. A plain 1 would travel as a
// signed "i", and properties() checks that the type read back is uint.
QVariantMap textFilter()
{
    return {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), FakeTp::textType},
            {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), 1u}};
}

// Both kinds in one: records every call, and takes or refuses channels as told.
class RecordingClient : public QtTapioca::AbstractObserver, public QtTapioca::AbstractHandler
{
public:
    QList<QVariantMap> observerFilter() const override { return {textFilter()}; }
    bool recover() const override { return true; }
    // The same filter is given twice so that the handler's list has two entries against the
    // observer's one. properties() can then tell the two lists apart, and sees that equal entries
    // are not merged.
    QList<QVariantMap> handlerFilter() const override { return {textFilter(), textFilter()}; }
    bool bypassApproval() const override { return true; }
    QStringList capabilities() const override { return {QStringLiteral("x-test/cap")}; }

    // The counter goes up after record() has finished, so a test that waits for the count finds
    // the details, pointers and targets already filled in. handleChannels() keeps the same order.
    void observeChannels(const QtTapioca::DispatchDetails &details,
                         QtTapioca::Connection *connection,
                         const QList<QtTapioca::Channel *> &channels) override
    {
        record(details, connection, channels);
        observed++;
    }
    // Answers without recording anything: a declined call leaves the counters and the targets as
    // they were, which declined() relies on.
    bool acceptChannels(const QtTapioca::DispatchDetails &) override { return take; }
    void handleChannels(const QtTapioca::DispatchDetails &details,
                        QtTapioca::Connection *connection,
                        const QList<QtTapioca::Channel *> &channels) override
    {
        record(details, connection, channels);
        handled++;
    }

    // Shared by both roles. The "last" members are overwritten by each call, while targets and
    // closed grow over the life of the client; that is how a test can prove that a refused call
    // never got here, as its target would still be in the list.
    void record(const QtTapioca::DispatchDetails &details, QtTapioca::Connection *connection,
                const QList<QtTapioca::Channel *> &channels)
    {
        lastDetails = details;
        lastConnection = connection;
        lastChannels.clear();
        for (QtTapioca::Channel *channel : channels) {
            // Kept as a QPointer, which turns null once the channel object is deleted, so holding
            // it here does not keep the object alive.
            lastChannels.append(channel);
            targets.append(channel->target()->uri());
            // The channel is its own context object, so the connection ends when the channel is
            // destroyed. The lambda also uses this client, which therefore has to be alive
            // whenever closed() is emitted.
            QObject::connect(channel, &QtTapioca::Channel::closed, channel,
                             [this, channel] { closed.append(channel->objectPath()); });
        }
        // Whether the dispatcher had its answer before the client was called.
        answeredFirst = answeredNow && answeredNow();
    }

    bool take = true;
    int observed = 0;
    int handled = 0;
    // Set by dispatch() for the call it has just sent. It is empty until then, which is why
    // record() tests it before calling it.
    std::function<bool()> answeredNow;
    bool answeredFirst = false;
    QtTapioca::DispatchDetails lastDetails;
    QPointer<QtTapioca::Connection> lastConnection;
    QList<QPointer<QtTapioca::Channel>> lastChannels;
    QStringList targets;
    QStringList closed;
};

// Keeps the order of the pairs. connectionGone() depends on that: it sends bob's channel and then
// carol's, and expects the targets in the same order.
QList<QtTapioca::ChannelDetails> channelList(const QList<std::pair<QString, QVariantMap>> &channels)
{
    QList<QtTapioca::ChannelDetails> list;
    for (const auto &[path, properties] : channels)
        list.append({path, properties});
    return list;
}
} // namespace

// The caller and the client share one thread but use different bus connections, so calls are sent
// asynchronously and the event loop runs until the answer is there; a blocking call would stop the
// client from answering. The fake manager, the client and the registrar are new for each test
// function and data row, while the two calling connections last for the whole run, so a test that
// changes which names they own has to restore that.
class TestClientRegistrar : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void properties();
    void names_data();
    void names();
    void observed_data();
    void observed();
    void refused_data();
    void refused();
    void dispatcherReplaced_data();
    void dispatcherReplaced();
    void handled();
    void declined();
    void closedBeforeFollowed();
    void connectionGone();
    void hungManager_data();
    void hungManager();

private:
    // The dispatcher's call, sent from its own connection and waited for with the event loop
    // running, as the client runs on this thread.
    QDBusMessage dispatch(const QString &iface, const QList<std::pair<QString, QVariantMap>> &list,
                          const QString &connectionPath, QDBusConnection *from = nullptr,
                          const QVariantMap &info = {});
    QVariantMap details(const FakeChannelSpec &spec) const;
    // A call on `iface` that the client takes, with a channel to carol, waited for until the
    // client has been given it: every call sent before has reached the client by then.
    bool dispatchGoodChannel(const QString &iface);

    // QDBusConnection has no default constructor, so both connections start as unconnected
    // placeholders until initTestCase() assigns them.
    QDBusConnection m_dispatcher{QString()};
    // Does not own the dispatcher's name. It makes the calls that must be denied, and reads
    // properties, which needs no such ownership.
    QDBusConnection m_stranger{QString()};
    std::unique_ptr<FakeTelepathy> m_fake;
    std::unique_ptr<RecordingClient> m_client;
    // Declared after the client, so it is also destroyed before it: the registrar was given a
    // plain pointer to the client.
    std::unique_ptr<QtTapioca::ClientRegistrar> m_registrar;
    QString m_path;
};

void TestClientRegistrar::initTestCase()
{
    // connectToBus() with a name of its own opens a separate connection with its own unique name.
    // Calls sent from it reach the client on sessionBus() as calls from another peer.
    m_dispatcher =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("dispatcher"));
    m_stranger =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stranger"));
    QVERIFY(m_dispatcher.isConnected() && m_stranger.isConnected());
    // Fails if another connection already owns the name. A failure in initTestCase() makes QtTest
    // skip the test functions, which could not get their calls accepted anyway.
    QVERIFY(m_dispatcher.registerService(dispatcherName));
}

// The connection has to exist in the fake before a test adds channels to it, and the client before
// the registrar is handed its address.
void TestClientRegistrar::init()
{
    m_fake = std::make_unique<FakeTelepathy>();
    m_path = m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                   QStringLiteral("alice"), QStringLiteral("alice"));
    m_client = std::make_unique<RecordingClient>();
    m_registrar = std::make_unique<QtTapioca::ClientRegistrar>(QDBusConnection::sessionBus());
    QVERIFY(m_registrar->registerClient(m_client.get(), clientName));
}

void TestClientRegistrar::cleanup()
{
    // The order is the reverse of init(): the registrar goes first, while the client it points to
    // and the fake manager it may still talk to exist.
    m_registrar.reset();
    m_client.reset();
    m_fake.reset();
}

// The properties that the dispatcher sends along with a channel, made from the same spec as the
// fake channel so that the two agree. The handle is looked up under m_path, so the result fits
// channels of that connection.
QVariantMap TestClientRegistrar::details(const FakeChannelSpec &spec) const
{
    const QString prefix = QStringLiteral("org.freedesktop.Telepathy.Channel.");
    return {{prefix + QStringLiteral("ChannelType"), spec.type},
            {prefix + QStringLiteral("TargetHandleType"), spec.targetHandleType},
            {prefix + QStringLiteral("TargetHandle"),
             m_fake->handle(m_path, spec.targetHandleType, spec.targetId)},
            {prefix + QStringLiteral("TargetID"), spec.targetId},
            {prefix + QStringLiteral("Requested"), spec.requested},
            {prefix + QStringLiteral("Interfaces"),
             QStringList{QStringLiteral("org.freedesktop.Telepathy.Channel.Interface.Messages")}}};
}

// Builds the call, sends it from the dispatcher's connection or from the one given, and returns
// the reply or the error as a message. It does not judge the outcome, so refusals can be checked
// through it as well.
QDBusMessage TestClientRegistrar::dispatch(const QString &iface,
                                           const QList<std::pair<QString, QVariantMap>> &list,
                                           const QString &connectionPath, QDBusConnection *from,
                                           const QVariantMap &info)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(QtTapioca::ClientRegistrar::busName(clientName),
                                       QtTapioca::ClientRegistrar::objectPath(clientName), iface,
                                       iface == observerIface ? QStringLiteral("ObserveChannels")
                                                              : QStringLiteral("HandleChannels"));
    // These three arguments are common to both methods. The account is constant; the connection
    // path and the channels come from the caller and may be wrong on purpose.
    QVariantList arguments{QVariant::fromValue(QDBusObjectPath(account)),
                           QVariant::fromValue(QDBusObjectPath(connectionPath)),
                           QVariant::fromValue(channelList(list))};
    // The methods differ after the third argument. An observer gets a dispatch operation, here "/"
    // for none, then the satisfied requests and the info map; a handler gets the requests, a
    // 64-bit user action time and the info map. The zero must be a qulonglong, as a plain 0 would
    // be sent as "i" and the call's signature would not match.
    if (iface == observerIface)
        arguments << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))
                  << QVariant::fromValue(QList<QDBusObjectPath>()) << info;
    else
        arguments << QVariant::fromValue(QList<QDBusObjectPath>()) << qulonglong(0) << info;
    message.setArguments(arguments);
    // The call gives up after 10 seconds and the wait below after 20, so a client that does not
    // answer yields a finished call with an error reply rather than an unfinished one.
    QDBusPendingCall pending = (from ? *from : m_dispatcher).asyncCall(message, 10000);
    // The reply reaches the dispatcher's connection on its own thread, whatever this one does.
    m_client->answeredNow = [pending] { return pending.isFinished(); };
    (void)QTest::qWaitFor([&] { return pending.isFinished(); }, 20000);
    // The client may be called only after the answer has gone out, so what is already queued gets
    // a turn here. That is no guarantee that the client has been reached; the tests still wait for
    // its counters.
    QCoreApplication::processEvents();
    return pending.reply();
}

bool TestClientRegistrar::dispatchGoodChannel(const QString &iface)
{
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("carol");
    // The two counters are added so that the same check serves either interface. The wait is for a
    // rise above this value, not for a fixed number, so the helper also works after earlier calls.
    const int before = m_client->observed + m_client->handled;
    const QDBusMessage reply =
        dispatch(iface, {{m_fake->addChannel(m_path, spec), details(spec)}}, m_path);
    // A refused call returns false at once, without waiting for a client that will not be called.
    return reply.type() == QDBusMessage::ReplyMessage
           && QTest::qWaitFor([&] { return m_client->observed + m_client->handled > before; },
                              20000);
}

void TestClientRegistrar::properties()
{
    QCOMPARE(QtTapioca::ClientRegistrar::objectPath(clientName),
             QStringLiteral("/org/freedesktop/Telepathy/Client/TestClient/Both"));
    // Read over the bus from another connection, as the dispatcher reads them; the client runs on
    // this thread, so the reads are served from a pending call.
    QVariant interfaces;
    QDBusPendingCall pending = m_stranger.asyncCall(
        QDBusMessage::createMethodCall(QtTapioca::ClientRegistrar::busName(clientName),
                                       QtTapioca::ClientRegistrar::objectPath(clientName),
                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("GetAll"))
        << QStringLiteral("org.freedesktop.Telepathy.Client"));
    QVERIFY(QTest::qWaitFor([&] { return pending.isFinished(); }, 10000));
    // value(0) gives an invalid variant when there are no arguments, so a failed read ends in an
    // empty map and a failed comparison, not in an access out of range.
    const QVariantMap client = qdbus_cast<QVariantMap>(pending.reply().arguments().value(0));
    QCOMPARE(client.value(QStringLiteral("Interfaces")).toStringList(),
             (QStringList{observerIface, handlerIface}));

    // Returns the whole message and not a map, because the caller looks at the signature of the
    // raw argument as well as at its contents.
    auto getAll = [&](const QString &iface) {
        QDBusPendingCall call = m_stranger.asyncCall(
            QDBusMessage::createMethodCall(QtTapioca::ClientRegistrar::busName(clientName),
                                           QtTapioca::ClientRegistrar::objectPath(clientName),
                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                           QStringLiteral("GetAll"))
            << iface);
        (void)QTest::qWaitFor([&] { return call.isFinished(); }, 10000);
        return call.reply();
    };
    const QDBusMessage observer = getAll(observerIface);
    // A signature describes the element the argument currently points at, so it is asked for
    // before the contents are extracted.
    const QDBusArgument observerProps = observer.arguments().value(0).value<QDBusArgument>();
    QCOMPARE(observerProps.currentSignature(), QStringLiteral("a{sv}"));
    const QVariantMap observerMap = qdbus_cast<QVariantMap>(observer.arguments().value(0));
    QCOMPARE(observerMap.value(QStringLiteral("Recover")).toBool(), true);
    // RecordingClient does not override anything for this property, so false is the default,
    // whereas Recover above comes from an override.
    QCOMPARE(observerMap.value(QStringLiteral("DelayApprovers")).toBool(), false);
    // QtDBus unpacks simple values and string lists inside a variant, but leaves a list of maps as
    // a QDBusArgument. It therefore has to be taken out as one and cast explicitly.
    const QDBusArgument filter =
        observerMap.value(QStringLiteral("ObserverChannelFilter")).value<QDBusArgument>();
    QCOMPARE(filter.currentSignature(), QStringLiteral("aa{sv}"));
    const QList<QVariantMap> filters = qdbus_cast<QList<QVariantMap>>(filter);
    QCOMPARE(filters.size(), 1);
    QCOMPARE(filters.first()
                 .value(QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"))
                 .toString(),
             FakeTp::textType);
    // The handle type goes as "u", as the dispatcher compares it.
    QCOMPARE(filters.first()
                 .value(QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"))
                 .metaType(),
             QMetaType::fromType<uint>());

    const QVariantMap handlerMap =
        qdbus_cast<QVariantMap>(getAll(handlerIface).arguments().value(0));
    QCOMPARE(handlerMap.value(QStringLiteral("BypassApproval")).toBool(), true);
    QCOMPARE(handlerMap.value(QStringLiteral("Capabilities")).toStringList(),
             QStringList{QStringLiteral("x-test/cap")});
    QCOMPARE(
        qdbus_cast<QList<QVariantMap>>(handlerMap.value(QStringLiteral("HandlerChannelFilter")))
            .size(),
        2);
    // No channel has been dispatched in this test, so the list is empty, and it must still be sent
    // as an array of object paths.
    QCOMPARE(handlerMap.value(QStringLiteral("HandledChannels"))
                 .value<QDBusArgument>()
                 .currentSignature(),
             QStringLiteral("ao"));
}

void TestClientRegistrar::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::newRow("plain") << "Other" << true;
    QTest::newRow("dotted") << "Other.Part_2" << true;
    // init() has already registered this name with the same registrar, so the second registration
    // must fail although the name itself is well formed.
    QTest::newRow("already here") << clientName << false;
    QTest::newRow("empty") << "" << false;
    // The name has to work both as the tail of a bus name and as part of an object path. An
    // element of a bus name may not start with a digit, though a later one is fine, as in
    // "Part_2".
    QTest::newRow("leading digit") << "2Other" << false;
    // Two dots in a row would leave an empty element in the bus name, and two slashes in a row in
    // the object path.
    QTest::newRow("empty element") << "Other..x" << false;
    QTest::newRow("slash") << "Other/x" << false;
    // A dash is allowed in a bus name but not in an object path, so this name fails on the path
    // alone.
    QTest::newRow("dash") << "Other-x" << false;
}

void TestClientRegistrar::names()
{
    QFETCH(QString, name);
    QFETCH(bool, ok);
    // Lives on the stack of this test while the registrar lives on until cleanup(), so names
    // registered for it are unregistered again before the function ends.
    RecordingClient other;
    QCOMPARE(m_registrar->registerClient(&other, name), ok);
    if (ok) {
        // Asks the bus itself who is registered, so the check does not depend on what the
        // registrar believes.
        QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QtTapioca::ClientRegistrar::busName(name)));
        m_registrar->unregisterClient(name);
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QtTapioca::ClientRegistrar::busName(name)));
    }
    // A name another connection owns is not taken over, and nothing is left exported.
    QVERIFY(m_stranger.registerService(QStringLiteral("org.freedesktop.Telepathy.Client.Taken")));
    QVERIFY(!m_registrar->registerClient(&other, QStringLiteral("Taken")));
    // The same client object is accepted under a free name right after the refusal, so the failed
    // attempt has not used it up.
    QVERIFY(m_registrar->registerClient(&other, QStringLiteral("Taken2")));
    m_registrar->unregisterClient(QStringLiteral("Taken2"));
    // m_stranger outlasts this data row, so it gives the name back for the rows and tests that
    // follow.
    m_stranger.unregisterService(QStringLiteral("org.freedesktop.Telepathy.Client.Taken"));
}

void TestClientRegistrar::observed_data()
{
    QTest::addColumn<QString>("targetId");
    // The column is a uint, and QtTest insists on the exact type, hence the u suffix in the rows.
    QTest::addColumn<uint>("handleType");
    QTest::addColumn<bool>("requested");
    QTest::addColumn<bool>("recovering");
    QTest::newRow("incoming chat") << "bob" << 1u << false << false;
    QTest::newRow("requested chat") << "carol" << 1u << true << false;
    QTest::newRow("room, recovered") << "#room" << 2u << false << true;
}

void TestClientRegistrar::observed()
{
    QFETCH(QString, targetId);
    QFETCH(uint, handleType);
    QFETCH(bool, requested);
    QFETCH(bool, recovering);
    FakeChannelSpec spec;
    spec.targetId = targetId;
    spec.targetHandleType = handleType;
    spec.requested = requested;
    const QString path = m_fake->addChannel(m_path, spec);
    // Drops what the setup recorded, so the loop over the calls below sees what the dispatch
    // caused.
    m_fake->clearRecords();

    const QVariantMap info{{QStringLiteral("recovering"), recovering}};
    const QDBusMessage reply =
        dispatch(observerIface, {{path, details(spec)}}, m_path, nullptr, info);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // Waited for separately, because the reply can arrive before the client has been called.
    QTRY_COMPARE(m_client->observed, 1);
    // A reference into the client, not a copy. It stays right here because no further call is
    // dispatched in this test.
    const QtTapioca::DispatchDetails &got = m_client->lastDetails;
    QCOMPARE(got.account, account);
    QCOMPARE(got.accountProtocol(), QStringLiteral("local-xmpp"));
    QCOMPARE(got.connectionPath, m_path);
    // dispatch() passes the connection's path but no service name, so the service in the details
    // has to be worked out from the path.
    QCOMPARE(got.connectionService, FakeTelepathy::connectionService(m_path));
    QCOMPARE(got.recovering(), recovering);
    QCOMPARE(got.channels.size(), 1);
    QCOMPARE(got.channels.first().requested(), requested);
    QCOMPARE(got.channels.first().targetId(), targetId);
    QCOMPARE(got.channels.first().targetHandleType(), handleType);
    QVERIFY(m_client->lastConnection);
    QCOMPARE(m_client->lastConnection->objectPath(), m_path);
    QCOMPARE(m_client->lastChannels.size(), 1);
    QVERIFY(qobject_cast<QtTapioca::TextChannel *>(m_client->lastChannels.first()));
    QCOMPARE(m_client->targets, QStringList{targetId});
    // Built from the details: the connection's list of channels was not read.
    for (const FakeCall &call : m_fake->calls())
        QVERIFY2(call.member != QLatin1String("Get") || call.arguments.value(1) != "Channels",
                 qPrintable(call.member));

    m_fake->closeChannel(path);
    QTRY_COMPARE(m_client->closed, QStringList{path});
    // The connection object stays for the connection's next channels, and goes with the
    // connection.
    QVERIFY(m_client->lastConnection);
    m_fake->setStatus(m_path, 2, 2);
    QTRY_VERIFY(!m_client->lastConnection);
}

void TestClientRegistrar::refused_data()
{
    QTest::addColumn<QString>("iface");
    QTest::addColumn<bool>("stranger");
    QTest::addColumn<QString>("connection"); // "good" or a path
    QTest::addColumn<QString>("channel");    // "good" or a path
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("error");
    const QString denied = QStringLiteral("org.freedesktop.Telepathy.Error.PermissionDenied");
    const QString invalid = QStringLiteral("org.freedesktop.Telepathy.Error.InvalidArgument");
    // Five cases for each of the two interfaces, ten rows in all. The prefix keeps the row names
    // distinct.
    for (const QString &iface : {observerIface, handlerIface}) {
        const QByteArray kind = iface == observerIface ? "observe: " : "handle: ";
        // Everything in this call is in order except its sender, so the error can come from
        // nothing else.
        QTest::newRow(kind + "not the dispatcher") << iface << true << "good"
                                                   << "good" << FakeTp::textType << denied;
        // The channel does lie below the connection given, so it is the connection's own path that
        // is refused.
        QTest::newRow(kind + "not a connection")
            << iface << false << "/org/example/Connection"
            << "/org/example/Connection/c" << FakeTp::textType << invalid;
        // This path begins with the text ".../Telepathy/Connection" but has no slash after it. A
        // prefix test that left out the slash would let it through.
        QTest::newRow(kind + "connection prefix without its slash")
            << iface << false << "/org/freedesktop/Telepathy/Connectionfake/irc"
            << "/org/freedesktop/Telepathy/Connectionfake/irc/c" << FakeTp::textType << invalid;
        // Both paths are well formed taken by themselves; what is wrong is that the channel does
        // not lie under the connection named in the same call.
        QTest::newRow(kind + "channel of another connection")
            << iface << false << "good"
            << "/org/freedesktop/Telepathy/Connection/fake/irc/mallory/c" << FakeTp::textType
            << invalid;
        QTest::newRow(kind + "no channel type") << iface << false << "good"
                                                << "good" << QString() << invalid;
    }
}

void TestClientRegistrar::refused()
{
    QFETCH(QString, iface);
    QFETCH(bool, stranger);
    QFETCH(QString, connection);
    QFETCH(QString, channel);
    QFETCH(QString, type);
    QFETCH(QString, error);
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, spec);
    QVariantMap properties = details(spec);
    properties[QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType")] = type;

    // Where a row says "good", the real path of the fake channel or connection is put in, as it is
    // not known when the rows are made. A null sender means the dispatcher's own connection.
    const QDBusMessage reply =
        dispatch(iface, {{channel == "good" ? path : channel, properties}},
                 connection == "good" ? m_path : connection, stranger ? &m_stranger : nullptr);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), error);
    // A good call of the same kind after it: the client gets that one, and no other before it.
    QVERIFY(dispatchGoodChannel(iface));
    // One call counted after two were sent: the refused one reached neither observeChannels() nor
    // handleChannels().
    QCOMPARE(m_client->observed + m_client->handled, 1);
    QCOMPARE(m_client->targets, QStringList{QStringLiteral("carol")});
}

void TestClientRegistrar::dispatcherReplaced_data()
{
    QTest::addColumn<QString>("iface");
    QTest::newRow("observer") << observerIface;
    QTest::newRow("handler") << handlerIface;
}

// Another connection takes the dispatcher's name, as a channel dispatcher started again does: its
// first call is taken, and the one that had the name before is refused from then on.
void TestClientRegistrar::dispatcherReplaced()
{
    QFETCH(QString, iface);
    // A call from the first owner is accepted before the change, so the later refusal is due to
    // the loss of the name and not to some other fault in its calls.
    QVERIFY(dispatchGoodChannel(iface));
    QDBusConnection successor =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("successor"));
    // Runs on an early return from a failed check too. The later tests need m_dispatcher to own
    // the name again, and the successor must release it before m_dispatcher can take it. The guard
    // is declared after the successor, so the reference it holds is still valid when it runs.
    const auto back = qScopeGuard([this, &successor] {
        successor.unregisterService(dispatcherName);
        m_dispatcher.registerService(dispatcherName);
        QDBusConnection::disconnectFromBus(QStringLiteral("successor"));
    });
    QVERIFY(successor.isConnected());
    // Released first, because registerService() does not take a name away from a connection that
    // still owns it.
    QVERIFY(m_dispatcher.unregisterService(dispatcherName));
    QVERIFY(successor.registerService(dispatcherName));

    FakeChannelSpec dave;
    dave.targetId = QStringLiteral("dave");
    QDBusMessage reply =
        dispatch(iface, {{m_fake->addChannel(m_path, dave), details(dave)}}, m_path, &successor);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // Carol's call was the first and this one, dave's, is the second.
    QTRY_COMPARE(m_client->observed + m_client->handled, 2);
    FakeChannelSpec erin;
    erin.targetId = QStringLiteral("erin");
    // No sender is given, so this goes out from m_dispatcher, the former owner. Erin must
    // therefore be missing from the targets.
    reply = dispatch(iface, {{m_fake->addChannel(m_path, erin), details(erin)}}, m_path);
    QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.Telepathy.Error.PermissionDenied"));
    QCOMPARE(m_client->targets, (QStringList{QStringLiteral("carol"), QStringLiteral("dave")}));
}

void TestClientRegistrar::handled()
{
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, spec);
    const QDBusMessage reply = dispatch(handlerIface, {{path, details(spec)}}, m_path);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(m_client->handled, 1);
    // One object serves both roles, yet a HandleChannels call must reach its handler side alone.
    QCOMPARE(m_client->observed, 0);

    // Reads the property over the bus anew each time it is called. Get returns its value wrapped
    // in a variant, so the QDBusVariant is opened first and the list of paths is taken from the
    // argument inside.
    auto handledPaths = [this] {
        QDBusPendingCall call = m_stranger.asyncCall(
            QDBusMessage::createMethodCall(QtTapioca::ClientRegistrar::busName(clientName),
                                           QtTapioca::ClientRegistrar::objectPath(clientName),
                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                           QStringLiteral("Get"))
            << handlerIface << QStringLiteral("HandledChannels"));
        (void)QTest::qWaitFor([&] { return call.isFinished(); }, 10000);
        const QDBusArgument list = call.reply()
                                       .arguments()
                                       .value(0)
                                       .value<QDBusVariant>()
                                       .variant()
                                       .value<QDBusArgument>();
        QStringList paths;
        for (const QDBusObjectPath &item : qdbus_cast<QList<QDBusObjectPath>>(list))
            paths.append(item.path());
        return paths;
    };
    QCOMPARE(handledPaths(), QStringList{path});
    m_fake->closeChannel(path);
    QTRY_COMPARE(m_client->closed, QStringList{path});
    // Compared once, without retrying: when the client has heard closed(), a read made after that
    // must no longer list the channel.
    QCOMPARE(handledPaths(), QStringList());
}

void TestClientRegistrar::declined()
{
    m_client->take = false;
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, spec);
    // Not cleared again in this test, so the second loop below covers the refused call and the
    // accepted one together.
    m_fake->clearRecords();
    const QDBusMessage reply = dispatch(handlerIface, {{path, details(spec)}}, m_path);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    // A refusal by the client has an error of its own, distinct from the ones refused() expects
    // for a wrong sender or bad arguments.
    QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.Telepathy.Error.NotAvailable"));
    // Refused without touching the channel.
    for (const FakeCall &call : m_fake->calls())
        QVERIFY2(!call.path.startsWith(path), qPrintable(call.member));
    // A channel taken after it: the client is handed that one, and no other before it.
    m_client->take = true;
    QVERIFY(dispatchGoodChannel(handlerIface));
    QCOMPARE(m_client->handled, 1);
    QCOMPARE(m_client->targets, QStringList{QStringLiteral("carol")});
    // By now there is a second channel, whose path could begin with the same characters, as one
    // ending in 10 begins like one ending in 1. So this loop matches the exact path or something
    // below it, where the first could use a plain prefix.
    for (const FakeCall &call : m_fake->calls())
        QVERIFY2(call.path != path && !call.path.startsWith(path + QLatin1Char('/')),
                 qPrintable(call.member));
}

void TestClientRegistrar::closedBeforeFollowed()
{
    // The channel closes between the dispatcher's call and the client's turn: the client still
    // hears closed(), so nothing it started for the channel stays open.
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, spec);
    // Taken while the channel is still open, as a dispatcher would have learned them before the
    // close.
    const QVariantMap properties = details(spec);
    m_fake->closeChannel(path);
    const QDBusMessage reply = dispatch(observerIface, {{path, properties}}, m_path);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(m_client->observed, 1);
    // The client connects to closed() in record(), so the signal has to come after
    // observeChannels() has been called; one emitted earlier would be missed and this wait would
    // run out.
    QTRY_COMPARE(m_client->closed, QStringList{path});
}

void TestClientRegistrar::connectionGone()
{
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString first = m_fake->addChannel(m_path, spec);
    FakeChannelSpec carol;
    carol.targetId = QStringLiteral("carol");
    const QString second = m_fake->addChannel(m_path, carol);
    const QDBusMessage reply =
        dispatch(observerIface, {{first, details(spec)}, {second, details(carol)}}, m_path);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // Two channels in one call make one call to the client, with both targets recorded by it.
    QTRY_COMPARE(m_client->observed, 1);
    QCOMPARE(m_client->targets, (QStringList{QStringLiteral("bob"), QStringLiteral("carol")}));
    m_fake->setStatus(m_path, 2, 2);
    // Neither channel was closed by itself. The end of the connection has to produce closed() for
    // both, and the connection object goes as well.
    QTRY_COMPARE(m_client->closed.size(), 2);
    QTRY_VERIFY(!m_client->lastConnection);
}

void TestClientRegistrar::hungManager_data()
{
    QTest::addColumn<QString>("iface");
    QTest::newRow("observer") << observerIface;
    QTest::newRow("handler") << handlerIface;
}

void TestClientRegistrar::hungManager()
{
    // The dispatcher is answered before the client's objects are built: a manager that hangs holds
    // up neither it nor, beyond one bounded call, the client; the channel that cannot be followed
    // counts as closed.
    QFETCH(QString, iface);
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString path = m_fake->addChannel(m_path, spec);
    // Set after the channel has been added and before the call is sent, so the silence meets the
    // client while it builds its objects.
    m_fake->setSilent(m_path, true);
    const QDBusMessage reply = dispatch(iface, {{path, details(spec)}}, m_path);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(m_client->observed + m_client->handled, 1);
    // record() asked whether the reply had arrived at the moment the client was called. Had the
    // answer been held back until the client returned, this would be false.
    QVERIFY(m_client->answeredFirst);
    // The fake never closes the channel here, so this closed() comes from the failure to follow
    // it.
    QTRY_COMPARE(m_client->closed, QStringList{path});
    // Lets the manager answer again before cleanup() takes the objects down.
    m_fake->setSilent(m_path, false);
}

HALVORO_TEST_MAIN(TestClientRegistrar)
#include "tst_clientregistrar.moc"
