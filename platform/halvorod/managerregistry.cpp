// SPDX-License-Identifier: LGPL-2.1-or-later
#include "managerregistry.h"

#include "busmanagers.h"
#include "statefiles.h"
#include "telepathy.h"
#include "toolframe.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <sys/stat.h>

namespace {
// Builds one map of connection managers from two sources and answers queries from it. A scan
// parses the .manager files into m_fileManagers and tells BusManagers which names they cover;
// merge() then rebuilds m_managers, with the files taking precedence, and runs again when the bus
// side reports a change. File stamps decide whether a scan has to read anything. The users'
// default choices take a separate path: they are reloaded when their file's stamp differs and
// saved under a lock. The conversion functions turn text and variants into typed values, both for
// defaults in .manager files and for the settings passed to parameters().
const QString defaultsFile = QStringLiteral("defaults");

// A connection-manager name becomes part of bus names and object paths, so only names that
// Telepathy allows there are accepted.
bool validManagerName(const QString &name)
{
    // A letter has to come first, so an empty name, "2idle" and "my-manager" are turned down.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

// A well-known bus name and an object path, as D-Bus allows them.
bool validBusName(const QString &name)
{
    // The repeated group asks for at least one dot: "idle" fails and "org.example.idle" passes. No
    // element may begin with a digit.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$"));
    // D-Bus limits a bus name to 255 characters.
    return name.size() <= 255 && pattern.match(name).hasMatch();
}

bool validObjectPath(const QString &path)
{
    // The optional part lets the root path "/" through, while "/a/" and "/a//b" fail because each
    // slash after the first needs an element behind it.
    static const QRegularExpression pattern(QStringLiteral("^/([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*)?$"));
    return pattern.match(path).hasMatch();
}

// The directories searched for telepathy/managers, most important first.
QStringList dataDirectories()
{
    QStringList directories;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    // Set but empty counts as unset here and for XDG_DATA_DIRS below, as the XDG base directory
    // rules have it.
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    directories << home;
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    // An empty part, as in "/a::/b", has to go: rescan() appends "/telepathy/managers" to each
    // entry and would otherwise search that path at the file system's root.
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        directories << dir;
    return directories;
}

// The Desktop Entry escapes that Telepathy uses in default values of type s.
QString unescaped(const QString &text)
{
    QString result;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A backslash at the very end has nothing to escape and is kept. The same test keeps the
        // read of the next character below within the text.
        if (c != QLatin1Char('\\') || i + 1 == text.size()) {
            result += c;
            continue;
        }
        // Moving past the escaped character keeps it from being looked at twice: two backslashes
        // followed by "n" give one backslash and an "n", not a line break.
        const QChar next = text.at(++i);
        switch (next.unicode()) {
        case 's':
            result += QLatin1Char(' ');
            break;
        case 'n':
            result += QLatin1Char('\n');
            break;
        case 't':
            result += QLatin1Char('\t');
            break;
        case 'r':
            result += QLatin1Char('\r');
            break;
        // Only the backslash is dropped, which also covers an escaped backslash or semicolon:
        // "a\;b" becomes "a;b".
        default:
            result += next;
            break;
        }
    }
    return result;
}

// Escapes are resolved for type s only; other types go to convert() as they stand in the file. An
// invalid result means that there is no usable default.
QVariant defaultValue(const QString &text, const QString &signature)
{
    if (signature == QLatin1String("s"))
        return unescaped(text);
    return ManagerRegistry::convert(text, signature);
}

// Reads one .manager file leniently: unknown groups and keys, obsolete keys, spacing around '='
// and broken lines are passed over; a parameter without a usable signature is left out.
ManagerInfo readManagerFile(const QString &name, const QString &path,
                            const QList<QByteArray> &lines)
{
    ManagerInfo info;
    info.name = name;
    info.busName = Telepathy::managerService(name);
    info.objectPath = Telepathy::managerPath(name);
    QString group;
    QString protocol;
    // Defaults of the current protocol group wait here until the group ends, since a "default-"
    // line may come before the "param-" line that gives its type.
    QMap<QString, QString> defaults;
    auto finishProtocol = [&] {
        if (protocol.isEmpty())
            return;
        QList<ParameterSpec> &specs = info.protocols[protocol];
        for (ParameterSpec &spec : specs) {
            const auto found = defaults.constFind(spec.name);
            if (found == defaults.constEnd())
                continue;
            const QVariant value = defaultValue(found.value(), spec.signature);
            // A default that does not convert leaves the parameter in place without a value and
            // without the HasDefault flag, so the flag and the value agree.
            if (value.isValid()) {
                spec.defaultValue = value;
                spec.flags |= Telepathy::HasDefault;
            }
        }
        // Without this, a parameter of the same name in the next protocol would take over this
        // protocol's default.
        defaults.clear();
    };
    for (const QByteArray &bytes : lines) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // Has to run before `protocol` is overwritten, because it stores the gathered defaults
            // under the old name.
            finishProtocol();
            group = line.mid(1, line.size() - 2);
            // The prefix is 9 characters long, so "[Protocol irc]" gives "irc". For other groups,
            // and for a header without a name, `protocol` becomes empty and the parameter lines
            // that follow are passed over.
            protocol =
                group.startsWith(QLatin1String("Protocol ")) ? group.mid(9).trimmed() : QString();
            // The lookup alone inserts an empty list, so a protocol without parameters still
            // counts as served by this manager.
            if (!protocol.isEmpty())
                info.protocols[protocol];
            continue;
        }
        // The first '=' separates, so a value may contain more of them. A line without one, or
        // with nothing before it, is skipped.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (group == QLatin1String("ConnectionManager")) {
            // A manager may own a name other than its file's (rakia.manager: ...sofiasip).
            if (key == QLatin1String("BusName") && validBusName(value))
                info.busName = value;
            else if (key == QLatin1String("ObjectPath") && validObjectPath(value))
                info.objectPath = value;
            else if (key == QLatin1String("BusName") || key == QLatin1String("ObjectPath"))
                Halvoro::warning()
                    << "Passing over the" << key << "of" << path << ": not a valid D-Bus name";
            continue;
        }
        if (protocol.isEmpty())
            continue;
        if (key.startsWith(QLatin1String("param-"))) {
            const QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.isEmpty() || !ManagerRegistry::validSignature(words.first()))
                continue;
            // For "param-account=s required" the name is "account", the signature "s" and the
            // flags start at 0 until the words after the signature set them. Unknown words are
            // ignored.
            ParameterSpec spec{key.mid(6), words.first(), 0, {}};
            for (const QString &word : words.mid(1)) {
                if (word == QLatin1String("required"))
                    spec.flags |= Telepathy::Required;
                else if (word == QLatin1String("register"))
                    spec.flags |= Telepathy::Register;
                else if (word == QLatin1String("secret"))
                    spec.flags |= Telepathy::Secret;
                else if (word == QLatin1String("dbus-property"))
                    spec.flags |= Telepathy::DBusProperty;
            }
            info.protocols[protocol].append(spec);
        } else if (key.startsWith(QLatin1String("default-"))) {
            // When a default is given twice in a group, the later line wins.
            defaults.insert(key.mid(8), value);
        }
    }
    // The last group has no header after it to finish it.
    finishProtocol();
    return info;
}

