// SPDX-License-Identifier: LGPL-2.1-or-later
// The output frame that every program writes through: stream-form and printf-form lines on
// standard error, the no-bus message, the bus-error report and the shared exit statuses.
//
// A tool's lines are its result, so by default they are written to standard error directly, the
// same bytes whatever the user's Qt logging settings (QT_LOGGING_RULES, QT_MESSAGE_PATTERN,
// qtlogging.ini) say. A service calls followQtLogging() first; its lines then go through Qt's
// debug and warning channels and follow those settings.
#pragma once

#include <QChar>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

#include <type_traits>

class QDBusError;

namespace Halvoro {

enum ExitStatus {
    ExitSuccess = 0,
    ExitNoBus = 1,
    ExitBusError = 3,
    ExitUsage = 64, // a command line that breaks the tool's argument rule
};

// One stream-form message: every item is followed by one space, the last one too. Fixed texts are
// written unchanged, QString values between double quotes with nothing escaped, numbers in
// decimal, bools as true/false. Variants and QChars are written as Qt's debug stream writes them.
// A Line made by debug() or warning() is written when it goes out of scope; a plain Line only
// renders (text()).
class Line
{
public:
    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    ~Line();

    Line &operator<<(const char *text);
    Line &operator<<(const QString &value);
    Line &operator<<(bool value);
    Line &operator<<(QChar value);
    Line &operator<<(const QStringList &values);
    Line &operator<<(const QVariant &value);

    template <
        typename T,
        std::enable_if_t<
            std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
    Line &operator<<(T value)
    {
        return item(QString::number(value));
    }

    QString text() const { return m_text; }

private:
    friend Line debug();
    friend Line warning();
    explicit Line(QtMsgType channel)
        : m_channel(channel)
        , m_writes(true)
    {}
    Line &item(const QString &rendered);

    QString m_text;
    QtMsgType m_channel = QtDebugMsg;
    bool m_writes = false;
};

// A stream-form line on the debug or the warning channel.
Line debug();
Line warning();

// From now on, lines go through Qt's message handler on their channel instead of straight to
// standard error. For the services, whose lines are diagnostics.
void followQtLogging();

// A printf-form message: the fixed text, then the channel's newline.
void printfLine(const char *text);

// Checks the session bus; when it cannot be reached, writes the no-bus message and returns false.
bool sessionBusConnected();

// "<fixedText> <type> : "<message>" " for a failed bus call.
void reportBusError(const char *fixedText, const QDBusError &error);

// Waits for the reply of `call` on the session bus, or for the bus to go away first, and returns
// the reply (or the error) as a blocking call would. Qt 6.4 never wakes a blocking call whose
// connection closes while it waits, not even at its timeout: this wait runs the event loop and
// looks at the connection as it goes, and a bus gone is the error of a call made on a closed
// connection. For the tools, which run nothing else meanwhile.
QDBusMessage waitForReply(const QDBusPendingCall &call);
// The error a call made on a closed connection gets, which those waits give when the bus goes.
QDBusError busGoneError();

// How long a tool waits for any one reply: HALVORO_CALL_TIMEOUT, a whole number of milliseconds
// from 1 to 2147483647; unset or empty, 25000, as long as Qt and libdbus wait by default. Any
// other value is ignored, with a warning on standard error the first time it is read. For the
// calls' proxies (QDBusAbstractInterface::setTimeout) and a tool's own waits; read once the
// application object exists.
int callTimeoutMs();
// The rule of callTimeoutMs() for one value of the variable: the timeout, or 0 when the value is
// not one.
int parseCallTimeout(const QByteArray &value);

// Writes "Usage: <synopsis>" and returns ExitUsage, for a command line that breaks the rule.
int usage(const char *synopsis);

// A command-line argument as it was typed: valid UTF-8 is read as UTF-8 where the locale's
// encoding is UTF-8, or ASCII (the C locale, in which Qt writes all text as UTF-8); any other
// bytes, or any bytes in another locale, are one character each (Latin-1). The locale is the one
// the application object set: call these after it exists.
QString argument(const char *bytes);
// All of argv, the program's name first, for a QCommandLineParser.
QStringList arguments(int argc, char **argv);
// The rule of argument() with the locale given: for tests.
QString decodeArgument(const QByteArray &bytes, bool utf8Locale);

// Puts a descriptor that fails every read and write in place of a closed standard input, output
// or error, so that no descriptor opened later (the bus connection, say) takes that number and
// receives what is written there. First thing in main, before the application object.
void holdStandardDescriptors();

} // namespace Halvoro
