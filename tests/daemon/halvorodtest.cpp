// SPDX-License-Identifier: LGPL-2.1-or-later
#include "halvorodtest.h"

#include "accountmanagerproxy.h"
#include "halvoronames.h"
#include "halvorotypes.h"

#include <QDBusConnection>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {
// Runs halvorod as a child process against manager files in a temporary folder. initTestCase()
// puts the recording handlers on the session bus once and prepares the IRC server, and init()
// gives each test a fresh folder and empty recorders. A test writes its files, calls
// startDaemon(), which waits for the ready line, and then talks to the daemon over the bus.
// cleanup() ends a daemon that still runs and checks how it exited. m_root ties the parts
// together: the manager files are written below it, and daemonEnvironment() points the daemon
// there.
const QByteArray alphaManager = "[ConnectionManager]\n"
                                "Name = alpha\n"
                                "BusName = not a bus name\n"
                                "[Protocol irc]\n"
                                "param-account = s required\n"
                                "param-server = s required\n"
                                "param-port = q\n"
                                "param-password = s secret\n"
                                "param-token = s secret\n"
                                "default-port = 6667\n";
// Serves irc as alpha does, so that one protocol has two managers, and jabber with parameters of
// the types s, u, b and as.
const QByteArray betaManager = "[ConnectionManager]\nInterfaces=\n"
                               "[Protocol irc]\nparam-account=s required\nparam-server=s required\n"
                               "[Protocol jabber]\nparam-account=s required\n"
                               "param-count=u\nparam-flag=b\nparam-rooms=as\nparam-note=s\n";
// Shadowed by the beta.manager of the user's own data directory.
const QByteArray shadowedBetaManager = "[Protocol sip]\nparam-account=s required\n";
// Written carelessly: comments, a line without '=', a parameter without a type, a channel class.
const QByteArray gammaManager = "# hand-written\n"
                                "[ConnectionManager]\n"
                                "this line means nothing\n"
                                "[Protocol local-xmpp]\n"
                                "param-first-name=s required\n"
                                "param-broken=\n"
                                "default-nonsense=\n"
                                "RequestableChannelClasses=text;\n"
                                "[text]\n"
                                "org.freedesktop.Telepathy.Channel.ChannelType "
                                "s=org.freedesktop.Telepathy.Channel.Type.Text\n";
} // namespace

