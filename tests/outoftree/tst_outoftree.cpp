// SPDX-License-Identifier: LGPL-2.1-or-later
// A handler author's view of the libraries: the build is installed into a fresh prefix, a small
// handler (greeter/) is built against that prefix alone, once through find_package(Halvoro) and
// once through pkg-config, and each build is run on the test's bus and offered a text channel of
// the fake connection manager as the daemon offers it. The installed libraries export their public
// API and nothing else, and still every symbol their Debian symbols files promise.
#include "faketelepathy.h"
#include "testbus.h"

#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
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
    // Merged, so that a compiler's errors reach the caller's failure message along with its normal
    // output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that cannot be started, runs longer than five minutes, crashes or exits with a
    // code other than 0 counts as failed.
    const bool ok = process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    // The first line is the command itself. Callers that parse the output have to skip it, as
    // exportedSymbols() and the pkg-config step do.
    output = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QLatin1Char('\n')
             + QString::fromLocal8Bit(process.readAll());
    return ok;
}

const QString sourceDir = QStringLiteral(HALVORO_GREETER_SOURCE_DIR);
const QString extraFlags = QStringLiteral(HALVORO_EXTRA_FLAGS);

// The demangled names of the symbols a shared library defines in its dynamic symbol table.
QStringList exportedSymbols(const QString &library, QString &output)
{
    // On failure the list is empty and output holds the message of nm for the caller to show.
    if (!run(
            QStringLiteral(HALVORO_NM),
            {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral("-C"), library},
            output))
        return {};
    QStringList names;
    // "<address> <kind> <name>"; the name may hold spaces.
    static const QRegularExpression line(QStringLiteral("^[0-9a-f]+ [A-Za-z] (.+)$"));
    // mid(1) drops the command line that run() puts first. A line such as "0000000000001a20 T
    // Halvoro::registerTypes()" gives "Halvoro::registerTypes()"; lines of another form are
    // skipped.
    for (const QString &text : output.split(QLatin1Char('\n')).mid(1)) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            names += match.captured(1);
    }
    return names;
}

// The demangled names of a Debian symbols file, as (c++)"<name>@Base" lines give them.
QStringList promisedSymbols(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty list, which the caller must treat as a failure.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    static const QRegularExpression line(QStringLiteral("^ \\(c\\+\\+\\)\"(.+)@Base\" "));
    // Only lines that start with a space and (c++) count, so the library's header line and plain
    // symbols are passed over. The name ends before @Base, in the same demangled form that nm -C
    // prints, which lets the two lists be compared as text.
    for (const QString &text : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            names += match.captured(1);
    }
    return names;
}
} // namespace

// initTestCase() installs and builds once; the test functions then only read the results below
// m_dir. Each function ending in _data supplies the rows for the function of the same name.
class TestOutOfTree : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void offered_data();
    void offered();
    void exportsPublicApiOnly_data();
    void exportsPublicApiOnly();

private:
    // Holds the prefix and both builds, and is deleted together with the test object.
    QTemporaryDir m_dir;
    QString m_prefix;
};

void TestOutOfTree::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_prefix = m_dir.filePath(QStringLiteral("prefix"));
    QString output;
    // --install copies what is already built, so the build directory must be complete before this
    // test runs.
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
    // insert() replaces an inherited PKG_CONFIG_PATH, so no other directory named there can supply
    // the halvoro module.
    environment.insert(QStringLiteral("PKG_CONFIG_PATH"),
                       m_prefix + QStringLiteral("/" HALVORO_LIBDIR "/pkgconfig"));
    QString flags;
    QVERIFY2(run(QStringLiteral(HALVORO_PKG_CONFIG),
                 {QStringLiteral("--cflags"), QStringLiteral("--libs"), QStringLiteral("halvoro")},
                 flags, environment),
             qPrintable(flags));
    // Section 1 onwards is everything after the command line that run() puts first; trimmed()
    // takes off the final line break, which would otherwise stick to the last flag.
    flags = flags.section(QLatin1Char('\n'), 1).trimmed();
    // The compiler does not create the directory of its output file.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("pkgconfig-build"))));
    QStringList arguments{QStringLiteral("-std=c++17"), QStringLiteral("-fPIC"),
                          sourceDir + QStringLiteral("/greeter.cpp"), QStringLiteral("-o"),
                          m_dir.filePath(QStringLiteral("pkgconfig-build/greeter"))};
    // The libraries follow greeter.cpp because a linker may resolve symbols from left to right.
    // Empty parts are skipped, since an empty argument would be taken for a file name.
    arguments += flags.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Split at spaces, so no single flag may contain one.
    arguments += extraFlags.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The prefix is not on the loader's search path, so the program has to carry the library
    // directory itself.
    arguments += QStringLiteral("-Wl,-rpath,") + m_prefix + QStringLiteral("/" HALVORO_LIBDIR);
    QVERIFY2(run(QStringLiteral(HALVORO_CXX), arguments, output), qPrintable(output));
}

void TestOutOfTree::offered_data()
{
    QTest::addColumn<QString>("program");
    // The paths are relative to m_dir and match the two output places used in initTestCase().
    QTest::newRow("find_package") << QStringLiteral("cmake-build/greeter");
    QTest::newRow("pkg-config") << QStringLiteral("pkgconfig-build/greeter");
}

