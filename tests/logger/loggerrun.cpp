// SPDX-License-Identifier: LGPL-2.1-or-later
#include "loggerrun.h"

#include "halvoronames.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>

namespace {
// Runs the logger program as a child process under a temporary home and reads its state back over
// the session bus. LoggerHome supplies the log file and the environment, LoggerRun starts and ends
// the process and gathers its standard error in m_seen, and servedEntries turns what the store
// returns into plain lists that tests can compare. StartedLogger fixes the order: write the file,
// start the process, then connect the proxy and the spy. LoggerRun's output, waitFor, stop and
// finish dereference the process, so start has to come first. The runs share one bus name, so an
// owning run needs it free.
bool nameOwned()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(Halvoro::logService);
}
} // namespace

LoggerHome::LoggerHome(bool withDirectory)
{
    if (withDirectory)
        QDir(m_dir.path()).mkdir(QStringLiteral(".Halvoro"));
}

bool LoggerHome::write(const QByteArray &content) const
{
    QDir(m_dir.path()).mkpath(QStringLiteral(".Halvoro"));
    QFile file(logFile());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(content) == content.size();
}

QByteArray LoggerHome::read() const
{
    QFile file(logFile());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QProcessEnvironment LoggerHome::environment() const
{
    QProcessEnvironment environment = toolEnvironment(Bus::Private);
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    return environment;
}

LoggerRun::~LoggerRun()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished();
    }
}

bool LoggerRun::start(const QProcessEnvironment &environment, bool owning)
{
    // The wait below takes an owned name as proof that this logger is up, so a name still held by
    // another process would make a failed start look like a success.
    if (owning && nameOwned())
        return false;
    m_owning = owning;
    m_seen.clear();
    m_process = startProgram(QStringLiteral("logger"), {}, environment);
    if (!owning)
        return waitFor("entries from logfile. \n");
    // A logger quick to claim its name can do so before QProcess has seen it start.
    if (!m_process->waitForStarted(15000))
        return false;
    // The wait ends on either outcome, so a logger that dies during start-up fails here without
    // using up the 15 seconds. The state is then asked again because the condition alone does not
    // tell the two outcomes apart.
    return QTest::qWaitFor(
               [&] { return nameOwned() || m_process->state() == QProcess::NotRunning; }, 15000)
           && m_process->state() != QProcess::NotRunning; // Starting until Qt hears of the start
}

QByteArray LoggerRun::output()
{
    // Everything the logger wrote so far is in the pipe; take it in without waiting.
    m_process->setReadChannel(QProcess::StandardError);
    while (m_process->waitForReadyRead(0)) {
    }
    // Reading drains the pipe, so the new text is appended and the caller gets the whole output
    // since start(), however often it asks.
    m_seen += m_process->readAllStandardError();
    return m_seen;
}

bool LoggerRun::waitFor(const QByteArray &needle)
{
    return waitForError(*m_process, m_seen, needle);
}

ToolResult LoggerRun::stop(int signal)
{
    ToolResult result = endProgram(*m_process, signal, m_seen);
    m_seen = result.standardError;
    // The bus frees the name a moment after the process ends; a name still owned makes the next
    // start() fail.
    if (m_owning)
        (void)QTest::qWaitFor([] { return !nameOwned(); }, 15000);
    return result;
}

ToolResult LoggerRun::finish()
{
    ToolResult result = waitForEnd(*m_process, m_seen);
    m_seen = result.standardError;
    return result;
}

QByteArray readingLine(const QString &file)
{
    return "Reading Logentry from file \"" + file.toUtf8() + "\" \n";
}

QByteArray readLine(int count)
{
    // start() waits for the tail of this line when the logger is not to own the name, so the two
    // texts have to change together.
    return "Read " + QByteArray::number(count) + " entries from logfile. \n";
}

std::unique_ptr<LogProxy> logProxy()
{
    return std::make_unique<LogProxy>(Halvoro::logService, Halvoro::logPath,
                                      QDBusConnection::sessionBus());
}

Halvoro::LogEntry logEntry(uint start, uint connect, uint end, const QString &protocol,
                           bool incoming, const QStringList &contacts)
{
    Halvoro::LogEntry entry;
    entry.startTime = start;
    entry.connectTime = connect;
    entry.endTime = end;
    entry.protocol = protocol;
    entry.incoming = incoming;
    entry.contacts = contacts;
    return entry;
}

