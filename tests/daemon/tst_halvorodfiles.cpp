// SPDX-License-Identifier: LGPL-2.1-or-later
// What halvorod keeps on the disk: the accounts file across restarts, its values and their types,
// its modes and lock, a damaged file kept aside, writes that fail on a full disk or a read-only
// folder changing nothing, odd things where its files belong, accounts too large to send, secrets
// kept masked, and no core file of its memory.
#include "accountmanagerproxy.h"
#include "contactmanagerproxy.h"
#include "halvorodtest.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "protocolmanagerproxy.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// telepathy-idle, activatable on the test's bus, is found there when installed.
QStringList idleIfInstalled()
{
    // An empty list adds nothing where it is joined to the expected manager names, so the same
    // comparison holds with and without the program.
    return QFileInfo(IrcServer::idleProgram()).isExecutable() ? QStringList{"idle"} : QStringList();
}

// Answers the permission bits, or -1 when stat fails, so a missing file can't pass for one of an
// expected mode. Links are followed: the mode is that of the target.
int fileMode(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type but keeps setuid, setgid and sticky: a regular file's 0100600
    // becomes 0600, while 0104600 would still differ from it.
    return int(info.st_mode & 07777);
}
} // namespace

// The tests put files in place, start the daemon, talk to it over the session bus and compare its
// answers with the bytes and modes on the disk. Where a test restarts the daemon, the second
// process knows only what the first one left there.
class TestHalvorodFiles : public HalvorodTest
{
    Q_OBJECT
public:
    using HalvorodTest::HalvorodTest;

private Q_SLOTS:
    void accountsSurviveRestart();
    void settingsRoundTrip();
    // Qt Test runs the slot whose name ends in _data first, then the slot of the same name once
    // for each row; renaming one without the other breaks the pair.
    void damagedAccountsKeptAside_data();
    void damagedAccountsKeptAside();
    void failedWritesChangeNothing_data();
    void failedWritesChangeNothing();
    void oddThingsAtStatePaths_data();
    void oddThingsAtStatePaths();
    void oversizedAccountsNeverSent();
    void secretsOutliveTheirManager();
    void noCoreFile();
};

