// SPDX-License-Identifier: LGPL-2.1-or-later
// The fixture of channellog's tests: channellog run as a user runs it, against a real logger on
// the test's private bus loaded from a small log, with a fake connection whose channels the tests
// hand to the logger to add entries.
#pragma once

#include "faketelepathy.h"
#include "loggerrun.h"
#include "testbus.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>

// The fixture log. Times are Unix seconds in November 2023; the tests run with TZ=UTC.
extern const QList<Halvoro::LogEntry> fixture;

struct Run
{
    QByteArray out;
    QByteArray err;
    int status = -1;
};

// channellog's environment on `bus`, with TZ=UTC.
QProcessEnvironment environment(Bus bus = Bus::Private);
// Runs channellog and waits for it with the event loop running, so that the fakes in this process
// answer; a status of -1 when it did not end normally within 30 seconds.
Run channellog(const QStringList &arguments, const QProcessEnvironment &env = environment());
// The JSON objects of `out`, a line each; none when a line is not one.
QList<QJsonObject> jsonLines(const QByteArray &out);
// The "position" of each object.
QList<int> positions(const QList<QJsonObject> &objects);
QString iso(uint seconds);
// What the JSON line of an entry must hold.
QJsonObject expectedJson(int position, const Halvoro::LogEntry &entry);

// A test class of its own derives from this and adds its tests as private slots. The fixture
// logger is started by the tests (startFixture) or by the class's own initTestCase.
class ChannellogTest : public QObject
{
    Q_OBJECT
public:
    explicit ChannellogTest(const QString &serviceDir)
        : m_serviceDir(serviceDir)
    {}

protected Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

protected:
    // Adds a channel with `contact` to the fake connection, hands it to the logger and closes
    // it, so that the logger stores one entry.
    bool addEntry(const QString &contact);
    // Stops the logger, writes the fixture as its file and starts it again.
    bool restoreFixture();

    QString m_serviceDir;
    LoggerHome m_home;
    LoggerRun m_logger;
    FakeTelepathy m_telepathy;
    QString m_connection;
};