// Converts text or a number to the integer type T, or gives an invalid QVariant when the value
// does not fit; it never clips or wraps. `ok` stays false for types that neither branch takes,
// such as a list.
template <typename T> QVariant integer(const QVariant &value)
{
    bool ok = false;
    qlonglong number = 0;
    qulonglong unsignedNumber = 0;
    const bool isUnsigned = std::numeric_limits<T>::min() == 0;
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed();
        if (isUnsigned)
            unsignedNumber = text.toULongLong(&ok, 10);
        else
            number = text.toLongLong(&ok, 10);
    } else if (value.canConvert<qlonglong>() && value.typeId() != QMetaType::Bool
               && value.typeId() != QMetaType::Double) {
        // Booleans and doubles do not get here although QVariant could convert them: true would
        // turn into 1 and a fraction would be lost silently.
        number = value.toLongLong(&ok);
        if (isUnsigned) {
            // A negative number has to be refused before the cast below, which would turn -1 into
            // the largest 64-bit value.
            ok = ok && number >= 0;
            unsignedNumber = qulonglong(number);
        }
    }
    if (!ok)
        return {};
    if (isUnsigned) {
        // For uchar the limit is 255: "255" is returned as a uchar, "256" gives an invalid
        // QVariant.
        if (unsignedNumber > qulonglong(std::numeric_limits<T>::max()))
            return {};
        return QVariant::fromValue(T(unsignedNumber));
    }
    if (number < qlonglong(std::numeric_limits<T>::min())
        || number > qlonglong(std::numeric_limits<T>::max()))
        return {};
    return QVariant::fromValue(T(number));
}
} // namespace

