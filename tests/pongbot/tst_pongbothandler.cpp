// SPDX-License-Identifier: LGPL-2.1-or-later
// Which dispatches pongbot's handler for Mission Control takes: only one-to-one text channels of
// an account that its accounts file names on a line of its own, read anew for every dispatch.
#include "abstractclient.h"
#include "pongbothandler.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Asks a PongbotHandler directly, in this process, whether it would take a dispatch of one
// channel. A row puts an accounts file in place or leaves it out, dispatchOf() builds the
// dispatch, and acceptChannels() must give the expected answer. The tests share one temporary
// configuration directory, which initTestCase() has to set up before the accounts file is written
// or removed.
const QString alice = QStringLiteral("/org/freedesktop/Telepathy/Account/idle/irc/alice0");
const QString textType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Text");
const QString callType = QStringLiteral("org.freedesktop.Telepathy.Channel.Type.Call1");

// The handle type stays a uint so that the variant has the D-Bus type "u" Telepathy gives this
// property. In Telepathy 1 is a contact and 2 a room.
QtTapioca::DispatchDetails dispatchOf(const QString &account, const QString &type, uint handleType)
{
    QtTapioca::DispatchDetails details;
    details.account = account;
    details.channels.append(
        {QStringLiteral("/org/freedesktop/Telepathy/Connection/idle/irc/alice/c1"),
         {{QStringLiteral("org.freedesktop.Telepathy.Channel.ChannelType"), type},
          {QStringLiteral("org.freedesktop.Telepathy.Channel.TargetHandleType"), handleType}}});
    return details;
}
} // namespace

class TestPongbotHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void accepted_data();
    void accepted();
    void editTakesEffect();

private:
    bool writeAccounts(const QByteArray &content);
    QTemporaryDir m_config;
};

void TestPongbotHandler::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    // Stops the run if the path is not below the temporary directory, as the tests overwrite and
    // delete this file.
    QCOMPARE(PongbotHandler::accountsFile(), m_config.path() + "/halvoro/pongbot-accounts");
}

// Replaces the whole file. False when it can't be opened or takes fewer bytes than given. The
// local QFile closes on return, so a handler asked afterwards reads the full content.
bool TestPongbotHandler::writeAccounts(const QByteArray &content)
{
    QDir().mkpath(m_config.path() + QStringLiteral("/halvoro"));
    QFile file(PongbotHandler::accountsFile());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(content) == content.size();
}

void TestPongbotHandler::accepted_data()
{
    QTest::addColumn<QByteArray>("file"); // null: no file
    QTest::addColumn<QString>("type");
    QTest::addColumn<uint>("handleType");
    QTest::addColumn<bool>("taken");
    const QByteArray listed =
        "/org/freedesktop/Telepathy/Account/idle/irc/bob0\n" + alice.toUtf8() + "\n";
    QTest::newRow("no file") << QByteArray() << textType << 1u << false;
    // QByteArray("") is empty but not null, so accepted() does create a file here, unlike in the
    // row above.
    QTest::newRow("empty file") << QByteArray("") << textType << 1u << false;
    QTest::newRow("listed") << listed << textType << 1u << true;
    QTest::newRow("listed, no final newline") << alice.toUtf8() << textType << 1u << true;
    // Blanks and a carriage return around the path don't count as part of it.
    QTest::newRow("listed with spaces around") << "  " + alice.toUtf8() + " \r\n"
                                               << textType << 1u << true;
    QTest::newRow("another account only")
        << QByteArray("/org/freedesktop/Telepathy/Account/idle/irc/bob0\n") << textType << 1u
        << false;
    // Drops the last character, so the line ends in "alice" where the account ends in "alice0";
    // the next row ends in "alice01". Neither a shorter nor a longer line may match.
    QTest::newRow("a prefix of the account")
        << alice.chopped(1).toUtf8() << textType << 1u << false;
    QTest::newRow("the account with more") << alice.toUtf8() + "1\n" << textType << 1u << false;
    QTest::newRow("listed, but a room") << listed << textType << 2u << false;
    QTest::newRow("listed, but a call") << listed << callType << 1u << false;
}

void TestPongbotHandler::accepted()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, type);
    QFETCH(uint, handleType);
    QFETCH(bool, taken);
    // A file left by the row before would spoil "no file". The result is ignored because there may
    // be nothing to remove.
    QFile::remove(PongbotHandler::accountsFile());
    if (!file.isNull())
        QVERIFY(writeAccounts(file));
    PongbotHandler handler(nullptr);
    QCOMPARE(handler.acceptChannels(dispatchOf(alice, type, handleType)), taken);
}

void TestPongbotHandler::editTakesEffect()
{
    // One handler lives through all three states of the file, so an answer kept from an earlier
    // reading would show up as a failure.
    PongbotHandler handler(nullptr);
    QVERIFY(writeAccounts(alice.toUtf8() + "\n"));
    QVERIFY(handler.acceptChannels(dispatchOf(alice, textType, 1)));
    QVERIFY(writeAccounts("/org/freedesktop/Telepathy/Account/idle/irc/bob0\n"));
    QVERIFY(!handler.acceptChannels(dispatchOf(alice, textType, 1)));
    QVERIFY(QFile::remove(PongbotHandler::accountsFile()));
    QVERIFY(!handler.acceptChannels(dispatchOf(alice, textType, 1)));
}

QTEST_GUILESS_MAIN(TestPongbotHandler)
#include "tst_pongbothandler.moc"
