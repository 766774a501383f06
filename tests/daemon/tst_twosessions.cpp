// SPDX-License-Identifier: LGPL-2.1-or-later
// Two halvorod processes of one user on two session buses (a desktop session and an ssh session)
// sharing one home: the accounts that either acknowledged are all in the file, under handles
// unique across both, and each daemon serves what the other changed. A lock held by a stuck
// process fails a change within the daemon's bound instead of holding it up for good.
#include "halvorotypes.h"
#include "testbus.h"
#include "toolrunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QByteArray alphaManager = "[ConnectionManager]\n"
                                "[Protocol irc]\n"
                                "param-account = s required\n"
                                "param-server = s required\n"
                                "[Protocol jabber]\n"
                                "param-account = s required\n";
const QByteArray betaManager = alphaManager;
const int accountCount = 20;

} // namespace

class TestTwoSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void everyAccountKept();
    void stuckLockFailsInBound();
    void defaultsKept();
    void oddLockFiles_data();
    void oddLockFiles();

private:
    QString dataFile(const QString &name) const
    {
        return m_home->filePath(QStringLiteral(".local/share/halvoro/") + name);
    }
    // The environment of the programs of session 0 (the test's bus) or 1 (the second bus).
    QProcessEnvironment session(int which) const;
    bool startDaemons();
    ToolResult tool(int which, const QString &program, const QStringList &arguments) const
    {
        return runTool(program, arguments, session(which), 30000);
    }
    // The accounts file's handle -> "account" setting; empty when it cannot be read.
    QMap<uint, QString> accountsInFile() const;

    TestBus m_second;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_daemons[2];
    QByteArray m_seen[2];
};

void TestTwoSessions::initTestCase()
{
    QVERIFY(m_second.launch());
}

void TestTwoSessions::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(writeFile(m_home->filePath(QStringLiteral("system/telepathy/managers/alpha.manager")),
                      alphaManager));
    QVERIFY(writeFile(m_home->filePath(QStringLiteral("system/telepathy/managers/beta.manager")),
                      betaManager));
}

void TestTwoSessions::cleanup()
{
    for (int which = 0; which < 2; ++which) {
        if (!m_daemons[which])
            continue;
        const ToolResult ended = endProgram(*m_daemons[which], SIGTERM, m_seen[which]);
        if (QTest::currentTestFailed())
            qWarning("halvorod %d wrote:\n%s", which, ended.standardError.constData());
        else
            QVERIFY2(ended.exitedNormally && ended.exitStatus == 0,
                     ended.standardError.constData());
        m_daemons[which].reset();
        m_seen[which].clear();
    }
}

QProcessEnvironment TestTwoSessions::session(int which) const
{
    QProcessEnvironment environment = withXdgFolders(toolEnvironment(Bus::Private), m_home->path());
    environment.insert(QStringLiteral("HOME"), m_home->path());
    if (which == 1)
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_second.address());
    return environment;
}

bool TestTwoSessions::startDaemons()
{
    for (int which = 0; which < 2; ++which) {
        m_daemons[which] = startProgram(QStringLiteral("halvorod"), {}, session(which));
        if (!waitForError(*m_daemons[which], m_seen[which], "halvorod ready on"))
            return false;
    }
    return true;
}