ManagerRegistry::ManagerRegistry(QObject *parent)
    : QObject(parent)
    , m_directories(dataDirectories())
    , m_bus(new BusManagers(this))
{
    // Writing the choices now would lose those that could not be read.
    m_defaultsWritable = readDefaults();
    // Connected before start(), so that changes and settling announced from then on reach this
    // object.
    connect(m_bus, &BusManagers::managersChanged, this, &ManagerRegistry::merge);
    connect(m_bus, &BusManagers::becameSettled, this, &ManagerRegistry::releaseWaiters);
    // The first scan has no stamps and so reads the files. It also hands the covered names to
    // m_bus, which therefore has them before it starts.
    rescan();
    m_bus->start();
}

ManagerRegistry::~ManagerRegistry() = default;

bool ManagerRegistry::settled() const
{
    return m_bus->settled();
}

void ManagerRegistry::whenSettled(QObject *context, const std::function<void()> &then)
{
    if (settled()) {
        then();
        return;
    }
    // Shared by the two copies of `once`, one in m_waiters and one in the timer. Whichever runs
    // first sets it, and the other then does nothing.
    auto done = std::make_shared<bool>(false);
    auto once = [done, then] {
        if (!std::exchange(*done, true))
            then();
    };
    // The QPointer becomes null when the context is destroyed, and releaseWaiters() then skips the
    // entry. The timer below is likewise bound to the context's lifetime.
    m_waiters.append({QPointer<QObject>(context), once});
    QTimer::singleShot(BusManagers::answerTimeoutMs, context, once);
}

void ManagerRegistry::releaseWaiters()
{
    // The list is emptied before the callbacks run: one that calls whenSettled() again adds to the
    // new list, not to the one being walked.
    const auto waiters = std::exchange(m_waiters, {});
    for (const auto &waiter : waiters)
        if (waiter.first)
            waiter.second();
}

// Starts afresh from the files each time, so managers gone from either source disappear. A bus
// manager is added only when neither its name nor its bus name is taken. If "rakia" from a file
// names a bus name ending in "sofiasip", a bus entry with that same bus name is left out even
// though it is listed under another name.
void ManagerRegistry::merge()
{
    m_managers = m_fileManagers;
    const QMap<QString, ManagerInfo> &found = m_bus->managers();
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        if (!m_managers.contains(it.key()) && !m_fileBusNames.contains(it->busName))
            m_managers.insert(it.key(), it.value());
}

// Checks the characters only, not whether the signature is well formed or known to convert().
// "a{sv}" passes, so such a parameter is listed, but convert() has no case for it and its default
// is dropped.
bool ManagerRegistry::validSignature(const QString &signature)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z(){}]+$"));
    return pattern.match(signature).hasMatch();
}