void TestHalvorodFiles::accountsSurviveRestart()
{
    installFakeManagers();
    QVERIFY(startDaemon());
    uint dropped = 0;
    uint kept = 0;
    {
        // The block ends this proxy's life, so that another of the same name can be declared after
        // the restart.
        DeNorvacetHalvoroAccountManagerInterface accounts(
            Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
        // value() waits for the reply and gives 0 for a failed call, so the check against 0 below
        // also covers errors on the bus.
        dropped = accounts.addAccount({{"protocol", "jabber"}, {"account", "first"}}).value();
        kept = accounts
                   .addAccount({{"protocol", "irc"},
                                {"account", "anna"},
                                {"server", "127.0.0.1"},
                                {"port", 6697},
                                {"password", "hunter2"}})
                   .value();
        QVERIFY(dropped != 0 && kept != 0 && dropped != kept);
        // profileDrop answers nothing, so its success shows only in the validity of the reply;
        // making the QDBusReply waits for it.
        QVERIFY(QDBusReply<void>(accounts.profileDrop(dropped)).isValid());
    }
    const ToolResult stopped = stopDaemon();
    QCOMPARE(stopped.exitStatus, 0);
    QVERIFY(!stopped.standardError.contains("hunter2"));

    // Looked at between the two runs, so these are the modes the first process left behind.
    const QString path = home(".local/share/halvoro/accounts");
    QCOMPARE(fileMode(path), 0600);
    QCOMPARE(fileMode(home(".local/share/halvoro")), 0700);
    // The lock file of the changes stays beside it, empty and the user's only.
    QCOMPARE(QDir(home(".local/share/halvoro")).entryList(QDir::Files),
             QStringList({"accounts", "accounts.lock"}));
    QCOMPARE(fileMode(path + ".lock"), 0600);
    QCOMPARE(QFileInfo(path + ".lock").size(), 0);

    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    QCOMPARE(accounts.listAccounts().value(), QList<uint>{kept});
    const QVariantMap settings = accounts.queryAccount(int(kept)).value();
    // QVariantMap gives its keys in sorted order, hence the alphabetical list. A key the daemon
    // added for its own use would show here.
    QCOMPARE(settings.keys(), QStringList({"account", "password", "port", "protocol", "server"}));
    QCOMPARE(settings.value("port").typeId(), QMetaType::Int); // as it was given
    QCOMPARE(settings.value("port").toInt(), 6697);
    QCOMPARE(settings.value("account").toString(), QStringLiteral("anna"));
    // The password is kept, but never shown.
    QCOMPARE(settings.value("password").toString(), QStringLiteral("********"));

    // A dropped account's handle is never given again, also after a restart.
    const uint next = accounts.addAccount({{"protocol", "jabber"}, {"account", "third"}}).value();
    // If 1 was dropped and 2 kept, the next handle must be 3 or more. Counting on from the highest
    // account still in the file would not do if the last one had been dropped, so the file has to
    // store the counter itself.
    QVERIFY(next > kept && next != dropped);
    // Checked again because the addition by the second process has changed the file since.
    QCOMPARE(fileMode(path), 0600);
}

void TestHalvorodFiles::settingsRoundTrip()
{
    installFakeManagers();
    // Characters JSON must escape, a control character without a short escape, letters of two and
    // three bytes in UTF-8, and one outside the 16-bit range, which QString holds as a surrogate
    // pair.
    const QString tricky = QStringLiteral("quote\" backslash\\ tab\t newline\n bell\x07 ä € 😀");
    // 4000000000 is above the int maximum of 2147483647, so it must come back unsigned. The list
    // has an empty entry, which joining and splitting could lose, and 2.5 is a double, a type the
    // file has no name for.
    const QVariantMap given{{"protocol", "jabber"},
                            {"account", tricky},
                            {"count", 4000000000u},
                            {"flag", true},
                            {"rooms", QStringList{"#a", "", "#\"c\""}},
                            {"note", 2.5}};
    uint handle = 0;
    {
        QVERIFY(startDaemon());
        QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                                QDBusConnection::sessionBus());
        // The untyped call gives a bare message. An error's first argument is text, or is absent,
        // and toUInt() makes 0 of both.
        handle = accounts.call("addAccount", given).arguments().value(0).toUInt();
        QVERIFY(handle != 0);
    }
    QCOMPARE(stopDaemon().exitStatus, 0);

    // What older builds read: plain JSON of the same shape.
    QFile file(home(".local/share/halvoro/accounts"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll(), &error).object();
    // On a parse error the document is null and its object empty. Checking the error first reports
    // the real cause instead of a wrong nextHandle.
    QCOMPARE(error.error, QJsonParseError::NoError);
    // The counter is one past the last handle given: after handle 1 the file says 2.
    QCOMPARE(root.value("nextHandle").toInteger(), qint64(handle + 1));
    // A missing member or element turns into an empty object at each step, so a wrong shape ends
    // in a failed comparison below, not in a crash.
    const QJsonObject stored = root.value("accounts").toArray().at(0).toObject();
    QCOMPARE(stored.value("handle").toInteger(), qint64(handle));
    const QJsonObject account = stored.value("settings").toObject().value("account").toObject();
    // The type is stored as its D-Bus code, "s" for a string. JSON has a single kind of number, so
    // int and uint could not be told apart without it.
    QCOMPARE(account.value("type").toString(), QStringLiteral("s"));
    QCOMPARE(account.value("value").toString(), tricky);

    // And every value comes back with its type; a type the file has no name for, as its text.
    QVERIFY(startDaemon());
    QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                            QDBusConnection::sessionBus());
    QVariantMap expected = given;
    expected.insert("note", QStringLiteral("2.5"));
    // In an untyped reply the map may still be packed in a QDBusArgument; qdbus_cast unpacks it.
    const QVariantMap answered =
        qdbus_cast<QVariantMap>(accounts.call("queryAccount", int(handle)).arguments().value(0));
    // With the keys equal, the loop over the expected settings also covers each answered one.
    QCOMPARE(answered.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // Types are compared on their own because QVariant converts between number types when
        // comparing: 4000000000 as a 64-bit integer would equal the uint.
        QCOMPARE(answered.value(it.key()).metaType(), it.value().metaType());
        QCOMPARE(answered.value(it.key()), it.value());
    }
}