QMap<uint, QString> TestTwoSessions::accountsInFile() const
{
    QFile file(dataFile(QStringLiteral("accounts")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QMap<uint, QString> accounts;
    const QJsonArray list = QJsonDocument::fromJson(file.readAll())
                                .object()
                                .value(QStringLiteral("accounts"))
                                .toArray();
    for (const QJsonValue &account : list)
        accounts.insert(
            uint(account[QStringLiteral("handle")].toInteger()),
            account[QStringLiteral("settings")][QStringLiteral("account")][QStringLiteral("value")]
                .toString());
    return accounts;
}

// Twenty adds at once, split between the two daemons: each answered, each kept, no handle given
// twice, and each daemon lists them all, also after the other removed one.
void TestTwoSessions::everyAccountKept()
{
    QVERIFY(startDaemons());
    std::vector<std::unique_ptr<QProcess>> adds;
    for (int i = 0; i < accountCount; ++i)
        adds.push_back(startProgram(QStringLiteral("profileadd"),
                                    {QStringLiteral("protocol=s:irc"),
                                     QStringLiteral("account=s:user%1").arg(i),
                                     QStringLiteral("server=s:127.0.0.1")},
                                    session(i % 2)));
    QSet<uint> answered;
    for (int i = 0; i < accountCount; ++i) {
        const ToolResult added = waitForEnd(*adds[i], {}, 30000);
        QVERIFY2(added.exitedNormally && added.exitStatus == 0, added.standardError.constData());
        const uint handle = handleFrom(added);
        QVERIFY2(handle != 0, added.standardError.constData());
        answered << handle;
    }
    QCOMPARE(answered.size(), accountCount);

    const QMap<uint, QString> kept = accountsInFile();
    QCOMPARE(kept.size(), accountCount);
    QCOMPARE(QSet<uint>(kept.keyBegin(), kept.keyEnd()), answered);
    const QStringList names = kept.values();
    for (int i = 0; i < accountCount; ++i)
        QVERIFY2(names.contains(QStringLiteral("user%1").arg(i)), qPrintable(names.join(' ')));

    const QList<uint> handles = kept.keys();
    for (int which = 0; which < 2; ++which) {
        const ToolResult listed = tool(which, QStringLiteral("profilelist"), {});
        QCOMPARE(listed.exitStatus, 0);
        QCOMPARE(listedHandles(listed), handles);
    }

    // One removed through the second session is gone for the first one too.
    const QString dropped = QString::number(handles.first());
    QCOMPARE(tool(1, QStringLiteral("profiledrop"), {dropped}).exitStatus, 0);
    QCOMPARE(listedHandles(tool(0, QStringLiteral("profilelist"), {})), handles.mid(1));
    const ToolResult again = tool(0, QStringLiteral("profiledrop"), {dropped});
    QCOMPARE(again.exitStatus, 3);
    QVERIFY2(again.standardError.contains("No account has handle"),
             again.standardError.constData());
    // And the next handle is one neither gave before.
    const uint next =
        handleFrom(tool(0, QStringLiteral("profileadd"),
                        {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:late"),
                         QStringLiteral("server=s:127.0.0.1")}));
    QVERIFY(next > handles.last());
    QCOMPARE(accountsInFile().size(), accountCount);
}

// A process that holds the accounts file's lock and never lets go (a daemon stopped with
// SIGSTOP in the middle of a change, say): an add and a removal fail, said on the daemon's
// warning channel, within the daemon's bound; the file is as it was, and once the lock is free
// the next change is made.
void TestTwoSessions::stuckLockFailsInBound()
{
    QVERIFY(startDaemons());
    const uint first =
        handleFrom(tool(0, QStringLiteral("profileadd"),
                        {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:kept"),
                         QStringLiteral("server=s:127.0.0.1")}));
    QVERIFY(first != 0);
    QFile before(dataFile(QStringLiteral("accounts")));
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray content = before.readAll();

    const int held =
        ::open(QFile::encodeName(dataFile(QStringLiteral("accounts.lock"))).constData(),
               O_RDWR | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    const ToolResult added =
        tool(1, QStringLiteral("profileadd"),
             {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:blocked"),
              QStringLiteral("server=s:127.0.0.1")});
    const ToolResult dropped = tool(0, QStringLiteral("profiledrop"), {QString::number(first)});
    ::close(held);
    QVERIFY2(added.exitedNormally && added.exitStatus == 0, added.standardError.constData());
    QCOMPARE(added.standardError, QByteArray("Error: Error code was: 0 \n"));
    QVERIFY(waitForError(*m_daemons[1], m_seen[1],
                         "Cannot lock the accounts file: \""
                             + QFile::encodeName(dataFile(QStringLiteral("accounts.lock")))
                             + " is held by another process (another halvorod of this user?) for "
                               "more than 2 seconds\""));
    QCOMPARE(dropped.exitStatus, 3);
    QVERIFY2(dropped.standardError.contains("The accounts file cannot be written."),
             dropped.standardError.constData());
    QFile after(dataFile(QStringLiteral("accounts")));
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), content);

    const uint next =
        handleFrom(tool(1, QStringLiteral("profileadd"),
                        {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:free"),
                         QStringLiteral("server=s:127.0.0.1")}));
    QVERIFY(next > first);
    QCOMPARE(tool(0, QStringLiteral("profiledrop"), {QString::number(first)}).exitStatus, 0);
    QCOMPARE(accountsInFile().keys(), QList<uint>{next});
}

// Each session chooses a default connection manager for a protocol: both choices are kept, and
// each daemon answers the other's.
void TestTwoSessions::defaultsKept()
{
    QVERIFY(startDaemons());
    // Each has read the (absent) file before either chooses.
    for (int which = 0; which < 2; ++which)
        QCOMPARE(tool(which, QStringLiteral("preferredbackend"), {QStringLiteral("jabber")})
                     .standardError,
                 QByteArray("\"alpha\" \n"));
    QCOMPARE(
        tool(0, QStringLiteral("preferbackend"), {QStringLiteral("irc"), QStringLiteral("beta")})
            .exitStatus,
        0);
    QCOMPARE(
        tool(1, QStringLiteral("preferbackend"), {QStringLiteral("jabber"), QStringLiteral("beta")})
            .exitStatus,
        0);
    QFile file(dataFile(QStringLiteral("defaults")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray defaults = file.readAll();
    QVERIFY2(defaults.contains("\nirc beta\n") && defaults.contains("\njabber beta\n"),
             defaults.constData());
    for (int which = 0; which < 2; ++which)
        for (const QString &protocol : {QStringLiteral("irc"), QStringLiteral("jabber")})
            QCOMPARE(tool(which, QStringLiteral("preferredbackend"), {protocol}).standardError,
                     QByteArray("\"beta\" \n"));
}

void TestTwoSessions::oddLockFiles_data()
{
    QTest::addColumn<QString>("thing");
    QTest::addColumn<QByteArray>("said"); // empty: the add is made
    QTest::newRow("read-only file") << QStringLiteral("read-only") << QByteArray();
    QTest::newRow("FIFO") << QStringLiteral("fifo") << QByteArray(".lock is not a regular file");
    QTest::newRow("link") << QStringLiteral("link")
                          << QByteArray(".lock: Too many levels of symbolic links");
}

// Whatever is at the lock file's path never blocks the daemon nor is written through: a lock
// file made read-only still locks; a FIFO or a link fails the change, said.
void TestTwoSessions::oddLockFiles()
{
    QFETCH(QString, thing);
    QFETCH(QByteArray, said);
    const QString lock = dataFile(QStringLiteral("accounts.lock"));
    QVERIFY(writeFile(m_home->filePath(QStringLiteral("elsewhere")), QByteArray()));
    if (thing == QLatin1String("fifo")) {
        QVERIFY(QDir().mkpath(QFileInfo(lock).absolutePath()));
        QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
    } else if (thing == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(QFileInfo(lock).absolutePath()));
        QVERIFY(QFile::link(m_home->filePath(QStringLiteral("elsewhere")), lock));
    } else {
        QVERIFY(writeFile(lock, QByteArray()));
        QVERIFY(QFile::setPermissions(lock, QFile::ReadOwner));
    }
    QVERIFY(startDaemons());
    const uint added =
        handleFrom(tool(0, QStringLiteral("profileadd"),
                        {QStringLiteral("protocol=s:irc"), QStringLiteral("account=s:odd"),
                         QStringLiteral("server=s:127.0.0.1")}));
    if (said.isEmpty()) {
        QCOMPARE(added, 1u);
        QCOMPARE(accountsInFile().keys(), QList<uint>{1});
    } else {
        QCOMPARE(added, 0u);
        QVERIFY(waitForError(*m_daemons[0], m_seen[0], said));
        QVERIFY(!QFile::exists(dataFile(QStringLiteral("accounts"))));
    }
    QFile elsewhere(m_home->filePath(QStringLiteral("elsewhere")));
    QCOMPARE(elsewhere.size(), 0);
}

HALVORO_TEST_MAIN(TestTwoSessions)
#include "tst_twosessions.moc"
