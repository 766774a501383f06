#include "statefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace StateFiles {

namespace {
QString under(QStandardPaths::StandardLocation location, const QString &name)
{
    return QStandardPaths::writableLocation(location) + QStringLiteral("/halvoro/") + name;
}
} // namespace

QString dataPath(const QString &name)
{
    return under(QStandardPaths::GenericDataLocation, name);
}

QString configPath(const QString &name)
{
    return under(QStandardPaths::GenericConfigLocation, name);
}

bool writeUserOnly(const QString &path, const QByteArray &content, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir(folder).exists()) {
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("cannot create ") + folder;
            return false;
        }
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner);
    }
    QSaveFile file(path);
    // The permissions are set on the new file before anything is written to it, so its content is
    // never readable by others, not even for a moment.
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(content) != content.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

QList<QStringList> readFields(const QString &path, bool *exists)
{
    QFile file(path);
    if (exists)
        *exists = file.exists();
    QList<QStringList> lines;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        lines.append(line.split(space));
    }
    return lines;
}

} // namespace StateFiles