ManagerRegistry::FileStamp ManagerRegistry::stampOf(const QString &path)
{
    struct stat info = {};
    // A path that cannot be examined gets the default stamp with `exists` false. Two such stamps
    // are equal, so a directory that stays missing does not cause new scans, while its appearance
    // does.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {true,
            quint64(info.st_dev),
            quint64(info.st_ino),
            qint64(info.st_size),
            qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

bool ManagerRegistry::filesUnchanged() const
{
    // There are no stamps before the first scan. After a scan that saw a recent change, the files
    // are read again whatever their stamps say.
    if (m_stamps.isEmpty() || m_recentChange)
        return false;
    return std::all_of(m_stamps.cbegin(), m_stamps.cend(),
                       [](const auto &entry) { return stampOf(entry.first) == entry.second; });
}

void ManagerRegistry::rescan()
{
    if (filesUnchanged())
        return;
    m_fileManagers.clear();
    m_stamps.clear();
    // Each directory and file is stamped before it is read: a change while reading shows at the
    // next call.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000000;
    for (const QString &dir : m_directories) {
        const QString path = dir + QStringLiteral("/telepathy/managers");
        // Recorded even when the directory is missing, so that its creation is noticed later.
        m_stamps.append({path, stampOf(path)});
        if (!m_stamps.last().second.exists)
            continue;
        const QDir managers(path);
        const QStringList files = managers.entryList(QDir::Files, QDir::Name);
        for (const QString &fileName : files) {
            if (!fileName.endsWith(QLatin1String(".manager")))
                continue;
            // The suffix ".manager" has 8 characters: "idle.manager" gives "idle".
            const QString name = fileName.chopped(8);
            // The first readable file of a name wins; later directories only fill in.
            if (m_fileManagers.contains(name) || !validManagerName(name))
                continue;
            const QString filePath = managers.filePath(fileName);
            // Stamped whether or not it can be read: a later change of its mode alters the change
            // time and brings a new scan.
            m_stamps.append({filePath, stampOf(filePath)});
            const Halvoro::LinesRead file = Halvoro::readTextLines(filePath);
            // The name stays free, so a file of that name in a later directory can still supply
            // the manager.
            if (file.result != StateFiles::Read::Done)
                continue;
            m_fileManagers.insert(name, readManagerFile(name, filePath, file.lines));
        }
    }
    // File times come from a clock that may lag by a tick: a file written just now may be
    // written again with the same times, so its stamps are trusted only once they are older.
    m_recentChange = std::any_of(m_stamps.cbegin(), m_stamps.cend(), [now](const auto &entry) {
        const FileStamp &stamp = entry.second;
        // With the clock at 10 s the limit is 8 s: a file changed at 9 s is recent, one changed at
        // 8 s is not. A time in the future counts as recent too.
        return stamp.exists && std::max(stamp.modified, stamp.changed) > now - recentNs;
    });
    QSet<QString> names;
    m_fileBusNames.clear();
    for (const ManagerInfo &info : std::as_const(m_fileManagers)) {
        names.insert(info.name);
        m_fileBusNames.insert(info.busName);
    }
    // The bus names must be complete by now: they go to m_bus here, and merge() uses them to leave
    // out bus managers that a file describes already.
    m_bus->setCovered(names, m_fileBusNames);
    merge();
}

QStringList ManagerRegistry::managers() const
{
    return m_managers.keys();
}

QStringList ManagerRegistry::protocols() const
{
    QSet<QString> seen;
    for (const ManagerInfo &info : m_managers)
        for (auto it = info.protocols.cbegin(); it != info.protocols.cend(); ++it)
            seen.insert(it.key());
    QStringList list(seen.cbegin(), seen.cend());
    list.sort();
    return list;
}

// The order is that of the keys in m_managers, by name; defaultFor() relies on it when it takes
// the first match.
QStringList ManagerRegistry::managersFor(const QString &protocol) const
{
    QStringList list;
    for (const ManagerInfo &info : m_managers)
        if (info.protocols.contains(protocol))
            list << info.name;
    return list;
}

std::optional<ManagerInfo> ManagerRegistry::manager(const QString &name) const
{
    const auto found = m_managers.constFind(name);
    if (found == m_managers.constEnd())
        return std::nullopt;
    return found.value();
}

// Returns true when m_defaults reflects the file, either because its stamp is the one last loaded
// or because it was loaded now. On failure the choices loaded earlier stay in use.
bool ManagerRegistry::readDefaults() const
{
    const QString path = StateFiles::dataPath(defaultsFile);
    // Stamped before it is read: a file replaced meanwhile is read again the next time.
    const StateFiles::Stamp now = StateFiles::stampOf(path);
    if (now == m_defaultsStamp)
        return true;
    // The stamp of the failed attempt is remembered, so the same unreadable file is not tried
    // again until something about it changes.
    if (now == m_defaultsUnreadable)
        return false; // said already
    StateFiles::Read::Result found = StateFiles::Read::Absent;
    const QList<QStringList> lines = StateFiles::readFields(path, &found);
    if (found == StateFiles::Read::Unreadable) {
        m_defaultsUnreadable = now;
        return false;
    }
    // An absent file also gets here, since only an unreadable one is a failure. Choices no longer
    // in the file are dropped.
    m_defaults.clear();
    for (const QStringList &fields : lines)
        if (fields.size() == 2)
            m_defaults.insert(fields.at(0), fields.at(1));
    m_defaultsStamp = now;
    return true;
}

QString ManagerRegistry::defaultFor(const QString &protocol) const
{
    // The result is not needed: if the file cannot be read now, the choices last known still
    // apply.
    readDefaults();
    const QStringList serving = managersFor(protocol);
    const QString chosen = m_defaults.value(protocol);
    // A chosen manager that does not serve the protocol at present is passed over but not
    // forgotten; it is used again once it is back.
    if (serving.contains(chosen))
        return chosen;
    // A manager that ships a .manager file is one made for its protocols; one found only on the
    // bus (telepathy-haze, which serves a dozen protocols through libpurple) is the fallback.
    const auto filed = std::find_if(serving.cbegin(), serving.cend(), [this](const QString &name) {
        return m_fileManagers.contains(name);
    });
    // For an empty list value(0) gives an empty string instead of reading out of bounds.
    return filed != serving.cend() ? *filed : serving.value(0);
}

bool ManagerRegistry::setDefault(const QString &protocol, const QString &manager)
{
    if (!managersFor(protocol).contains(manager))
        return false;
    // m_defaultsWritable is set once, in the constructor, so saving stays off for the life of this
    // object even if the file becomes readable later.
    if (!m_defaultsWritable) {
        Halvoro::warning() << "Cannot save the default connection managers:"
                           << StateFiles::dataPath(defaultsFile) << "could not be read at start.";
        return false;
    }
    // Chosen under the file's lock, on the file as it is then: a choice that another daemon of
    // the user made meanwhile stays.
    const QString path = StateFiles::dataPath(defaultsFile);
    // Held until the function returns, so that reading, changing and writing the file count as one
    // step among those who take this lock.
    const StateFiles::Lock lock(path);
    if (!lock.isHeld() || !readDefaults()) {
        Halvoro::warning() << "Cannot save the default connection managers:"
                           << (lock.isHeld() ? path + QStringLiteral(" cannot be read again")
                                             : lock.error());
        return false;
    }
    // Changed in a copy, so that a failed write leaves the choices in memory as they were.
    QMap<QString, QString> defaults = m_defaults;
    defaults.insert(protocol, manager);
    QByteArray content = "# protocol manager: the default connection manager of each protocol\n";
    // One line per protocol with two fields separated by a space, the form that readDefaults()
    // takes back. The map's order keeps the lines sorted by protocol.
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        content += it.key().toUtf8() + ' ' + it.value().toUtf8() + '\n';
    QString error;
    if (!StateFiles::writeUserOnly(path, content, &error)) {
        Halvoro::warning() << "Cannot save the default connection managers:" << error;
        return false;
    }
    m_defaults = defaults;
    // Taken while the lock is still held, so that the next readDefaults() recognises this write
    // and does not load the file again.
    m_defaultsStamp = StateFiles::stampOf(path);
    return true;
}

QVariant ManagerRegistry::convert(const QVariant &value, const QString &signature)
{
    if (signature.size() == 1) {
        switch (signature.at(0).toLatin1()) {
        case 's':
            // Numbers and booleans are accepted and written out as text; lists and maps are not.
            if (value.typeId() == QMetaType::QString || value.canConvert<qlonglong>())
                return value.toString();
            return {};
        case 'b': {
            if (value.typeId() == QMetaType::Bool)
                return value;
            // Going through text lets the numbers 1 and 0 pass as well as the words. Other input,
            // such as "yes" or 2, is refused and not taken as true or false.
            const QString text = value.toString().trimmed().toLower();
            if (text == QLatin1String("true") || text == QLatin1String("1"))
                return true;
            if (text == QLatin1String("false") || text == QLatin1String("0"))
                return false;
            return {};
        }
        case 'y':
            return integer<uchar>(value);
        case 'n':
            return integer<short>(value);
        case 'q':
            return integer<ushort>(value);
        case 'i':
            return integer<int>(value);
        case 'u':
            return integer<uint>(value);
        case 'x':
            return integer<qlonglong>(value);
        case 't':
            return integer<qulonglong>(value);
        case 'd': {
            bool ok = false;
            const double number = value.toString().trimmed().toDouble(&ok);
            return ok ? QVariant(number) : QVariant();
        }
        default:
            return {};
        }
    }
    if (signature == QLatin1String("as")) {
        if (value.typeId() == QMetaType::QStringList)
            return value;
        // Empty items are dropped: "a;;b;" gives "a" and "b". An empty string gives an empty list,
        // which is still a valid value.
        if (value.typeId() == QMetaType::QString)
            return value.toString().split(QLatin1Char(';'), Qt::SkipEmptyParts);
    }
    return {};
}

std::optional<QVariantMap> ManagerRegistry::parameters(const QList<ParameterSpec> &specs,
                                                       const QVariantMap &settings,
                                                       const QStringList &ownKeys, QString *error)
{
    QVariantMap result;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        // Checked before the lookup, since these keys need not be parameters of the protocol and
        // would otherwise be reported as unknown.
        if (ownKeys.contains(it.key()))
            continue;
        const auto spec = std::find_if(specs.cbegin(), specs.cend(),
                                       [&](const ParameterSpec &s) { return s.name == it.key(); });
        // `error` is written without a check and must not be null. The first problem ends the
        // call, so it names one key at most and no partial map is returned.
        if (spec == specs.cend()) {
            *error = QStringLiteral("\"%1\" is not a parameter of the protocol").arg(it.key());
            return std::nullopt;
        }
        const QVariant converted = convert(it.value(), spec->signature);
        if (!converted.isValid()) {
            // The value itself is not shown: it may be a password.
            *error = QStringLiteral("the value of \"%1\" cannot be converted to type %2")
                         .arg(it.key(), spec->signature);
            return std::nullopt;
        }
        result.insert(it.key(), converted);
    }
    // Runs after the conversion because it looks at the result. Defaults are not filled in: a
    // required parameter has to be given even when its spec carries a default value.
    for (const ParameterSpec &spec : specs) {
        if ((spec.flags & Telepathy::Required) && !result.contains(spec.name)) {
            *error = QStringLiteral("the required parameter \"%1\" is missing").arg(spec.name);
            return std::nullopt;
        }
    }
    return result;
}
