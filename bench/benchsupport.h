// SPDX-License-Identifier: LGPL-2.1-or-later
// What the benchmark programs share: waiting on a condition with the event loop running, the
// median and range of a series, and a process's CPU time.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>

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

} // namespace Bench
