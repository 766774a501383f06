// SPDX-License-Identifier: LGPL-2.1-or-later
#include "toolframe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDebug>
#include <QEventLoop>
#include <QStringDecoder>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <limits>
#include <unistd.h>

namespace Halvoro {

namespace {
// What Qt's own debug stream writes for a value, without the separator it would add.
template <typename T> QString qtRendering(const T &value)
{
    QString rendered;
    QDebug(&rendered).nospace() << value;
    return rendered;
}

bool qtLogging = false;

// How often a wait for a reply looks whether the bus is still there.
const int busLookIntervalMs = 100;

// As long as Qt and libdbus wait for a reply by default.
const int defaultCallTimeoutMs = 25000;

void writeBytes(QByteArray bytes)
{
    bytes += '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// What Qt's default handler writes for a message, without its filters and pattern: the text in the
// local 8-bit encoding and one newline, in one write so that lines of two processes do not mix.
void writeLine(QtMsgType channel, const QString &text)
{
    if (qtLogging) {
        // nospace() keeps the line's trailing space, which Qt 6 would otherwise chop.
        if (channel == QtWarningMsg)
            qWarning().noquote().nospace() << text;
        else
            qDebug().noquote().nospace() << text;
        return;
    }
    writeBytes(text.toLocal8Bit());
}

const char noBusText[] = "Cannot connect to the D-BUS session bus.\n"
                         "To start it, run:\n"
                         "\teval `dbus-launch --auto-syntax`\n";
} // namespace

Line::~Line()
{
    if (m_writes)
        writeLine(m_channel, m_text);
}

Line &Line::item(const QString &rendered)
{
    m_text += rendered;
    m_text += QLatin1Char(' ');
    return *this;
}

Line &Line::operator<<(const char *text)
{
    return item(QString::fromUtf8(text));
}

Line &Line::operator<<(const QString &value)
{
    return item(QLatin1Char('"') + value + QLatin1Char('"'));
}

Line &Line::operator<<(bool value)
{
    return item(value ? QStringLiteral("true") : QStringLiteral("false"));
}

Line &Line::operator<<(QChar value)
{
    return item(qtRendering(value));
}

Line &Line::operator<<(const QStringList &values)
{
    QString rendered = QStringLiteral("(");
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            rendered += QStringLiteral(", ");
        rendered += QLatin1Char('"') + values.at(i) + QLatin1Char('"');
    }
    rendered += QLatin1Char(')');
    return item(rendered);
}

Line &Line::operator<<(const QVariant &value)
{
    return item(qtRendering(value));
}

Line debug()
{
    return Line(QtDebugMsg);
}

Line warning()
{
    return Line(QtWarningMsg);
}

void followQtLogging()
{
    qtLogging = true;
}

void printfLine(const char *text)
{
    if (qtLogging)
        qDebug("%s", text);
    else
        writeBytes(text);
}

bool sessionBusConnected()
{
    if (QDBusConnection::sessionBus().isConnected())
        return true;
    printfLine(noBusText);
    return false;
}

void reportBusError(const char *fixedText, const QDBusError &error)
{
    debug() << fixedText << int(error.type()) << ":" << error.message();
}

QDBusMessage waitForReply(const QDBusPendingCall &call)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!call.isFinished()) {
        QDBusPendingCallWatcher watcher(call);
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        // No bus traffic of its own: the connection's state is read from time to time, and only
        // for a call that has taken that long.
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, &loop, [&] {
            if (!bus.isConnected())
                loop.quit();
        });
        look.start(busLookIntervalMs);
        loop.exec();
        if (!watcher.isFinished())
            return QDBusMessage::createError(busGoneError());
    }
    return call.reply();
}

QDBusError busGoneError()
{
    return QDBusError(QDBusError::Disconnected, QStringLiteral("Not connected to D-Bus server"));
}

int parseCallTimeout(const QByteArray &value)
{
    if (value.isEmpty())
        return defaultCallTimeoutMs;
    qint64 milliseconds = 0;
    for (const char digit : value) {
        if (digit < '0' || digit > '9')
            return 0;
        milliseconds = milliseconds * 10 + (digit - '0');
        if (milliseconds > std::numeric_limits<int>::max())
            return 0;
    }
    return int(milliseconds);
}

int callTimeoutMs()
{
    static const int timeout = [] {
        const int parsed = parseCallTimeout(qgetenv("HALVORO_CALL_TIMEOUT"));
        if (parsed > 0)
            return parsed;
        // The value itself is not written back: it may hold anything.
        printfLine(QCoreApplication::applicationName()
                       .toLocal8Bit()
                       .append(": HALVORO_CALL_TIMEOUT is not a whole number of milliseconds "
                               "from 1 to 2147483647; ignored, each reply is waited for ")
                       .append(QByteArray::number(defaultCallTimeoutMs))
                       .append(" ms")
                       .constData());
        return defaultCallTimeoutMs;
    }();
    return timeout;
}

int usage(const char *synopsis)
{
    printfLine(QByteArray("Usage: ").append(synopsis).constData());
    return ExitUsage;
}

QString decodeArgument(const QByteArray &bytes, bool utf8Locale)
{
    if (utf8Locale) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8(bytes);
        if (!utf8.hasError())
            return text;
    }
    return QString::fromLatin1(bytes);
}

QString argument(const char *bytes)
{
    const char *codeset = nl_langinfo(CODESET);
    const bool utf8Locale =
        std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
    return decodeArgument(QByteArray(bytes), utf8Locale);
}

QStringList arguments(int argc, char **argv)
{
    QStringList all;
    all.reserve(argc);
    for (int i = 0; i < argc; ++i)
        all.append(argument(argv[i]));
    return all;
}

void holdStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // A path-only descriptor reads and writes nothing: EBADF, as the closed one did. open()
        // takes the lowest free number, which is this one.
        const int held = ::open("/dev/null", O_PATH | O_CLOEXEC);
        if (held != fd && held >= 0)
            ::close(held);
    }
}

} // namespace Halvoro