void TestHalvorodFiles::damagedAccountsKeptAside_data()
{
    QTest::addColumn<QByteArray>("content");
    // Well-formed settings for the rows whose damage lies around them.
    const QByteArray good = R"("settings": {"protocol": {"type": "s", "value": "irc"}})";
    QTest::newRow("cut short") << QByteArray(R"({"nextHandle": 3, "accounts": [{"handle": 1,)");
    QTest::newRow("not an object") << QByteArray(R"([{"handle": 1, )" + good + "}]");
    QTest::newRow("accounts not a list")
        << QByteArray(R"({"nextHandle": 2, "accounts": {"handle": 1, )" + good + "}}");
    QTest::newRow("no accounts") << QByteArray(R"({"nextHandle": 2})");
    QTest::newRow("handle missing") << QByteArray(R"({"accounts": [{)" + good + "}]}");
    // Text that would convert to 1: a handle must be a JSON number, not something that can be
    // turned into one.
    QTest::newRow("handle not a number")
        << QByteArray(R"({"accounts": [{"handle": "1", )" + good + "}]}");
    // 0 is what addAccount answers on failure, so it can't name an account.
    QTest::newRow("handle zero") << QByteArray(R"({"accounts": [{"handle": 0, )" + good + "}]}");
    // Cut to an integer this would become handle 1 and look valid.
    QTest::newRow("handle not whole")
        << QByteArray(R"({"accounts": [{"handle": 1.5, )" + good + "}]}");
    QTest::newRow("one handle twice") << QByteArray(R"({"accounts": [{"handle": 1, )" + good
                                                    + R"(}, {"handle": 1, )" + good + "}]}");
    QTest::newRow("settings missing") << QByteArray(R"({"accounts": [{"handle": 1}]})");
    QTest::newRow("value not of its type")
        << QByteArray(R"({"accounts": [{"handle": 1, "settings": {"port": {"type": "i", )"
                      R"("value": "6667"}}}]})");
    // 3000000000 is a whole number but above 2147483647, the largest value of type "i".
    QTest::newRow("value out of its range")
        << QByteArray(R"({"accounts": [{"handle": 1, "settings": {"port": {"type": "i", )"
                      R"("value": 3000000000}}}]})");
    QTest::newRow("setting without a type")
        << QByteArray(R"({"accounts": [{"handle": 1, "settings": {"port": {"value": 1}}}]})");
    QTest::newRow("not UTF-8") << QByteArray(R"({"accounts": [{"handle": 1, "settings": )"
                                             R"({"account": {"type": "s", "value": "\xe4"}}}]})");
    // The first document is complete by itself; a reader that stops at its closing brace would
    // miss the damage.
    QTest::newRow("more after the end")
        << QByteArray(R"({"accounts": [{"handle": 1, )" + good + "}]} {}");
}

// Goes through one damaged file from start to restart: the daemon must come up without it, warn,
// take new accounts, and have the old bytes under another name before a new file takes their
// place.
void TestHalvorodFiles::damagedAccountsKeptAside()
{
    QFETCH(QByteArray, content);
    installFakeManagers();
    const QString path = home(".local/share/halvoro/accounts");
    writeFile(path, content);
    QVERIFY(startDaemon());
    QVERIFY(waitForError(*m_daemon, m_seen, "is damaged and was not read"));
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // The file counts as a whole: in "more after the end" the one account is complete, and still
    // it is not listed.
    QCOMPARE(accounts.listAccounts().value(), QList<uint>{});
    // This addition writes a new file at the old path, so from here on the damaged content can
    // only be found under its other name.
    const uint added = accounts.addAccount({{"protocol", "jabber"}, {"account", "new"}}).value();
    QVERIFY(added != 0);

    // The new file holds the new account; the damaged one is still there to be mended.
    QFile aside(path + ".damaged");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), content);
    QCOMPARE(fileMode(path), 0600);
    QVERIFY(stopDaemon().exitStatus == 0);
    QVERIFY(startDaemon());
    // The proxy addresses the service by name, so the one made before the restart reaches the new
    // process. The answer now comes from the new file, with the damaged one still beside it.
    QCOMPARE(accounts.listAccounts().value(), QList<uint>{added});
}

