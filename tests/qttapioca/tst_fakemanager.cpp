// SPDX-License-Identifier: LGPL-2.1-or-later
// The fake connection manager as a client of the Telepathy API meets it: names, parameters, new
// connections and their status, requested channels. Other suites stand on these behaving as a real
// manager's do.
#include "faketelepathy.h"
#include "testbus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
// Every interface and error name below is built on this prefix. It has to be defined first:
// namespace-scope objects of one file are initialised in order of definition, and the manager's
// names read it.
const QString tp = QStringLiteral("org.freedesktop.Telepathy");
const QString managerService = tp + QStringLiteral(".ConnectionManager.fake");
const QString managerPath = QStringLiteral("/org/freedesktop/Telepathy/ConnectionManager/fake");

// Collects the signals of one object, in order, as "Interface.Member".
class SignalLog : public QObject
{
    Q_OBJECT
public:
    // `signalNames` as "Interface.Member", below org.freedesktop.Telepathy.
    SignalLog(const QString &service, const QString &path, const QStringList &signalNames)
    {
        // The interface part has dots of its own, so the split is at the last one:
        // "Connection.Interface.Requests.NewChannels" gives the interface
        // "Connection.Interface.Requests" below the prefix, and the member "NewChannels".
        for (const QString &name : signalNames) {
            const int dot = int(name.lastIndexOf(QLatin1Char('.')));
            // A slot that takes the whole QDBusMessage accepts a signal of any signature, so one
            // slot serves all names and finds interface and member in the message.
            QDBusConnection::sessionBus().connect(
                service, path, tp + QLatin1Char('.') + name.left(dot), name.mid(dot + 1), this,
                SLOT(onSignal(QDBusMessage)));
        }
    }
    // onSignal appends to both lists, so equal indexes belong to the same signal until one list is
    // cleared alone. connectAndRequestChannels clears only the names and reads no arguments.
    QStringList names;
    QList<QVariantList> arguments;
public Q_SLOTS:
    void onSignal(const QDBusMessage &message)
    {
        // Cuts the 25 characters of the prefix and the dot after it: StatusChanged of
        // org.freedesktop.Telepathy.Connection is logged as "Connection.StatusChanged", the form
        // the constructor takes.
        names.append(message.interface().mid(tp.size() + 1) + QLatin1Char('.') + message.member());
        arguments.append(message.arguments());
    }
};
} // namespace

// Qt Test calls init and cleanup around each test function and around each data row, so no
// connection or channel carries over. The exact lists expected from requestedConnections() depend
// on that.
class TestFakeManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void protocolsAndParameters();
    void requestConnection_data();
    void requestConnection();
    void connectAndRequestChannels();

private:
    std::unique_ptr<FakeTelepathy> m_fake;
};

void TestFakeManager::init()
{
    // One protocol has parameters and one has none. protocolsAndParameters expects ListProtocols
    // to give them in this order.
    m_fake = std::make_unique<FakeTelepathy>();
    m_fake->addManager(QStringLiteral("fake"),
                       {{QStringLiteral("irc"), FakeTelepathy::ircParameters()},
                        {QStringLiteral("local-xmpp"), {}}});
}

void TestFakeManager::cleanup()
{
    // Without this, the assignment in init would construct the next fake while the previous one
    // still existed.
    m_fake.reset();
}

