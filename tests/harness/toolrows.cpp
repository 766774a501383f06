// SPDX-License-Identifier: LGPL-2.1-or-later
#include "toolrows.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QTest>

// Runs one row of a tool table against the fake daemon and compares what happened with what the
// row expects. The row's columns are declared in one function and fetched in the short
// runToolRow(), so their names and types must agree in both. The long runToolRow() scripts the
// fake first, then runs the tool and checks its result before its calls. Expected and recorded
// calls both pass through describe(), so they are compared as lists of text.
QString describe(const QVariant &value)
{
    QVariantMap map;
    // A map received over D-Bus is still a QDBusArgument, while an expected one is a QVariantMap.
    // Both end as the same text: a uint 2 under "a" gives {a: uint(2)} either way.
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        map = qdbus_cast<QVariantMap>(value);
    else if (value.metaType() == QMetaType::fromType<QVariantMap>())
        map = value.toMap();
    else
        return QString::fromLatin1(value.typeName()) + QLatin1Char('(') + value.toString()
               + QLatin1Char(')');
    QStringList entries;
    // QMap iterates in key order, so the order in which the entries were sent makes no difference.
    for (auto entry = map.cbegin(); entry != map.cend(); ++entry)
        entries << entry.key() + QStringLiteral(": ") + describe(entry.value());
    return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString describe(const QString &member, const QString &signature, const QVariantList &arguments)
{
    QStringList described{member, signature};
    for (const QVariant &argument : arguments)
        described << describe(argument);
    return described.join(QLatin1Char(' '));
}

void addToolColumns()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Bus>("bus");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("expectedError");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QList<Call>>("expectedCalls");
}

void runToolRow(FakeDaemon &daemon, const QString &tool, const QString &path)
{
    QFETCH(QStringList, arguments);
    QFETCH(Bus, bus);
    QFETCH(Script, script);
    QFETCH(QByteArray, expectedError);
    QFETCH(int, expectedStatus);
    QFETCH(QList<Call>, expectedCalls);
    runToolRow(daemon, tool, path, arguments, bus, script, expectedError, expectedStatus,
               expectedCalls);
}

void runToolRow(FakeDaemon &daemon, const QString &tool, const QString &path,
                const QStringList &arguments, Bus bus, const Script &script,
                const QByteArray &expectedError, int expectedStatus,
                const QList<Call> &expectedCalls)
{
    for (const Answer &answer : script.answers) {
        if (answer.errorName.isEmpty())
            daemon.reply(answer.member, answer.values);
        else
            daemon.fail(answer.member, answer.errorName, QString::fromLatin1(scriptedFailure));
    }
    if (!script.owned)
        daemon.disown();

    const ToolResult result = runTool(tool, arguments, bus);
    // A failed check returns from this function only, not from its caller.
    QVERIFY(result.exitedNormally);
    QCOMPARE(result.standardError, expectedError);
    QCOMPARE(result.exitStatus, expectedStatus);

    QStringList seen;
    for (const RecordedCall &call : daemon.calls()) {
        QCOMPARE(call.path, path);
        seen << describe(call.member, call.signature, call.arguments);
    }
    QStringList expected;
    for (const Call &call : expectedCalls)
        expected << describe(call.member, call.signature, call.arguments);
    QCOMPARE(seen, expected);
}
