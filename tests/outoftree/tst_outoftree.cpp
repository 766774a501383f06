// SPDX-License-Identifier: LGPL-2.1-or-later
// A handler author's view of the libraries: the build is installed into a fresh prefix, a small
// handler (greeter/) is built against that prefix alone, once through find_package(Halvoro) and
// once through pkg-config, and each build is run on the test's bus and offered a text channel of
// the fake connection manager as the daemon offers it.
#include "faketelepathy.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>

namespace {
// Runs a build step to its end; on failure the step's output is the message.
bool run(const QString &program, const QStringList &arguments, QString &output,
         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    output = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QLatin1Char('\n')
             + QString::fromLocal8Bit(process.readAll());
    return ok;
}

const QString sourceDir = QStringLiteral(HALVORO_GREETER_SOURCE_DIR);
const QString extraFlags = QStringLiteral(HALVORO_EXTRA_FLAGS);
} // namespace

class TestOutOfTree : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void offered_data();
    void offered();

private:
    QTemporaryDir m_dir;
    QString m_prefix;
};

void TestOutOfTree::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_prefix = m_dir.filePath(QStringLiteral("prefix"));
    QString output;
    QVERIFY2(run(QStringLiteral(HALVORO_CMAKE),
                 {QStringLiteral("--install"), QStringLiteral(HALVORO_BUILD_DIR),
                  QStringLiteral("--prefix"), m_prefix},
                 output),
             qPrintable(output));

    // Nothing of this tree is on the paths: only the prefix and the system.
    const QString cmakeBuild = m_dir.filePath(QStringLiteral("cmake-build"));
    QVERIFY2(run(QStringLiteral(HALVORO_CMAKE),
                 {QStringLiteral("-S"), sourceDir, QStringLiteral("-B"), cmakeBuild,
                  QStringLiteral("-DCMAKE_PREFIX_PATH=") + m_prefix,
                  QStringLiteral("-DCMAKE_CXX_COMPILER=" HALVORO_CXX),
                  QStringLiteral("-DCMAKE_CXX_FLAGS=") + extraFlags},
                 output),
             qPrintable(output));
    QVERIFY2(run(QStringLiteral(HALVORO_CMAKE), {QStringLiteral("--build"), cmakeBuild}, output),
             qPrintable(output));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PKG_CONFIG_PATH"),
                       m_prefix + QStringLiteral("/" HALVORO_LIBDIR "/pkgconfig"));
    QString flags;
    QVERIFY2(run(QStringLiteral(HALVORO_PKG_CONFIG),
                 {QStringLiteral("--cflags"), QStringLiteral("--libs"), QStringLiteral("halvoro")},
                 flags, environment),
             qPrintable(flags));
    flags = flags.section(QLatin1Char('\n'), 1).trimmed();
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("pkgconfig-build"))));
    QStringList arguments{QStringLiteral("-std=c++17"), QStringLiteral("-fPIC"),
                          sourceDir + QStringLiteral("/greeter.cpp"), QStringLiteral("-o"),
                          m_dir.filePath(QStringLiteral("pkgconfig-build/greeter"))};
    arguments += flags.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    arguments += extraFlags.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    arguments += QStringLiteral("-Wl,-rpath,") + m_prefix + QStringLiteral("/" HALVORO_LIBDIR);
    QVERIFY2(run(QStringLiteral(HALVORO_CXX), arguments, output), qPrintable(output));
}

void TestOutOfTree::offered_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("find_package") << QStringLiteral("cmake-build/greeter");
    QTest::newRow("pkg-config") << QStringLiteral("pkgconfig-build/greeter");
}

void TestOutOfTree::offered()
{
    QFETCH(QString, program);
    QProcess greeter;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    greeter.setProcessEnvironment(environment);
    greeter.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    greeter.start(m_dir.filePath(program));
    QByteArray seen;
    QVERIFY(QTest::qWaitFor(
        [&] {
            seen += greeter.readAllStandardError();
            return seen.contains("greeter ready") || greeter.state() == QProcess::NotRunning;
        },
        15000));
    QVERIFY2(seen.contains("greeter ready"), seen.constData());

    FakeTelepathy fake;
    const QString connection = fake.addConnection(QStringLiteral("fake"), QStringLiteral("irc"),
                                                  QStringLiteral("alice"), QStringLiteral("alice"));
    FakeChannelSpec spec;
    spec.targetId = QStringLiteral("bob");
    const QString channel = fake.addChannel(connection, spec);

    const QString service = FakeTelepathy::connectionService(connection);
    QDBusMessage offer = QDBusMessage::createMethodCall(
        QStringLiteral("org.example.Greeter"), QStringLiteral("/Greeter"),
        QStringLiteral("de.norvacet.Halvoro.ChannelHandler"), QStringLiteral("handleChannel"));
    offer << service << QVariant::fromValue(QDBusObjectPath(connection)) << service
          << QVariant::fromValue(QDBusObjectPath(channel)) << true;
    QDBusPendingReply<bool> reply = QDBusConnection::sessionBus().asyncCall(offer);
    QVERIFY(QTest::qWaitFor([&] { return reply.isFinished(); }, 30000));
    QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
    QVERIFY(reply.value());
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const FakeEvent &event : fake.events())
                if (event.channelPath == channel && event.member == QLatin1String("SendMessage")
                    && event.text == QLatin1String("hello bob"))
                    return true;
            return false;
        }(),
        15000);

    greeter.terminate();
    QVERIFY(greeter.waitForFinished(15000));
}

HALVORO_TEST_MAIN(TestOutOfTree)
#include "tst_outoftree.moc"