void TestHalvorodFiles::failedWritesChangeNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("call");
    // Four faults by three calls, less one pair, make 11 rows. An unreadable accounts file is not
    // combined with setDefault, which changes the defaults file and so would not meet the fault.
    for (const char *fault : {"file-size limit", "file-size limit, signal's default",
                              "read-only folder", "unreadable file"})
        for (const char *call : {"addAccount", "profileDrop", "setDefault"})
            if (QByteArray(fault) != "unreadable file" || QByteArray(call) != "setDefault")
                QTest::addRow("%s, %s", fault, call) << fault << call;
}

// Lays out both state files, starts the daemon under one fault, tries one change and expects three
// things: a refusal, a warning, and the same state as before in the daemon and on the disk.
void TestHalvorodFiles::failedWritesChangeNothing()
{
    QFETCH(QString, fault);
    QFETCH(QString, call);
    installFakeManagers();
    // Files well above the limit, as an older build wrote them.
    QJsonArray list;
    for (int handle = 1; handle <= 20; ++handle)
        list.append(QJsonObject{
            {"handle", handle},
            {"settings",
             QJsonObject{{"protocol", QJsonObject{{"type", "s"}, {"value", "jabber"}}},
                         {"account", QJsonObject{{"type", "s"},
                                                 {"value", "user" + QString::number(handle)}}}}}});
    // These exact bytes are compared again at the end, so a mere rewrite of the same accounts in
    // another layout would fail too.
    const QByteArray accountsFile =
        QJsonDocument(QJsonObject{{"nextHandle", 21}, {"accounts", list}}).toJson();
    // The first line is the default that setDefault tries to change to beta; the 200 others are
    // there for the size.
    QByteArray defaultsFile = "irc alpha\n";
    for (int i = 0; i < 200; ++i)
        defaultsFile += "protocol" + QByteArray::number(i) + " alpha\n";
    // The limit is 512 or 1024 bytes. A file that fitted under it could be rewritten without an
    // error, and the test would show nothing.
    QVERIFY(accountsFile.size() > 2048 && defaultsFile.size() > 2048);
    const QString folder = home(".local/share/halvoro");
    writeFile(folder + "/accounts", accountsFile);
    writeFile(folder + "/defaults", defaultsFile);

    QString prefix;
    // The shell runs the prefix with the daemon's program as $0. The limit and an ignored signal
    // carry over exec, so they hold for the daemon itself.
    if (fault.startsWith("file-size limit")) {
        // 1 block (512 bytes in sh, 1 KiB in bash). SIGXFSZ comes ignored or with its default
        // action, which would end the daemon at its first write: the daemon ignores it itself.
        prefix = QStringLiteral("trap %1 XFSZ; ulimit -f 1; exec \"$0\"")
                     .arg(fault == "file-size limit" ? "''" : "-");
    } else {
        // Without its write bit the folder takes no new or renamed files, while those in it stay
        // readable. The empty Permissions() gives the accounts file mode 0.
        QVERIFY(QFile::setPermissions(fault == "read-only folder" ? folder : folder + "/accounts",
                                      fault == "read-only folder"
                                          ? QFile::ReadOwner | QFile::ExeOwner
                                          : QFileDevice::Permissions()));
        // Permissions bind root only without the capabilities that override them.
        if (::geteuid() == 0) {
            // At exec, root regains only the capabilities in its bounding set, so taking these two
            // out makes the permission bits count for the daemon.
            const QStringList drop{"--bounding-set", "-dac_override,-dac_read_search"};
            // A trial run with a harmless program. execute() gives a negative number when setpriv
            // can't be started, so a system without it is skipped as well.
            if (QProcess::execute("setpriv", drop + QStringList{"true"}) != 0)
                QSKIP("running as root, and setpriv cannot drop the capabilities that override "
                      "file permissions here");
            prefix = "exec setpriv " + drop.join(' ') + " \"$0\"";
        }
    }
    QVERIFY(startDaemon(prefix));
    QDBusInterface accounts(Halvoro::daemonService, Halvoro::accountManagerPath, QString(),
                            QDBusConnection::sessionBus());
    QDBusInterface protocols(Halvoro::daemonService, Halvoro::protocolManagerPath, QString(),
                             QDBusConnection::sessionBus());
    const QList<uint> before =
        qdbus_cast<QList<uint>>(accounts.call("listAccounts").arguments().value(0));
    // With the file unreadable the daemon starts with no accounts, though 20 are on the disk.
    QCOMPARE(before.size(), fault == "unreadable file" ? 0 : 20);

    QByteArray warning;
    if (call == "addAccount") {
        const QDBusMessage reply =
            accounts.call("addAccount", QVariantMap{{"protocol", "jabber"}, {"account", "new"}});
        // addAccount reports failure as handle 0 in an ordinary reply; an error reply would not
        // match, as its argument is text.
        QCOMPARE(reply.arguments().value(0), QVariant(0u));
        // Just the words that the read warning and the write warning share, since this call meets
        // both kinds of fault.
        warning = "the accounts file";
    } else if (call == "profileDrop") {
        const QDBusMessage reply = accounts.call("profileDrop", 3u);
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        // Handle 3 is among the 20 accounts when they could be read, so there the write is what
        // fails. With the file unreadable the daemon knows no account 3 at all.
        QCOMPARE(reply.errorName(),
                 fault == "unreadable file"
                     ? noSuchAccount
                     : QStringLiteral("de.norvacet.Halvoro.Daemon.Error.internal_error"));
        warning = fault == "unreadable file" ? "Cannot read the accounts file"
                                             : "Cannot write the accounts file";
    } else {
        QCOMPARE(protocols.call("setDefaultConnectionManagerForProtocol", "irc", "beta")
                     .arguments()
                     .value(0),
                 QVariant(false));
        // Asked after the refused change: the daemon must not go on with beta in memory while the
        // file says alpha.
        QCOMPARE(protocols.call("defaultConnectionManagerForProtocol", "irc").arguments().value(0),
                 QVariant("alpha"));
        warning = "Cannot save the default connection managers";
    }
    QVERIFY(waitForError(*m_daemon, m_seen, warning));
    // The daemon's own view is unchanged too.
    QCOMPARE(qdbus_cast<QList<uint>>(accounts.call("listAccounts").arguments().value(0)), before);

    // Nothing changed on the disk, and nothing was left behind but the empty lock file of a
    // change that got as far as writing.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Gives the test its own access back, without which an accounts file of mode 0 could not be
    // opened below. It comes after the last call, so the fault held throughout them.
    QFile::setPermissions(folder + "/accounts", QFile::ReadOwner | QFile::WriteOwner);
    // An empty lock file fits under the size limit, so it is created before the write fails; a
    // read-only folder takes no lock file, and an unreadable file stops the change earlier. The
    // list is sorted as entryList sorts: accounts, accounts.lock, defaults.
    QStringList left{"accounts", "defaults"};
    if (fault.startsWith("file-size limit"))
        left << (call == "setDefault" ? "defaults.lock" : "accounts.lock");
    left.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files), left);
    QFile accountsNow(folder + "/accounts");
    QVERIFY(accountsNow.open(QIODevice::ReadOnly));
    QCOMPARE(accountsNow.readAll(), accountsFile);
    QFile defaultsNow(folder + "/defaults");
    QVERIFY(defaultsNow.open(QIODevice::ReadOnly));
    QCOMPARE(defaultsNow.readAll(), defaultsFile);
}