void HalvorodTest::initTestCase()
{
    // Comes before the first bus call, since QtDBus can only carry custom types that are
    // registered.
    Halvoro::registerTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    // The logger's and pongbot's handler objects, as the daemon finds them.
    QVERIFY(bus.registerObject(QStringLiteral("/ChannelHandler"), &m_logger,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerObject(QStringLiteral("/TextChannelHandler"), &m_pongbot,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(
        bus.registerObject(QStringLiteral("/Silent"), &m_silent, QDBusConnection::ExportAllSlots));
    // The names are claimed after the objects are in place, so whoever sees a name on the bus also
    // finds its object.
    QVERIFY(bus.registerService(Halvoro::logService));
    QVERIFY(bus.registerService(QStringLiteral("de.norvacet.pongbot")));
    QVERIFY(bus.registerService(QStringLiteral("de.norvacet.Halvoro.Test.Silent")));

    // An empty text means that nothing is missing. Otherwise the reason stays in m_ircProblem, and
    // useIdle() returns false.
    m_ircProblem = IrcServer::missingPeers();
    if (m_ircProblem.isEmpty() && !m_irc.start(&m_ircProblem))
        QFAIL(qPrintable(m_ircProblem)); // installed but broken: a real failure
    // An activation file: the bus starts idle by itself when a message is sent to this name.
    QFile service(m_serviceDir + QStringLiteral("/idle.service"));
    QVERIFY(service.open(QIODevice::WriteOnly));
    service.write("[D-BUS Service]\nName=org.freedesktop.Telepathy.ConnectionManager.idle\nExec="
                  + IrcServer::idleProgram().toUtf8() + "\n");
}

void HalvorodTest::init()
{
    // Replacing the pointer deletes the previous test's folder, so no accounts or settings carry
    // over.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_logger.clear();
    m_pongbot.clear();
    m_silent.clear();
}

void HalvorodTest::cleanup()
{
    // Read before stopDaemon(), which resets m_daemon. A test that has stopped the daemon itself
    // leaves this false, and its exit is not checked again here.
    const bool running = bool(m_daemon);
    const ToolResult result = stopDaemon();
    if (QTest::currentTestFailed())
        qWarning("halvorod wrote:\n%s", result.standardError.constData());
    // SIGTERM is an orderly end (and under the sanitizers, a leak would show here).
    if (running && !QTest::currentTestFailed()) {
        QVERIFY2(result.exitedNormally && result.exitStatus == 0, result.standardError.constData());
    }
}

// Replaces a file that exists. A failed QVERIFY marks the test as failed but returns only from
// this function, so the caller runs on.
void HalvorodTest::writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void HalvorodTest::installFakeManagers()
{
    writeFile(home(".local/share/telepathy/managers/beta.manager"), betaManager);
    writeFile(m_root->filePath("dirs1/telepathy/managers/alpha.manager"), alphaManager);
    // The same text, with sip as its only protocol, goes into three files: this shadowed one, one
    // with a hyphen in its name and one without the .manager suffix. If the daemon lists sip, it
    // has read one of them.
    writeFile(m_root->filePath("dirs1/telepathy/managers/beta.manager"), shadowedBetaManager);
    writeFile(m_root->filePath("dirs2/telepathy/managers/gamma.manager"), gammaManager);
    writeFile(m_root->filePath("dirs2/telepathy/managers/bad-name.manager"), shadowedBetaManager);
    writeFile(m_root->filePath("dirs2/telepathy/managers/notes.txt"), shadowedBetaManager);
}

bool HalvorodTest::useIdle()
{
    if (!m_ircProblem.isEmpty())
        return false;
    // The result is not checked here: if idle.manager is not installed, there is no copy, and the
    // open below fails and returns false.
    QFile::copy(QStringLiteral("/usr/share/telepathy/managers/idle.manager"),
                m_root->filePath("idle.manager"));
    QFile manager(m_root->filePath("idle.manager"));
    if (!manager.open(QIODevice::ReadOnly))
        return false;
    writeFile(m_root->filePath("dirs1/telepathy/managers/idle.manager"), manager.readAll());
    return true;
}

QProcessEnvironment HalvorodTest::daemonEnvironment() const
{
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.insert(QStringLiteral("HOME"), home(QString()));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home(".local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home(".config"));
    // Replaces the system's list, so managers installed on the machine stay out of the results.
    // Nothing here creates dirs3, so the list also holds a folder that may not exist.
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), m_root->filePath("dirs1") + ':'
                                                            + m_root->filePath("dirs2") + ':'
                                                            + m_root->filePath("dirs3"));
    return environment;
}

bool HalvorodTest::startDaemon(const QString &shell)
{
    // The buffer goes to waitForError() and later to endProgram(), so it must hold the output of
    // this run only.
    m_seen.clear();
    if (shell.isEmpty()) {
        m_daemon = startProgram(QStringLiteral("halvorod"), {}, daemonEnvironment());
    } else {
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessEnvironment(daemonEnvironment());
        // Runs in the child before the shell starts. The kernel then kills the child if the test
        // dies, and the setting survives exec, so it holds for halvorod too.
        m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // exec keeps the process, so that the signals of stopDaemon() reach halvorod itself.
        m_daemon->start(QStringLiteral("/bin/sh"),
                        {QStringLiteral("-c"), shell, programPath(QStringLiteral("halvorod"))});
    }
    return waitForError(*m_daemon, m_seen, "halvorod ready");
}

ToolResult HalvorodTest::stopDaemon()
{
    // cleanup() calls this after every test, also when no daemon was started or the test has
    // already stopped it.
    if (!m_daemon)
        return {};
    const ToolResult result = endProgram(*m_daemon, SIGTERM, m_seen);
    m_daemon.reset();
    m_seen.clear();
    return result;
}

uint HalvorodTest::addIrcAccount(const QString &nick, quint16 port)
{
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // The port goes as text, 6667 as "6667", and the daemon converts it to the declared type. No
    // manager is named, so the choice is left to the daemon.
    const QDBusReply<uint> handle =
        accounts.addAccount({{QStringLiteral("protocol"), QStringLiteral("irc")},
                             {QStringLiteral("account"), nick},
                             {QStringLiteral("server"), QStringLiteral("127.0.0.1")},
                             {QStringLiteral("port"), QString::number(port)}});
    // 0 stands for a failed call as well as for settings the daemon refused, so callers need to
    // test for 0 only.
    return handle.isValid() ? handle.value() : 0;
}