QVariantList fields(const Halvoro::LogEntry &entry)
{
    return {entry.startTime, entry.connectTime, entry.endTime,
            entry.protocol,  entry.incoming,    entry.contacts};
}

namespace {
QDBusMessage offerCall(const QString &connectionService, const QString &connectionPath,
                       const QString &channelPath, bool incoming)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        Halvoro::logService, Halvoro::channelHandlerPath,
        QStringLiteral("de.norvacet.Halvoro.ChannelHandler"), QStringLiteral("handleChannel"));
    // The paths are wrapped in QDBusObjectPath because a plain QString would travel as a D-Bus
    // string and not match an object path argument.
    call << connectionService << QVariant::fromValue(QDBusObjectPath(connectionPath))
         << connectionService << QVariant::fromValue(QDBusObjectPath(channelPath)) << incoming;
    return call;
}
} // namespace

QDBusMessage handChannel(const QString &connectionService, const QString &connectionPath,
                         const QString &channelPath, bool incoming)
{
    // This blocks without running the event loop, so a test that must itself answer bus calls in
    // this thread meanwhile needs sendChannel().
    return QDBusConnection::sessionBus().call(
        offerCall(connectionService, connectionPath, channelPath, incoming));
}

QDBusPendingCall sendChannel(const QString &connectionService, const QString &connectionPath,
                             const QString &channelPath, bool incoming)
{
    return QDBusConnection::sessionBus().asyncCall(
        offerCall(connectionService, connectionPath, channelPath, incoming));
}

QList<QVariantList> servedEntries(LogProxy &log)
{
    QList<QVariantList> entries;
    const QDBusReply<uint> count = log.numberOfEntries();
    if (!count.isValid())
        entries.append(QVariantList{count.error().name()});
    // A failed count leaves one list with the error name and skips the loop. A failed getEntry
    // puts its error name in that entry's place, so later entries keep their positions.
    for (uint i = 0; count.isValid() && i < count.value(); ++i) {
        const QDBusReply<Halvoro::LogEntry> entry = log.getEntry(i);
        entries.append(entry.isValid() ? fields(entry.value())
                                       : QVariantList{entry.error().name()});
    }
    return entries;
}

QList<QVariantList> entriesAtNextStart(const LoggerHome &home)
{
    LoggerRun logger;
    if (!logger.start(home.environment()))
        return {{QStringLiteral("failed")}};
    QList<QVariantList> entries = servedEntries(*logProxy());
    if (logger.stop(SIGTERM).exitStatus != 0)
        entries.append({QStringLiteral("failed")});
    return entries;
}

QByteArray escapedName(const QString &name)
{
    QByteArray escaped;
    for (const QChar c : name) {
        const QByteArray bytes = QString(c).toUtf8();
        if (c == QLatin1Char('%') || c == QLatin1Char(':') || c == QLatin1Char(',') || c.isSpace()
            || c.category() == QChar::Other_Control) {
            // The cast keeps a byte such as 0xC2 from being sign-extended where char is signed; it
            // gives "%C2" and not "%FFFFFFC2".
            for (const char byte : bytes)
                escaped += QString::asprintf("%%%02X", unsigned(static_cast<unsigned char>(byte)))
                               .toLatin1();
        } else {
            escaped += bytes;
        }
    }
    return escaped;
}

QByteArray fileLine(const Halvoro::LogEntry &entry)
{
    // Contacts are escaped before they are joined, so a comma left in the line is a separator:
    // {"a,b", "c"} becomes "a%2Cb,c".
    QByteArrayList contacts;
    for (const QString &contact : entry.contacts)
        contacts.append(escapedName(contact));
    return QString::asprintf("%u:%u:%u:", entry.startTime, entry.connectTime, entry.endTime)
               .toUtf8()
           + escapedName(entry.protocol) + (entry.incoming ? ":1:" : ":0:") + contacts.join(',')
           + '\n';
}

bool StartedLogger::start(const QByteArray &content)
{
    // Null and empty differ here: null leaves the home without a log file, while an empty string
    // creates an empty one.
    if (!content.isNull() && !home.write(content))
        return false;
    if (!logger.start(home.environment()))
        return false;
    log = logProxy();
    added = std::make_unique<QSignalSpy>(log.get(), &LogProxy::newEntry);
    return added->isValid();
}
