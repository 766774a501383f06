// SPDX-License-Identifier: LGPL-2.1-or-later
// What the benchmark programs share: waiting on a condition with the event loop running, the
// median and range of a series, a process's CPU time, and a logger started and offered channels.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>

#include <algorithm>

namespace Bench {

// Runs the event loop until `done` holds; false when `timeoutMs` pass first.
template <typename Done> bool waitFor(Done done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Spread
{
    double median, low, high;
};

// The median, least and greatest of a series that is not empty.
inline Spread spread(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    const double median =
        n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2.0;
    return {median, values.first(), values.last()};
}

// The CPU time the process has had so far, all its threads, in nanoseconds.
inline double cpuNs(qint64 pid)
{
    double total = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        if (file.open(QIODevice::ReadOnly))
            total += file.readAll().split(' ').value(0).toDouble();
    }
    return total;
}

// Starts a logger program with `home` as its HOME, its standard error thrown away, and waits until
// it owns the log's name on the session bus; false when it does not within 30 s.
inline bool startLogger(QProcess *process, const QString &logger, const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    process->setProcessEnvironment(environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(logger, {});
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    return waitFor(
        [&] { return bus->isServiceRegistered(QStringLiteral("de.norvacet.Halvoro.Log")).value(); },
        30000);
}

// The daemon's offer of a channel to the logger, as halvorod makes it.
inline QDBusMessage channelOffer(const QString &service, const QString &connection,
                                 const QString &channel)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("de.norvacet.Halvoro.Log"), QStringLiteral("/ChannelHandler"),
        QStringLiteral("de.norvacet.Halvoro.ChannelHandler"), QStringLiteral("handleChannel"));
    message << service << QVariant::fromValue(QDBusObjectPath(connection)) << service
            << QVariant::fromValue(QDBusObjectPath(channel)) << true;
    return message;
}

} // namespace Bench
