// SPDX-License-Identifier: LGPL-2.1-or-later
// halvorod's connection managers from their .manager files: the files found, shadowed and passed
// over, changes seen while the daemon runs, the chosen default of a protocol kept, and a file
// naming the bus name its manager is reached under (telepathy-idle with a private ngircd).
#include "accountmanagerproxy.h"
#include "halvorodtest.h"
#include "halvoronames.h"
#include "ircclient.h"
#include "protocolmanagerproxy.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

namespace {
// True once nothing under `dir` has changed for longer than the file clock's coarsest tick, so
// that the daemon trusts the file times it has seen.
bool changedLongAgo(const QString &dir)
{
    const QDateTime limit = QDateTime::currentDateTime().addMSecs(-2500);
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.lastModified() > limit || info.metadataChangeTime() > limit)
            return false;
    }
    return true;
}
} // namespace

class TestHalvorodManagers : public HalvorodTest
{
    Q_OBJECT
public:
    using HalvorodTest::HalvorodTest;

private Q_SLOTS:
    void managerFiles();
    void defaultsPersist();
    void managerFileNamesItsBus_data();
    void managerFileNamesItsBus();
};

void TestHalvorodManagers::managerFiles()
{
    installFakeManagers();
    QVERIFY(startDaemon());
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());

    // The user's own beta.manager hides the system one; a name that cannot be a bus name and a
    // file that is no .manager are passed over. idle, activatable on the test's bus, has no file
    // here: it is found on the bus when installed.
    const QStringList idle =
        QFileInfo(IrcServer::idleProgram()).isExecutable() ? QStringList{"idle"} : QStringList();
    QCOMPARE(protocols.allConnectionManagers().value(),
             QStringList({"alpha", "beta", "gamma"}) + idle);
    QCOMPARE(protocols.supportedProtocols().value(), QStringList({"irc", "jabber", "local-xmpp"}));
    QCOMPARE(protocols.connectionManagersForProtocol("irc").value(),
             QStringList({"alpha", "beta"}) + idle);
    QCOMPARE(protocols.connectionManagersForProtocol("local-xmpp").value(), QStringList{"gamma"});
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList());
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("alpha"));
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("jabber").value(),
             QStringLiteral("beta"));
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("sip").value(), QString());

    // A manager installed while the daemon runs is seen at once, and so is every later change
    // of the files, even one within the same tick of the file clock that keeps the size.
    const QString delta = m_root->filePath("dirs2/telepathy/managers/delta.manager");
    writeFile(delta, "[Protocol sip]\nparam-account=s required\n");
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"delta"});
    writeFile(delta, "[Protocol xmp]\nparam-account=s required\n");
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList());
    QCOMPARE(protocols.connectionManagersForProtocol("xmp").value(), QStringList{"delta"});
    // Replaced in one step, as packages install files; then removed.
    writeFile(delta + ".new", "[Protocol sip]\nparam-account=s required\n");
    QVERIFY(QFile::remove(delta) && QFile::rename(delta + ".new", delta));
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"delta"});
    QVERIFY(QFile::remove(delta));
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList());
    // A directory that did not exist when the daemon started.
    writeFile(m_root->filePath("dirs3/telepathy/managers/epsilon.manager"), "[Protocol sip]\n");
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"epsilon"});

    // Changes long after the last read, when the file times alone tell.
    QTRY_VERIFY_WITH_TIMEOUT(changedLongAgo(m_root->path()), 10000);
    QCOMPARE(protocols.connectionManagersForProtocol("sip").value(), QStringList{"epsilon"});
    writeFile(m_root->filePath("dirs3/telepathy/managers/epsilon.manager"), "[Protocol sop]\n");
    QCOMPARE(protocols.connectionManagersForProtocol("sop").value(), QStringList{"epsilon"});
}

void TestHalvorodManagers::defaultsPersist()
{
    installFakeManagers();
    QVERIFY(startDaemon());
    {
        DeNorvacetHalvoroProtocolManagerInterface protocols(
            Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "beta").value(), true);
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(),
                 QStringLiteral("beta"));
        // Refused: a manager that does not serve the protocol, an unknown manager or protocol.
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "gamma").value(), false);
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "nobody").value(), false);
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("sip", "alpha").value(), false);
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(),
                 QStringLiteral("beta"));
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("sip").value(), QString());
    }
    stopDaemon();
    QVERIFY(startDaemon());
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("beta"));
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("jabber").value(),
             QStringLiteral("beta"));

    // Once the chosen manager is gone, the protocol falls back to the first that serves it.
    QVERIFY(QFile::remove(home(".local/share/telepathy/managers/beta.manager")));
    QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(), QStringLiteral("alpha"));
}

void TestHalvorodManagers::managerFileNamesItsBus_data()
{
    QTest::addColumn<QByteArray>("connectionManagerGroup");
    QTest::addColumn<int>("result");
    QTest::newRow("bus name and path of another manager")
        << QByteArray("[ConnectionManager]\n"
                      "BusName = org.freedesktop.Telepathy.ConnectionManager.idle\n"
                      "ObjectPath = /org/freedesktop/Telepathy/ConnectionManager/idle\n")
        << 0;
    QTest::newRow("no bus name: the file's name") << QByteArray("[ConnectionManager]\n") << -3;
    QTest::newRow("malformed names passed over")
        << QByteArray("[ConnectionManager]\nBusName = ..idle\nObjectPath = no/path\n") << -3;
}

// A manager reached under a bus name other than its file's name is still listed, and stored in
// accounts, under the file's name.
void TestHalvorodManagers::managerFileNamesItsBus()
{
    QFETCH(QByteArray, connectionManagerGroup);
    QFETCH(int, result);
    if (!useIdle())
        QSKIP(qPrintable(m_ircProblem));
    QFile idle(m_root->filePath("idle.manager"));
    QVERIFY(idle.open(QIODevice::ReadOnly));
    QByteArray protocols = idle.readAll();
    protocols = protocols.mid(protocols.indexOf("[Protocol irc]"));
    writeFile(m_root->filePath("dirs2/telepathy/managers/chat.manager"),
              connectionManagerGroup + protocols);
    QVERIFY(startDaemon());
    DeNorvacetHalvoroProtocolManagerInterface managers(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(managers.connectionManagersForProtocol("irc").value(), QStringList({"chat", "idle"}));

    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    const QDBusReply<uint> handle = accounts.addAccount({{"protocol", "irc"},
                                                         {"manager", "chat"},
                                                         {"account", "renamed1"},
                                                         {"server", "127.0.0.1"},
                                                         {"port", QString::number(m_irc.port())}});
    QVERIFY(handle.isValid() && handle.value() != 0);
    QCOMPARE(accounts.queryAccount(int(handle.value())).value().value("manager").toString(),
             QStringLiteral("chat"));
    QCOMPARE(accounts.statusChange(handle.value(), 2).value(), result);
    if (result == 0) {
        IrcClient carol;
        QVERIFY(carol.logIn(m_irc.port(), "carol"));
        carol.send("ISON renamed1");
        QVERIFY(carol.waitFor(" 303 carol :"));
        QVERIFY(carol.lines().join().contains(":renamed1"));
        QCOMPARE(accounts.statusChange(handle.value(), 1).value(), 0);
    }
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestHalvorodManagers)

#include "tst_halvorodmanagers.moc"