void TestHalvorodFiles::oddThingsAtStatePaths_data()
{
    // "file" is a key of the path table in the test, "thing" is what makeOddFile puts there. Five
    // of each give 25 rows.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("thing");
    // The handlers file: see channelsOfferedByKind in tst_halvorodhandlers.
    for (const char *file : {"accounts", "defaults", "contacts", "manager", "halvorod.conf"})
        for (const char *thing : {"FIFO", "link to /dev/zero", "folder", "too large", "2 GiB"})
            QTest::addRow("%s: %s", file, thing) << file << thing;
}

// What is not a regular file of a sane size, where the daemon reads its state and settings, is
// read as an unreadable file: the daemon gets ready, says so, and writes nothing over it.
void TestHalvorodFiles::oddThingsAtStatePaths()
{
    QFETCH(QString, file);
    QFETCH(QString, thing);
    installFakeManagers();
    // The manager file lies outside the home folder, among the fake managers' own files, so that
    // it is found by the same search as they are.
    const QMap<QString, QString> paths{
        {"accounts", home(".local/share/halvoro/accounts")},
        {"defaults", home(".local/share/halvoro/defaults")},
        {"contacts", home(".config/halvoro/contacts")},
        {"manager", m_root->filePath("dirs1/telepathy/managers/odd.manager")},
        {"halvorod.conf", home(".config/halvoro/halvorod.conf")}};
    const QString path = paths.value(file);
    const QByteArray name = QFile::encodeName(path);
    // The largest files read: 64 MiB of accounts, 64 KiB of halvorod.conf, 1 MiB of the other
    // settings. Sparse, so cheap to make.
    const qint64 largest = file == "accounts"        ? qint64(64) << 20
                           : file == "halvorod.conf" ? qint64(64) << 10
                                                     : qint64(1) << 20;
    // A settings file that, read, would make the daemon serve Mission Control's accounts.
    const QByteArray start = file == "halvorod.conf"
                                 ? QByteArray("accounts=mission-control\n")
                                 : QByteArray("[Protocol irc]\nparam-account=s required\n");
    // One byte above the largest size is the closest that must be refused: 67108865 bytes for the
    // accounts. 2 GiB is 2147483648, one more than an int can hold. The text at the start would
    // have a visible effect if it were read in spite of the size.
    QVERIFY(makeOddFile(path, thing, start, thing == "2 GiB" ? qint64(2) << 30 : largest + 1));
    auto shape = [&path] {
        // Made anew at each call, so the second look sees the disk and not remembered values.
        // isDir() and size() follow a link, isSymLink() does not.
        const QFileInfo info(path);
        return QStringLiteral("link %1, folder %2, size %3")
            .arg(info.isSymLink())
            .arg(info.isDir())
            .arg(info.size());
    };
    const QString before = shape();
    // "Cannot read the accounts file "<path>" : why", "Cannot read "<path>" : why", "Passing
    // over "<path>" : why".
    const QString expectedWarning = QStringLiteral("\"%1\" : ").arg(path);

    // Coming back from here is part of the test: opening a FIFO for reading waits for a writer,
    // and /dev/zero has no end, so a plain read of either would hold up the start.
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    DeNorvacetHalvoroProtocolManagerInterface protocols(
        Halvoro::daemonService, Halvoro::protocolManagerPath, QDBusConnection::sessionBus());
    DeNorvacetHalvoroContactManagerInterface contacts(
        Halvoro::daemonService, Halvoro::contactManagerPath, QDBusConnection::sessionBus());
    const QVariantMap jabber{{"protocol", "jabber"}, {"account", "anna"}};
    if (file == "accounts") {
        QCOMPARE(accounts.listAccounts().value(), QList<uint>{});
        // Refused because saving the new account would replace the thing at the path.
        QCOMPARE(accounts.addAccount(jabber).value(), 0u);
    } else if (file == "defaults") {
        QCOMPARE(protocols.setDefaultConnectionManagerForProtocol("irc", "beta").value(), false);
        QVERIFY(waitForError(*m_daemon, m_seen, "could not be read at start"));
        // This alpha can't come from the defaults file, as no such line was put there; the refused
        // beta must not have stuck.
        QCOMPARE(protocols.defaultConnectionManagerForProtocol("irc").value(),
                 QStringLiteral("alpha"));
    } else if (file == "contacts") {
        const uint handle = accounts.addAccount(jabber).value();
        QVERIFY(handle != 0);
        const QDBusReply<Halvoro::ChannelInfo> reply =
            contacts.contactContactUsingAccount(7, handle, 0, true);
        // The account is there, but contact 7 is not known, as the contacts file was passed over.
        QCOMPARE(reply.error().name(), invalidValue);
    } else if (file == "halvorod.conf") {
        // The default store, the daemon's own.
        QCOMPARE(accounts.listAccounts().value(), QList<uint>{});
        // An account can be added, so the unreadable settings did not leave the daemon without a
        // store.
        QVERIFY(accounts.addAccount(jabber).value() != 0);
    } else {
        // The name "odd" must be missing. idle, when installed, comes last, as the names are in
        // alphabetical order.
        QCOMPARE(protocols.allConnectionManagers().value(),
                 QStringList({"alpha", "beta", "gamma"}) + QStringList(idleIfInstalled()));
    }
    // A FIFO and a folder in the managers' folders are no files to look at, and pass unsaid.
    if (file != "manager" || (thing != "FIFO" && thing != "folder"))
        QVERIFY(waitForError(*m_daemon, m_seen, expectedWarning.toUtf8()));

    // Still what it was.
    QCOMPARE(shape(), before);
    // Moving aside is for a regular file with damaged content; a thing that could not be read
    // stays where it is.
    QCOMPARE(QFileInfo(path + ".damaged").exists(), false);
    struct stat info = {};
    QCOMPARE(::lstat(name.constData(), &info), 0);
    // The shape can't tell a FIFO from an empty regular file: both give "link 0, folder 0, size
    // 0". lstat looks at the path itself, not at a link's target.
    QCOMPARE(S_ISFIFO(info.st_mode), thing == "FIFO");
}

