// SPDX-License-Identifier: LGPL-2.1-or-later
// Non-ASCII arguments through the real daemon: profileadd's values as halvorod stores them in its
// accounts file, and as profilelist shows them after a restart; a file written by an earlier
// build reads as it did.
#include "testbus.h"
#include "toolrunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Starts halvorod on a home folder of its own, adds accounts with the profileadd tool and follows
// their text into the JSON accounts file and back out through profilelist. Each test starts the
// daemon itself; init() must have written the manager file first, and cleanup() stops the daemon
// and deletes the accounts. The file is read only after the daemon has ended, and the daemon is
// started again to show that it loads what it stored.
class TestStoredArguments : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void storedAsTyped();
    void oldFileReadAsBefore();

private:
    QString home(const QString &relative) const { return m_root.filePath(relative); }
    QProcessEnvironment environment() const;
    bool startDaemon();
    void stopDaemon();
    // The settings of the account file's accounts, in the file's order.
    QList<QJsonObject> storedSettings();

    // Declared before m_daemon and so destroyed after it: the process object goes before the
    // folder that the daemon works in.
    QTemporaryDir m_root;
    std::unique_ptr<QProcess> m_daemon;
};

QProcessEnvironment TestStoredArguments::environment() const
{
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    // Daemon and tools share this environment. HOME and the XDG folders both point into the
    // temporary folder, which keeps the user's own accounts out of the test.
    environment.insert(QStringLiteral("HOME"), home(QString()));
    return withXdgFolders(environment, home(QString()));
}

bool TestStoredArguments::startDaemon()
{
    m_daemon = startProgram(QStringLiteral("halvorod"), {}, environment());
    QByteArray seen;
    // Returns once the ready line shows on standard error; a tool started earlier could find no
    // daemon on the bus.
    return waitForError(*m_daemon, seen, "halvorod ready");
}

void TestStoredArguments::stopDaemon()
{
    // Does nothing when no daemon is held, so cleanup() can call this after a test that has
    // already stopped it. Status 0 is required: SIGTERM must lead to an orderly exit.
    if (m_daemon)
        QCOMPARE(endProgram(*m_daemon, SIGTERM).exitStatus, 0);
    m_daemon.reset();
}

void TestStoredArguments::init()
{
    // Describes the protocol "irc" and its parameters, which the accounts below use.
    QVERIFY(writeFile(home(".local/share/telepathy/managers/fakecm.manager"),
                      "[ConnectionManager]\n[Protocol irc]\nparam-account = s required\n"
                      "param-password = s secret\nparam-nickname = s\n"));
}

void TestStoredArguments::cleanup()
{
    stopDaemon();
    // Removed after the daemon has stopped, so that it cannot write the file again. The next test
    // then starts without accounts.
    QFile::remove(home(".local/share/halvoro/accounts"));
}

QList<QJsonObject> TestStoredArguments::storedSettings()
{
    QFile file(home(".local/share/halvoro/accounts"));
    // A missing file gives an empty list, which the caller's size check reports.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QJsonObject> settings;
    const QJsonArray accounts =
        QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("accounts")).toArray();
    for (const QJsonValue &account : accounts)
        settings.append(account.toObject().value(QLatin1String("settings")).toObject());
    return settings;
}

void TestStoredArguments::storedAsTyped()
{
    QVERIFY(startDaemon());
    // Typed in UTF-8, and a Latin-1 byte that is not UTF-8.
    const ToolResult typed =
        runToolWithBytes(QStringLiteral("profileadd"),
                         {"protocol=s:irc", "account=s:j\xc3\xbcrgen",
                          "password=s:p\xc3\xa4ss\xe2\x82\xac", "nickname=s:\xf0\x9f\xa6\x8a"},
                         environment());
    QCOMPARE(typed.standardError, QByteArray("Success: Account Handle is: 1 \n"));
    const ToolResult latin1 = runToolWithBytes(
        QStringLiteral("profileadd"), {"protocol=s:irc", "account=s:j\xfcrgen"}, environment());
    QCOMPARE(latin1.standardError, QByteArray("Success: Account Handle is: 2 \n"));
    // The file is examined only once the daemon has exited, so no write can still be under way.
    stopDaemon();

    const QString juergen = QString::fromUtf8("j\xc3\xbcrgen");
    const QList<QJsonObject> stored = storedSettings();
    QCOMPARE(stored.size(), 2);
    // Each setting is an object with a type and a value, such as {"type": "s", "value": "irc"};
    // this picks out the value.
    const auto value = [&](int account, const char *key) {
        return stored.at(account)
            .value(QLatin1String(key))
            .toObject()
            .value(QLatin1String("value"));
    };
    QCOMPARE(value(0, "account").toString(), juergen);
    QCOMPARE(value(0, "password").toString(), QString::fromUtf8("p\xc3\xa4ss\xe2\x82\xac"));
    QCOMPARE(value(0, "nickname").toString(), QString::fromUtf8("\xf0\x9f\xa6\x8a"));
    // The Latin-1 byte 0xFC and the UTF-8 pair 0xC3 0xBC were typed differently but are stored as
    // the same character.
    QCOMPARE(value(1, "account").toString(), juergen);

    // After a restart the tools show what was typed, in UTF-8.
    QVERIFY(startDaemon());
    const ToolResult listed = runTool(QStringLiteral("profilelist"), {}, environment());
    QCOMPARE(listed.exitStatus, 0);
    // Two matches, one for each account, both printed in UTF-8.
    QCOMPARE(listed.standardError.count("\"account\" QVariant(QString, \"j\xc3\xbcrgen\") "), 2);
    QVERIFY2(listed.standardError.contains("QVariant(QString, \"\xf0\x9f\xa6\x8a\")"),
             listed.standardError);
}

void TestStoredArguments::oldFileReadAsBefore()
{
    // An account stored by an earlier build, which read the bytes of "jürgen" one a character.
    QVERIFY(writeFile(
        home(".local/share/halvoro/accounts"),
        "{\"nextHandle\": 2, \"accounts\": [\n"
        "{\"handle\": 1, \"settings\": {\"protocol\": {\"type\": \"s\", \"value\": "
        "\"irc\"}, \"account\": {\"type\": \"s\", \"value\": \"j\xc3\x83\xc2\xbcrgen\"}}}\n"
        "]}\n"));
    // In the file the one letter is stored as two characters, U+00C3 and U+00BC, each taking two
    // bytes in UTF-8.
    QVERIFY(startDaemon());
    const ToolResult listed = runTool(QStringLiteral("profilelist"), {}, environment());
    QCOMPARE(listed.exitStatus, 0);
    // The same four bytes are expected back: stored text is shown as it is, and the two characters
    // are not merged into "ü".
    QVERIFY2(
        listed.standardError.contains("\"account\" QVariant(QString, \"j\xc3\x83\xc2\xbcrgen\") "),
        listed.standardError);
}

HALVORO_TEST_MAIN(TestStoredArguments)
#include "tst_storedarguments.moc"