void TestFakeManager::protocolsAndParameters()
{
    QDBusMessage reply =
        busCall(managerService, managerPath, tp + QStringLiteral(".ConnectionManager"),
                QStringLiteral("ListProtocols"));
    // The signature is compared before the arguments are read: an error reply does not have this
    // one, so the test ends here instead of taking a value of the wrong type.
    QCOMPARE(reply.signature(), QStringLiteral("as"));
    QCOMPARE(reply.arguments().first().toStringList(), (QStringList{"irc", "local-xmpp"}));

    reply = busCall(managerService, managerPath, tp + QStringLiteral(".ConnectionManager"),
                    QStringLiteral("GetParameters"), {QStringLiteral("irc")});
    QCOMPARE(reply.signature(), QStringLiteral("a(susv)"));
    // QtDBus leaves a structure array it has no registered type for as a QDBusArgument, to be read
    // by hand. It must be const: beginStructure() on a non-const object is the overload for
    // writing.
    const QDBusArgument specs = reply.arguments().first().value<QDBusArgument>();
    QStringList described;
    specs.beginArray();
    while (!specs.atEnd()) {
        QString name, signature;
        uint flags = 0;
        QDBusVariant value;
        specs.beginStructure();
        // The order of extraction follows the signature (susv): name, flags, D-Bus type, default
        // value.
        specs >> name >> flags >> signature >> value;
        specs.endStructure();
        // Each specification becomes one line of text, so a single comparison covers four fields.
        // The default goes through toString(), so the number 6667 of type q ends up in "port 4 q
        // 6667".
        described.append(QStringLiteral("%1 %2 %3 %4")
                             .arg(name)
                             .arg(flags)
                             .arg(signature, value.variant().toString()));
    }
    specs.endArray();
    // The order counts too, since the next checks go by position. In Telepathy's flags, 1 marks a
    // required parameter and 4 one that has a default.
    QCOMPARE(described.size(), 11);
    QCOMPARE(described.at(0), QStringLiteral("account 1 s "));
    QCOMPARE(described.at(2), QStringLiteral("port 4 q 6667"));

    // A protocol the manager was not given is answered with an error, not with an empty list.
    reply = busCall(managerService, managerPath, tp + QStringLiteral(".ConnectionManager"),
                    QStringLiteral("GetParameters"), {QStringLiteral("jabber")});
    QCOMPARE(reply.errorName(), tp + QStringLiteral(".Error.NotImplemented"));
}

// Each row is one run of requestConnection against a fresh fake. The error column holds only the
// last part of the error name; the test puts the Telepathy prefix before it.
void TestFakeManager::requestConnection_data()
{
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QString>("error"); // empty: succeeds
    const QString account = QStringLiteral("account"), server = QStringLiteral("server");
    QTest::newRow("account and server")
        << QVariantMap{{account, "Alice"}, {server, "127.0.0.1"}} << QString();
    // GetParameters declares the port as q, and a ushort in the variant is sent as exactly that
    // type.
    QTest::newRow("port as q") << QVariantMap{{account, "a"},
                                              {server, "s"},
                                              {QStringLiteral("port"),
                                               QVariant::fromValue(ushort(1))}}
                               << QString();
    // An unsigned int is sent as u, which differs from the declared q but must be accepted as
    // well.
    QTest::newRow("port as u") << QVariantMap{{account, "a"},
                                              {server, "s"},
                                              {QStringLiteral("port"), 7000u}}
                               << QString();
    // Text is refused even where it spells a valid number: integer types may stand in for each
    // other, a string may not.
    QTest::newRow("port as a string")
        << QVariantMap{{account, "a"}, {server, "s"}, {QStringLiteral("port"), "7000"}}
        << "InvalidArgument";
    QTest::newRow("server missing") << QVariantMap{{account, "a"}} << "InvalidArgument";
    // A name outside the declared parameters fails the whole request; it is not silently dropped.
    QTest::newRow("unknown parameter")
        << QVariantMap{{account, "a"}, {server, "s"}, {QStringLiteral("colour"), "red"}}
        << "InvalidArgument";
}

