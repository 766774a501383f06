#include "log.h"

#include "halvoronames.h"
#include "logadaptor.h"
#include "toolframe.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QStringConverter>
#include <QTextStream>

#include <memory>
#include <unistd.h>

namespace {
const char channelLogFile[] = "~/.Halvoro/channel.log";

// A time field: unsigned decimal digits only, within 32 bits.
bool readTime(const QString &piece, uint *time)
{
    if (piece.isEmpty())
        return false;
    for (const QChar c : piece) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *time = piece.toUInt(&ok, 10);
    return ok;
}

QString line(const Halvoro::LogEntry &entry)
{
    const QChar colon = QLatin1Char(':');
    return QString::number(entry.startTime) + colon + QString::number(entry.connectTime) + colon
           + QString::number(entry.endTime) + colon + entry.protocol + colon
           + (entry.incoming ? QLatin1Char('1') : QLatin1Char('0')) + colon
           + entry.contacts.join(QLatin1Char(','));
}
} // namespace

QString logFilePath()
{
    const QString name = QString::fromLatin1(channelLogFile);
    if (name.startsWith(QLatin1Char('~')))
        return qEnvironmentVariable("HOME") + name.mid(1);
    return name;
}

class LogPrivate
{
public:
    ~LogPrivate() { qDeleteAll(m_entries); }

    // The file's entries in file order, up to the first line with a bad value.
    static QList<Halvoro::LogEntry *> load();
    static void append(const Halvoro::LogEntry &entry);
    static void truncate();

    QList<Halvoro::LogEntry *> m_entries;
    QPointer<LogAdaptor> m_adaptor;
};

QList<Halvoro::LogEntry *> LogPrivate::load()
{
    const QString path = logFilePath();
    QFile file(path);
    // An absent or unreadable file simply holds no words.
    const bool opened = file.open(QIODevice::ReadOnly);
    Halvoro::debug() << "Reading Logentry from file" << path;

    QList<Halvoro::LogEntry *> entries;
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::System);
    // Word by word, not line by line: blank lines, carriage returns and a missing last line feed
    // make no difference, and white space inside a field splits it into separate words.
    while (opened && stream.status() == QTextStream::Ok) {
        QString word;
        stream >> word;
        if (word.isEmpty())
            break;
        Halvoro::debug() << ">>>" << word;

        const QStringList pieces = word.split(QLatin1Char(':'));
        if (pieces.size() != 6)
            continue;

        auto entry = std::make_unique<Halvoro::LogEntry>();
        if (!readTime(pieces.at(0), &entry->startTime)) {
            Halvoro::warning() << "startTime is not OK.";
            break;
        }
        if (!readTime(pieces.at(1), &entry->connectTime)) {
            Halvoro::warning() << "connectTime is not OK.";
            break;
        }
        if (!readTime(pieces.at(2), &entry->endTime)) {
            Halvoro::warning() << "endTime is not OK.";
            break;
        }
        entry->protocol = pieces.at(3);
        if (entry->protocol.isEmpty()) {
            Halvoro::warning() << "Protocol is empty.";
            break;
        }
        bool ok = false;
        entry->incoming = pieces.at(4).toInt(&ok, 10) != 0;
        if (!ok) {
            Halvoro::warning() << "Incoming is not OK.";
            break;
        }
        entry->contacts = pieces.at(5).split(QLatin1Char(','));
        entries.append(entry.release());
    }

    Halvoro::debug() << "Read" << entries.size() << "entries from logfile.";
    return entries;
}

void LogPrivate::append(const Halvoro::LogEntry &entry)
{
    const QString path = logFilePath();
    Halvoro::debug() << "Writing LogEntry to:" << path;
    QFile file(path);
    // Without the directory the line is lost; the store keeps the entry all the same.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::System);
    stream << line(entry) << '\n';
}

void LogPrivate::truncate()
{
    // truncate(2) neither creates an absent file nor removes one.
    [[maybe_unused]] const int result = ::truncate(QFile::encodeName(logFilePath()).constData(), 0);
}

Log::Log(QObject *parent)
    : QObject(parent)
    , d(new LogPrivate)
{
    d->m_entries = LogPrivate::load();
    d->m_adaptor = new LogAdaptor(this);
}

Log::~Log()
{
    delete d;
}

void Log::addEntry(Halvoro::LogEntry *entry)
{
    Q_ASSERT(entry);
    LogPrivate::append(*entry);
    d->m_entries.append(entry);
    Q_EMIT newEntry(uint(d->m_entries.size() - 1));
}

void Log::clearLog()
{
    qDeleteAll(d->m_entries);
    d->m_entries.clear();
    LogPrivate::truncate();
    Halvoro::debug() << "Logfile" << logFilePath() << "cleared.";
    Q_EMIT logCleared();
}

uint Log::numberOfEntries()
{
    return uint(d->m_entries.size());
}

Halvoro::LogEntry Log::getEntry(uint pos)
{
    if (qsizetype(pos) < d->m_entries.size())
        return *d->m_entries.at(pos);
    // The error reply takes the place of the ordinary one; the value returned is not sent.
    if (calledFromDBus())
        sendErrorReply(Halvoro::errorInvalidValue,
                       QCoreApplication::translate("Log", "Position is invalid."));
    return Halvoro::LogEntry();
}