// An account too large for one bus message is refused at addAccount, and one from a file edited
// by hand is never sent: not to a listing, not to its manager. The daemon stays on the bus.
void TestHalvorodFiles::oversizedAccountsNeverSent()
{
    installFakeManagers();
    // 2 << 20 is 2097152 characters of one byte each. The file stays far below the 64 MiB that are
    // read, so it is the account that is too large, not the file.
    const QString huge(2 << 20, QLatin1Char('x'));
    QJsonArray list;
    // The size is taken before the append, so "small" gets handle 1 and the huge note handle 2.
    // The small one shows that its neighbour does not spoil it.
    for (const QString &note : {QStringLiteral("small"), huge})
        list.append(QJsonObject{
            {"handle", list.size() + 1},
            {"settings", QJsonObject{{"protocol", QJsonObject{{"type", "s"}, {"value", "jabber"}}},
                                     {"account", QJsonObject{{"type", "s"}, {"value", "anna"}}},
                                     {"note", QJsonObject{{"type", "s"}, {"value", note}}}}}});
    const QByteArray accountsFile =
        QJsonDocument(QJsonObject{{"nextHandle", 3}, {"accounts", list}}).toJson();
    writeFile(home(".local/share/halvoro/accounts"), accountsFile);
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // Both are listed, since a list of handles carries no settings.
    QCOMPARE(accounts.listAccounts().value(), QList<uint>({1, 2}));

    const QDBusReply<QVariantMap> refused = accounts.queryAccount(2);
    QCOMPARE(refused.error().type(), QDBusError::LimitsExceeded);
    // Asked after the refusal, so an answer also shows that the daemon is still connected.
    QCOMPARE(accounts.queryAccount(1).value().value("note").toString(), QStringLiteral("small"));
    // A negative number is a failure here; the account is stopped before any connection is asked
    // for.
    QCOMPARE(accounts.statusChange(2, 2).value(), -2);
    QVERIFY(waitForError(*m_daemon, m_seen, "too large to be sent to a connection manager"));

    // The request with its 2 MiB does reach the daemon, so the refusal is the daemon's own
    // decision and not the bus failing to deliver.
    const QDBusReply<uint> added =
        accounts.addAccount({{"protocol", "jabber"}, {"account", "bert"}, {"note", huge}});
    QCOMPARE(added.value(), 0u);
    QVERIFY(waitForError(*m_daemon, m_seen, "No account added: its settings take"));
    QCOMPARE(accounts.listAccounts().value(), QList<uint>({1, 2}));
    QFile now(home(".local/share/halvoro/accounts"));
    QVERIFY(now.open(QIODevice::ReadOnly));
    QCOMPARE(now.readAll(), accountsFile);
}

