// SPDX-License-Identifier: LGPL-2.1-or-later
// The editing interface of the log store: de.norvacet.Halvoro.LogEditor beside
// de.norvacet.Halvoro.Log at /Log, so that any client (channellog --forget, a desktop's log
// viewer) can have entries that a filter selects counted or removed, in one call each.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QVariantMap>

class Log;

class LogEditorAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "de.norvacet.Halvoro.LogEditor")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"de.norvacet.Halvoro.LogEditor\">\n"
                "    <method name=\"count\">\n"
                "      <arg name=\"filter\" type=\"a{sv}\" direction=\"in\"/>\n"
                "      <arg name=\"matching\" type=\"u\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"forget\">\n"
                "      <arg name=\"filter\" type=\"a{sv}\" direction=\"in\"/>\n"
                "      <arg name=\"removed\" type=\"u\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <signal name=\"positionsChanged\">\n"
                "      <arg name=\"removed\" type=\"a(uu)\"/>\n"
                "    </signal>\n"
                "  </interface>\n")
public:
    explicit LogEditorAdaptor(Log *log);

public Q_SLOTS:
    // Both answer later, once the store has done the work.
    uint count(const QVariantMap &filter);
    uint forget(const QVariantMap &filter);

private:
    uint take(const QVariantMap &filter, bool remove);

    Log *m_log;
};