void TestOutOfTree::offered()
{
    QFETCH(QString, program);
    QProcess greeter;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without this an inherited path could make the greeter load other copies of the libraries
    // than the installed ones.
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    greeter.setProcessEnvironment(environment);
    // Runs in the child before the program is executed. The kernel then kills the greeter if the
    // test process dies, so that none is left holding the service name.
    greeter.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    greeter.start(m_dir.filePath(program));
    QByteArray seen;
    // The wait also ends when the greeter exits, so a failed registration shows its message at
    // once and not after 15 seconds.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Appended, as the text may arrive in several pieces.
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
    // The connection and the channel each go as a service name and a path, here with the same
    // service for both. The paths are wrapped so that D-Bus sends them as object paths and not as
    // strings; the signature is sosob.
    offer << service << QVariant::fromValue(QDBusObjectPath(connection)) << service
          << QVariant::fromValue(QDBusObjectPath(channel)) << true;
    // Asynchronous, because a blocking call would stop this process's event loop; qWaitFor() keeps
    // it running until the reply is there.
    QDBusPendingReply<bool> reply = QDBusConnection::sessionBus().asyncCall(offer);
    QVERIFY(QTest::qWaitFor([&] { return reply.isFinished(); }, 30000));
    QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
    QVERIFY(reply.value());
    // The message may be recorded after the reply has come, so the events are searched again until
    // the time is up. The macro evaluates the whole expression, call included, on each try. "hello
    // bob" is the greeter's text plus the target id set above.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const FakeEvent &event : fake.events())
                if (event.channelPath == channel && event.member == QLatin1String("SendMessage")
                    && event.text == QLatin1String("hello bob"))
                    return true;
            return false;
        }(),
        15000);

    // The greeter does not handle SIGTERM and is ended by it, so only its end is checked, not an
    // exit code.
    greeter.terminate();
    QVERIFY(greeter.waitForFinished(15000));
}

void TestOutOfTree::exportsPublicApiOnly_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("symbolsFile");
    // A pattern that a symbol's name must match, once prefixes like "vtable for " are cut off, to
    // count as the library's own.
    QTest::addColumn<QString>("ownNames");
    // Spelled exactly as nm -C prints them, for example "QString const&" and not "const QString
    // &".
    QTest::addColumn<QStringList>("publicApi");
    // The (::|$) in the pattern admits a member of an interface class as well as the bare class
    // name, which is what remains of "typeinfo for" such a class.
    QTest::newRow("libhalvoro")
        << QStringLiteral("libhalvoro.so.0") << QStringLiteral("libhalvoro0.symbols")
        << QStringLiteral("^(Halvoro::|DeNorvacetHalvoro[A-Za-z]+Interface(::|$))")
        << QStringList{
               QStringLiteral("Halvoro::ChannelHandler::ChannelHandler(QObject*)"),
               QStringLiteral("typeinfo for Halvoro::ChannelHandler"),
               QStringLiteral("Halvoro::registerTypes()"), QStringLiteral("Halvoro::daemonService"),
               QStringLiteral("DeNorvacetHalvoroAccountManagerInterface::staticMetaObject")};
    QTest::newRow("libqttapioca")
        << QStringLiteral("libqttapioca.so.0") << QStringLiteral("libqttapioca0.symbols")
        << QStringLiteral("^QtTapioca::")
        << QStringList{QStringLiteral("QtTapioca::TextChannel::sendMessage(QString const&)"),
                       QStringLiteral("typeinfo for QtTapioca::Channel"),
                       QStringLiteral("QtTapioca::Connection::staticMetaObject")};
}

void TestOutOfTree::exportsPublicApiOnly()
{
    QFETCH(QString, library);
    QFETCH(QString, symbolsFile);
    QFETCH(QString, ownNames);
    QFETCH(QStringList, publicApi);
    QString output;
    const QStringList symbols =
        exportedSymbols(m_prefix + QStringLiteral("/" HALVORO_LIBDIR "/") + library, output);
    // With an empty list the search for strays below would pass without having looked at anything.
    QVERIFY2(!symbols.isEmpty(), qPrintable(output));

    // Every symbol is the library's own: no instance of a Qt or standard library template, no
    // private class, nothing of the internal helpers.
    static const QRegularExpression special(
        QStringLiteral("^(typeinfo for |typeinfo name for |vtable for |non-virtual thunk to )"));
    const QRegularExpression own(ownNames);
    QStringList strays;
    for (const QString &symbol : symbols) {
        // "typeinfo for Halvoro::ChannelHandler" becomes "Halvoro::ChannelHandler" and matches,
        // while "vtable for" a class of another namespace still fails. The stray list keeps the
        // full symbol for the message.
        const QString name = QString(symbol).remove(special);
        // The last two checks look at the whole name, so a public function with a ::Private type
        // among its parameters is a stray too.
        if (!own.match(name).hasMatch() || name.contains(QLatin1String("::Private"))
            || name.contains(QLatin1String("::Internal")))
            strays += symbol;
    }
    QVERIFY2(strays.isEmpty(), qPrintable(strays.join(QLatin1Char('\n'))));

    for (const QString &symbol : publicApi)
        QVERIFY2(symbols.contains(symbol), qPrintable(symbol));

    // What the Debian symbols file lists stays exported: a missing one breaks the ABI.
    const QStringList promised =
        promisedSymbols(QStringLiteral(HALVORO_SOURCE_DIR "/debian/") + symbolsFile);
    // Empty means that the file could not be read or that no line had the expected form; the loop
    // below would then find nothing missing.
    QVERIFY(!promised.isEmpty());
    QStringList missing;
    // Checked in one direction only: a new export that the symbols file does not list yet passes.
    // Missing names are collected first, so that one run reports them all.
    for (const QString &symbol : promised)
        if (!symbols.contains(symbol))
            missing += symbol;
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
}

HALVORO_TEST_MAIN(TestOutOfTree)
#include "tst_outoftree.moc"