void TestHalvorodFiles::secretsOutliveTheirManager()
{
    installFakeManagers();
    const QString alpha = m_root->filePath("dirs1/telepathy/managers/alpha.manager");
    // Both accounts name alpha, the manager whose file is removed halfway through the test.
    const QVariantMap settings{{"protocol", "irc"},
                               {"manager", "alpha"},
                               {"account", "anna"},
                               {"server", "127.0.0.1"},
                               {"token", "s3cr3t"}};
    // An account from a file that did not record its secrets, and one added now.
    QJsonObject stored;
    // Each setting is stored with just its type and value, so nothing in the file marks the token
    // as a secret.
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        stored.insert(it.key(), QJsonObject{{"type", "s"}, {"value", it.value().toString()}});
    writeFile(
        home(".local/share/halvoro/accounts"),
        QJsonDocument(
            QJsonObject{{"nextHandle", 2},
                        {"accounts", QJsonArray{QJsonObject{{"handle", 1}, {"settings", stored}}}}})
            .toJson());
    QVERIFY(startDaemon());
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    const uint added = accounts.addAccount(settings).value();
    // The file's nextHandle is 2, so the added account continues from it.
    QCOMPARE(added, 2u);
    // Asks the daemon anew at each call, also after the restart, as the proxy finds the service by
    // name.
    auto token = [&](uint handle) {
        return accounts.queryAccount(int(handle)).value().value("token").toString();
    };
    // Asked while alpha's file is still there, as the state to compare the later answers with.
    QCOMPARE(token(1), QStringLiteral("********"));
    QCOMPARE(token(2), QStringLiteral("********"));

    // The manager is gone: both stay masked, now and after a restart.
    QVERIFY(QFile::remove(alpha));
    QCOMPARE(token(1), QStringLiteral("********"));
    QCOMPARE(token(2), QStringLiteral("********"));
    QCOMPARE(stopDaemon().exitStatus, 0);
    // The new process remembers nothing and finds no alpha.manager, so what it knows of the
    // secrets must have been saved by the one before.
    QVERIFY(startDaemon());
    QCOMPARE(token(1), QStringLiteral("********"));
    QCOMPARE(token(2), QStringLiteral("********"));
    // Other settings still come in plain text: the masking has not spread to the whole account.
    QCOMPARE(accounts.queryAccount(2).value().value("account").toString(), QStringLiteral("anna"));
}

