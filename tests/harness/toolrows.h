// SPDX-License-Identifier: LGPL-2.1-or-later
// The table runner of the tool tests: a row runs one built program against the fake daemon as a
// user runs it, after telling the fake what to answer, and checks standard error byte for byte,
// the exit status, and each call that reached the fake with its object path, D-Bus signature and
// the type and value of every argument.
#pragma once

#include "fakedaemon.h"
#include "toolrunner.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

// One answer scripted for the fake: the reply values, or with errorName set that bus error with
// the message `scriptedFailure`.
struct Answer
{
    QString member;
    QVariantList values;
    QString errorName = {};
};

inline const QByteArray scriptedFailure = "it \"broke\"";

// Everything the fake is told for one row, in order.
struct Script
{
    QList<Answer> answers;
    bool owned = true; // false: nobody owns the daemon's name
};

// A call the fake must have seen.
struct Call
{
    QString member;
    QString signature;
    QVariantList arguments;
};

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Bus)
Q_DECLARE_METATYPE(QList<Call>)

// An argument's type and value; an a{sv} (sent, or expected as a QVariantMap) as its entries. Two
// arguments that QVariant would call equal across types (int 2 and uint 2) describe differently.
QString describe(const QVariant &value);
QString describe(const QString &member, const QString &signature, const QVariantList &arguments);

// The columns that runToolRow() reads: arguments, bus, script, expectedError, expectedStatus and
// expectedCalls.
void addToolColumns();

// Runs `tool` for the current row against `daemon`, whose calls must all have come to `path`.
void runToolRow(FakeDaemon &daemon, const QString &tool, const QString &path);

// The same with the row's values given.
void runToolRow(FakeDaemon &daemon, const QString &tool, const QString &path,
                const QStringList &arguments, Bus bus, const Script &script,
                const QByteArray &expectedError, int expectedStatus,
                const QList<Call> &expectedCalls);
