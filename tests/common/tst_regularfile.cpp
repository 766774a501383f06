// SPDX-License-Identifier: LGPL-2.1-or-later
// The one way the programs read the files they are given: whatever is at the path, the read ends
// at once, holds no more than the file's cap, and says what failed once.
#include "regularfile.h"
#include "toolframe.h"
#include "toolrunner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const qint64 cap = 4096;
const QString notRegular = QStringLiteral("not a regular file");
const QString tooLarge = QStringLiteral("larger than 4096 bytes");
} // namespace

class TestRegularFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void read_data();
    void read();
    void links();
    void anySize();
    void saidOnce();
    void longLines();

private:
    QString path() const { return m_dir->filePath(QStringLiteral("file")); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestRegularFile::initTestCase()
{
    // The warnings go through Qt's channel, where the test sees them.
    Halvoro::followQtLogging();
}

void TestRegularFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestRegularFile::read_data()
{
    QTest::addColumn<QString>("thing"); // for makeOddFile; "absent", "dangling link", "socket"
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("error");
    QTest::newRow("absent") << "absent" << qint64(0) << int(Halvoro::FileRead::Absent) << "";
    QTest::newRow("dangling link")
        << "dangling link" << qint64(0) << int(Halvoro::FileRead::Absent) << "";
    QTest::newRow("empty") << "file" << qint64(0) << int(Halvoro::FileRead::Done) << "";
    QTest::newRow("at the cap") << "file" << cap << int(Halvoro::FileRead::Done) << "";
    QTest::newRow("a byte over the cap")
        << "file" << cap + 1 << int(Halvoro::FileRead::Unreadable) << tooLarge;
    QTest::newRow("2 GiB, sparse")
        << "file" << (qint64(2) << 30) << int(Halvoro::FileRead::Unreadable) << tooLarge;
    QTest::newRow("512 MiB without a line feed")
        << "file" << (qint64(512) << 20) << int(Halvoro::FileRead::Unreadable) << tooLarge;
    for (const char *thing : {"FIFO", "link to /dev/zero", "folder", "socket"})
        QTest::newRow(thing) << thing << qint64(0) << int(Halvoro::FileRead::Unreadable)
                             << notRegular;
}

void TestRegularFile::read()
{
    QFETCH(QString, thing);
    QFETCH(qint64, size);
    QFETCH(int, result);
    QFETCH(QString, error);
    const QByteArray start = "a line\n";
    if (thing == QLatin1String("dangling link")) {
        QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("nothing")), path()));
    } else if (thing == QLatin1String("socket")) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path());
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        qstrcpy(address.sun_path, name.constData());
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    } else if (thing != QLatin1String("absent")) {
        QVERIFY(makeOddFile(path(), thing, size ? start : QByteArray(), size));
    }
    const Halvoro::FileRead read = Halvoro::readRegularFile(path(), cap);
    QCOMPARE(int(read.result), result);
    QCOMPARE(read.error, error);
    QCOMPARE(read.content.size(), read.result == Halvoro::FileRead::Done ? size : 0);
    if (size > 0 && read.result == Halvoro::FileRead::Done)
        QVERIFY(read.content.startsWith(start));
}

void TestRegularFile::links()
{
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("target")), "text\n"));
    QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("target")), path()));
    // Followed by default; refused where a link must not be used.
    QCOMPARE(Halvoro::readRegularFile(path(), cap).content, QByteArray("text\n"));
    struct stat info = {};
    QString error;
    QCOMPARE(Halvoro::openRegularFile(path(), cap, Halvoro::Links::Refuse, &info, &error), -1);
    QCOMPARE(error, notRegular);
    const int fd = Halvoro::openRegularFile(path(), cap, Halvoro::Links::Follow, &info, &error);
    QVERIFY(fd >= 0);
    QVERIFY(error.isEmpty());
    QCOMPARE(info.st_size, 5);
    ::close(fd);
}

// A file read in pieces has no cap, but is still a regular file opened without waiting.
void TestRegularFile::anySize()
{
    QVERIFY(makeOddFile(path(), QStringLiteral("file"), {}, qint64(2) << 30));
    struct stat info = {};
    QString error;
    const int fd =
        Halvoro::openRegularFile(path(), Halvoro::anySize, Halvoro::Links::Refuse, &info, &error);
    QVERIFY(fd >= 0);
    QCOMPARE(qint64(info.st_size), qint64(2) << 30);
    ::close(fd);
    QVERIFY(QFile::remove(path()));
    QVERIFY(makeOddFile(path(), QStringLiteral("FIFO")));
    QCOMPARE(
        Halvoro::openRegularFile(path(), Halvoro::anySize, Halvoro::Links::Refuse, &info, &error),
        -1);
    QCOMPARE(error, notRegular);
}

// A file read at every use is said once while it stays unreadable for the same reason, and again
// once it changes or was readable in between.
void TestRegularFile::saidOnce()
{
    const QString said = QStringLiteral("Cannot read \"%1\" : \"%2\" ").arg(path());
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QVERIFY(makeOddFile(path(), QStringLiteral("FIFO")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(said.arg(notRegular)));
    QCOMPARE(Halvoro::readTextLines(path()).result, Halvoro::FileRead::Unreadable);
    QCOMPARE(Halvoro::readTextLines(path()).result, Halvoro::FileRead::Unreadable);
    QVERIFY(Halvoro::readRegularFile(path(), cap).saidBefore);

    QVERIFY(QFile::remove(path()));
    QVERIFY(makeOddFile(path(), QStringLiteral("file"), {}, Halvoro::settingsFileMax + 1));
    QTest::ignoreMessage(
        QtWarningMsg,
        qPrintable(said.arg(QStringLiteral("larger than %1 bytes").arg(Halvoro::settingsFileMax))));
    QCOMPARE(Halvoro::readTextLines(path()).result, Halvoro::FileRead::Unreadable);

    QVERIFY(QFile::resize(path(), 3));
    QCOMPARE(Halvoro::readTextLines(path()).result, Halvoro::FileRead::Done);
    QVERIFY(QFile::resize(path(), Halvoro::settingsFileMax + 1));
    QTest::ignoreMessage(
        QtWarningMsg,
        qPrintable(said.arg(QStringLiteral("larger than %1 bytes").arg(Halvoro::settingsFileMax))));
    QCOMPARE(Halvoro::readTextLines(path()).result, Halvoro::FileRead::Unreadable);
}

// A line longer than the cap is left out whole, read no further than the file's cap; the lines
// around it are kept, and the file is said once while it stays so.
void TestRegularFile::longLines()
{
    const QByteArray atCap(Halvoro::settingsLineMax, 'a');
    const QByteArray over(Halvoro::settingsLineMax + 1, 'b');
    QVERIFY(writeFile(path(), "first\n" + over + "\n" + atCap + "\n" + over + "\nlast"));
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Ignoring what is too long in \"%1\" : \"2 "
                                                   "line(s) longer than %2 bytes, the first line "
                                                   "2\" ")
                                        .arg(path())
                                        .arg(Halvoro::settingsLineMax)));
    for (int round = 0; round < 2; ++round) {
        const Halvoro::LinesRead read = Halvoro::readTextLines(path());
        QCOMPARE(read.result, Halvoro::FileRead::Done);
        QCOMPARE(read.lines, (QList<QByteArray>{"first", atCap, "last"}));
    }
}

QTEST_GUILESS_MAIN(TestRegularFile)
#include "tst_regularfile.moc"