// The daemon's memory holds passwords: killed by a signal that dumps core, it leaves no core file
// where a process of the same user and limits does.
void TestHalvorodFiles::noCoreFile()
{
    const QString folder = m_root->filePath("cores");
    QVERIFY(QDir().mkpath(folder));
    // $0 is the program and "$@" its arguments, /bin/sleep and 30 for the control. exec keeps the
    // process id, so a signal sent to it reaches the program and not a shell in front of it. If
    // the limit can't be raised, && keeps the program from starting.
    const QString dumping =
        QStringLiteral("cd '%1' && ulimit -c unlimited && exec \"$0\" \"$@\"").arg(folder);
    auto coreFiles = [&] { return QDir(folder).entryList({"core*"}, QDir::Files); };

    QProcess control;
    control.start(QStringLiteral("/bin/sh"), {"-c", dumping, "/bin/sleep", "30"});
    QVERIFY(control.waitForStarted());
    // Until exec is done the process is still the shell, and the signal would hit that.
    // /proc/<pid>/exe tells when the change has happened.
    QTRY_VERIFY(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(control.processId()))
                    .endsWith("sleep"));
    ::kill(pid_t(control.processId()), SIGQUIT);
    QVERIFY(control.waitForFinished());
    QCOMPARE(control.exitStatus(), QProcess::CrashExit);
    // Without a core file from the control, finding none from the daemon would prove nothing.
    if (coreFiles().isEmpty())
        QSKIP("core files do not land in the working folder here (see "
              "/proc/sys/kernel/core_pattern)");
    // Removed so that they are not taken for the daemon's in the last check.
    for (const QString &core : coreFiles())
        QVERIFY(QFile::remove(folder + '/' + core));

    installFakeManagers();
    QVERIFY(startDaemon(dumping));
    DeNorvacetHalvoroAccountManagerInterface accounts(
        Halvoro::daemonService, Halvoro::accountManagerPath, QDBusConnection::sessionBus());
    // Puts a password in the daemon's memory before the signal, and shows that it is up and
    // answering.
    QVERIFY(accounts
                .addAccount({{"protocol", "irc"},
                             {"manager", "alpha"},
                             {"account", "anna"},
                             {"server", "127.0.0.1"},
                             {"password", "s3cr3t"}})
                .value()
            != 0);
    ::kill(pid_t(m_daemon->processId()), SIGQUIT);
    QVERIFY(m_daemon->waitForFinished());
    // It must have died of the signal. Had it caught SIGQUIT and ended in the usual way, the
    // missing core file would say nothing about its memory.
    QCOMPARE(m_daemon->exitStatus(), QProcess::CrashExit);
    // The process has already ended, so it is let go here and not through stopDaemon().
    m_daemon.reset();
    QCOMPARE(coreFiles(), QStringList());
}

HALVORO_TEST_MAIN_WITH_SERVICES(TestHalvorodFiles)

#include "tst_halvorodfiles.moc"
