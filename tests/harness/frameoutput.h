// SPDX-License-Identifier: LGPL-2.1-or-later
// What the shared tool frame writes, as a test expects it on standard error.
#pragma once

#include <QByteArray>
#include <QDBusError>

// The no-bus message, with the newline the printf form adds.
inline const QByteArray noBus = "Cannot connect to the D-BUS session bus.\nTo start it, run:\n"
                                "\teval `dbus-launch --auto-syntax`\n\n";

// The bus's message for a call on the daemon's name when nobody owns it.
inline const QByteArray unowned = "The name de.norvacet.Halvoro.Daemon was not provided by any "
                                  ".service files";

// The bus-error report: fixed text, error type, ":" and the message in quotes.
inline QByteArray report(const char *text, QDBusError::ErrorType type, const QByteArray &message)
{
    return QByteArray(text) + ' ' + QByteArray::number(int(type)) + " : \"" + message + "\" \n";
}