void TestFakeManager::requestConnection()
{
    QFETCH(QVariantMap, parameters);
    QFETCH(QString, error);
    // Subscribed before the call, since a signal sent before the match exists would be lost.
    SignalLog log(managerService, managerPath, {"ConnectionManager.NewConnection"});
    const QDBusMessage reply =
        busCall(managerService, managerPath, tp + QStringLiteral(".ConnectionManager"),
                QStringLiteral("RequestConnection"), {QStringLiteral("irc"), parameters});
    // A refused request must leave no trace: besides the error name, the fake must have recorded
    // no connection.
    if (!error.isEmpty()) {
        QCOMPARE(reply.errorName(), tp + QStringLiteral(".Error.") + error);
        QVERIFY(m_fake->requestedConnections().isEmpty());
        return;
    }
    QCOMPARE(reply.signature(), QStringLiteral("so"));
    const QString service = reply.arguments().at(0).toString();
    const QString path = reply.arguments().at(1).value<QDBusObjectPath>().path();
    QVERIFY(path.startsWith(QStringLiteral("/org/freedesktop/Telepathy/Connection/fake/irc/")));
    // The bus name can be derived from the object path alone. connectAndRequestChannels relies on
    // this, as addConnection gives it only the path.
    QCOMPARE(FakeTelepathy::connectionService(path), service);
    QCOMPARE(m_fake->requestedConnections(), QStringList{path});
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(service));
    // The connection's name must belong to the same bus client as the fake itself, not merely be
    // registered by someone.
    QCOMPARE(QDBusConnection::sessionBus().interface()->serviceOwner(service).value(),
             m_fake->uniqueName());
    // The signal may be delivered after the reply, hence the wait. Once it has passed, the first
    // entry of the arguments exists and can be read.
    QTRY_COMPARE(log.names, QStringList{"ConnectionManager.NewConnection"});
    QCOMPARE(log.arguments.first().at(0).toString(), service);
    QCOMPARE(log.arguments.first().at(2).toString(), QStringLiteral("irc"));
}

