// SPDX-License-Identifier: LGPL-2.1-or-later
// A private dbus-daemon for one test program, so that no test ever touches the user's bus.
#pragma once

#include <QCoreApplication>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantList>

#include <memory>
#include <sys/types.h>

// Every QTRY_ wait of the suite is bounded as generously as its other waits for an event: a slow,
// busy machine may take its time, and a passing run never waits the bound out. (Qt's own bound
// is 5 s.)
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 30000)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression)                                                      \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, 30000)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, 30000)

class TestBus
{
public:
    TestBus();
    ~TestBus();

    // Starts the bus and points this process's session bus (and every tool it starts) at it.
    // Must run before the first use of QDBusConnection::sessionBus().
    bool start();
    // Starts the bus only, for programs that are handed address() themselves.
    bool launch();
    // Ends the bus at once, as a crash would.
    void kill();
    QString address() const { return m_address; }
    // Activation files (*.service) placed here are seen by the bus.
    QString serviceDir() const;

private:
    // Ends what the bus started and left behind (SIGTERM, then SIGKILL after 5 s).
    void endStartedServices();

    QTemporaryDir m_dir;
    QProcess m_daemon;
    pid_t m_group = 0;
    QString m_address;
};

// A method call on the session bus (the test's private one), waited for: the reply, or the error.
QDBusMessage busCall(const QString &service, const QString &path, const QString &iface,
                     const QString &member, const QVariantList &arguments = {});

// A Telepathy connection's Status property: 0 connected, 1 connecting, 2 disconnected (also when it
// cannot be read).
uint connectionStatus(const QString &service, const QString &path);

// Starts a connection manager's program on the test's bus, kept running without connections by
// `persistVariable` (IDLE_PERSIST, RAKIA_PERSIST) and ended with the test program, and waits
// until it owns `busName`.
bool startManager(QProcess &process, const QString &program, const QString &persistVariable,
                  const QString &busName);
// Ends what startManager started.
void stopManager(QProcess &process);

// Starts the test's private bus, then runs the test object that `make(bus)` makes.
template <typename Make> int runOnTestBus(int argc, char **argv, Make make)
{
    QCoreApplication app(argc, argv);
    TestBus bus;
    if (!bus.start())
        return 1;
    const auto test = make(bus);
    return QTest::qExec(test.get(), argc, argv);
}

// Like QTEST_GUILESS_MAIN, with the test's private session bus started first.
#define HALVORO_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return runOnTestBus(argc, argv, [](TestBus &) { return std::make_unique<TestClass>(); });  \
    }

// The same for a test class made with the bus's activation folder (TestBus::serviceDir()).
#define HALVORO_TEST_MAIN_WITH_SERVICES(TestClass)                                                 \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return runOnTestBus(argc, argv, [](TestBus &bus) {                                         \
            return std::make_unique<TestClass>(bus.serviceDir());                                  \
        });                                                                                        \
    }