// One connection is taken from disconnected to gone, and the steps build on each other: the text
// channel to bob, for example, has to be open still when the second CreateChannel is expected to
// fail.
void TestFakeManager::connectAndRequestChannels()
{
    // The last argument leaves the connection unconnected, so that Connect can be tested. The
    // third is the identifier that SelfID and InitiatorID show later.
    const QString path =
        m_fake->addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                              QStringLiteral("alice"), QStringLiteral("Alice"), false);
    const QString service = FakeTelepathy::connectionService(path);
    const QString connectionIface = tp + QStringLiteral(".Connection");
    const QString requestsIface = connectionIface + QStringLiteral(".Interface.Requests");
    // The a{sv} reply arrives as a QDBusArgument, which qdbus_cast turns into a map. value(0)
    // makes a reply without arguments an empty map instead of an out-of-range access.
    auto getAll = [&](const QString &iface) {
        const QDBusMessage reply =
            busCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("GetAll"), {iface});
        return qdbus_cast<QVariantMap>(reply.arguments().value(0));
    };
    // In Telepathy 2 is disconnected, 1 connecting and 0 connected. A self handle of 0 means that
    // there is none yet.
    QCOMPARE(getAll(connectionIface).value(QStringLiteral("Status")).toUInt(), 2u);
    QCOMPARE(getAll(connectionIface).value(QStringLiteral("SelfHandle")).toUInt(), 0u);

    SignalLog log(service, path,
                  {"Connection.StatusChanged", "Connection.SelfContactChanged",
                   "Connection.SelfHandleChanged", "Connection.Interface.Requests.NewChannels",
                   "Connection.NewChannel"});
    QVERIFY(busCall(service, path, connectionIface, QStringLiteral("Connect")).type()
            == QDBusMessage::ReplyMessage);
    // Waiting for the number first lets all the signals arrive before their order is compared. The
    // own contact is announced between the two status changes, so a client acting on the second
    // one can already read it.
    QTRY_COMPARE(log.names.size(), 4);
    QCOMPARE(log.names, (QStringList{"Connection.StatusChanged", "Connection.SelfContactChanged",
                                     "Connection.SelfHandleChanged", "Connection.StatusChanged"}));
    QCOMPARE(getAll(connectionIface).value(QStringLiteral("SelfID")).toString(),
             QStringLiteral("alice"));

    // A channel to a contact: the reply, then NewChannels, then NewChannel.
    log.names.clear();
    const QString key = tp + QStringLiteral(".Channel.");
    // Handle type 1 is a contact. The capital in "Bob" is deliberate: the details below must come
    // back with the normalised "bob".
    const QVariantMap request{{key + "ChannelType", FakeTp::textType},
                              {key + "TargetHandleType", 1u},
                              {key + "TargetID", QStringLiteral("Bob")}};
    QDBusMessage reply =
        busCall(service, path, requestsIface, QStringLiteral("CreateChannel"), {request});
    QCOMPARE(reply.signature(), QStringLiteral("oa{sv}"));
    const QString channel = reply.arguments().at(0).value<QDBusObjectPath>().path();
    const QVariantMap details = qdbus_cast<QVariantMap>(reply.arguments().at(1));
    QCOMPARE(details.value(key + "TargetID").toString(), QStringLiteral("bob"));
    // Requested, together with our own identifier as initiator, marks the channel as one this side
    // opened, not an incoming one.
    QCOMPARE(details.value(key + "Requested").toBool(), true);
    QCOMPARE(details.value(key + "InitiatorID").toString(), QStringLiteral("alice"));
    QTRY_COMPARE(log.names, (QStringList{"Connection.Interface.Requests.NewChannels",
                                         "Connection.NewChannel"}));

    // CreateChannel insists on a new channel, so repeating the request fails while the first is
    // open. EnsureChannel takes the same request and returns the existing path, with false in
    // front because nothing was created.
    reply = busCall(service, path, requestsIface, QStringLiteral("CreateChannel"), {request});
    QCOMPARE(reply.errorName(), tp + QStringLiteral(".Error.NotAvailable"));
    reply = busCall(service, path, requestsIface, QStringLiteral("EnsureChannel"), {request});
    QCOMPARE(reply.signature(), QStringLiteral("boa{sv}"));
    QCOMPARE(reply.arguments().at(0).toBool(), false);
    QCOMPARE(reply.arguments().at(1).value<QDBusObjectPath>().path(), channel);

    // Each variant starts from a copy of the valid request and differs in one point, so the error
    // can only come from that point.
    QVariantMap unknownKey = request;
    unknownKey.insert(key + "Colour", QStringLiteral("red"));
    reply = busCall(service, path, requestsIface, QStringLiteral("CreateChannel"), {unknownKey});
    QCOMPARE(reply.errorName(), tp + QStringLiteral(".Error.NotImplemented"));
    QVariantMap toSelf = request;
    toSelf.insert(key + "TargetID", QStringLiteral("alice"));
    reply = busCall(service, path, requestsIface, QStringLiteral("CreateChannel"), {toSelf});
    QCOMPARE(reply.errorName(), tp + QStringLiteral(".Error.NotImplemented"));

    // The target is still bob, whose text channel is open. The request succeeds all the same, so
    // channels to one contact are told apart by type.
    QVariantMap callRequest = request;
    callRequest.insert(key + "ChannelType", FakeTp::callType);
    callRequest.insert(key + "Type.Call1.InitialAudio", true);
    reply = busCall(service, path, requestsIface, QStringLiteral("CreateChannel"), {callRequest});
    QCOMPARE(reply.signature(), QStringLiteral("oa{sv}"));
    // The same request is repeated with calls switched off. The test has not closed the first call
    // channel, yet the answer is NotImplemented and not the NotAvailable of a duplicate.
    m_fake->setCallsSupported(path, false);
    reply = busCall(service, path, requestsIface, QStringLiteral("CreateChannel"), {callRequest});
    QCOMPARE(reply.errorName(), tp + QStringLiteral(".Error.NotImplemented"));

    // Disconnect: the channels close and the name leaves the bus.
    log.names.clear();
    QVERIFY(busCall(service, path, connectionIface, QStringLiteral("Disconnect")).type()
            == QDBusMessage::ReplyMessage);
    // Disconnect is answered before the name is necessarily released, so its departure is waited
    // for.
    QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(service));
    // With no owner for the name, this error comes from the bus daemon and no longer from the
    // fake.
    QCOMPARE(busCall(service, path, connectionIface, QStringLiteral("GetProtocol")).errorName(),
             QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"));
}

HALVORO_TEST_MAIN(TestFakeManager)
#include "tst_fakemanager.moc"
