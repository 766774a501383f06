#include "accountstore.h"

#include "statefiles.h"
#include "toolframe.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The file is JSON: {"nextHandle": n, "accounts": [{"handle": h, "settings": {key: {"type": t,
// "value": v}}}]}. The type ("i" or "s", or the D-Bus signature of another simple type) keeps a
// setting's variant type across a restart, so that queryAccount answers what addAccount was given.
namespace {
QJsonObject encoded(const QVariant &value)
{
    QJsonObject object;
    switch (value.typeId()) {
    case QMetaType::Int:
        object.insert(QStringLiteral("type"), QStringLiteral("i"));
        object.insert(QStringLiteral("value"), value.toInt());
        break;
    case QMetaType::UInt:
        object.insert(QStringLiteral("type"), QStringLiteral("u"));
        object.insert(QStringLiteral("value"), qint64(value.toUInt()));
        break;
    case QMetaType::Bool:
        object.insert(QStringLiteral("type"), QStringLiteral("b"));
        object.insert(QStringLiteral("value"), value.toBool());
        break;
    case QMetaType::QStringList:
        object.insert(QStringLiteral("type"), QStringLiteral("as"));
        object.insert(QStringLiteral("value"), QJsonArray::fromStringList(value.toStringList()));
        break;
    default:
        object.insert(QStringLiteral("type"), QStringLiteral("s"));
        object.insert(QStringLiteral("value"), value.toString());
        break;
    }
    return object;
}

QVariant decoded(const QJsonObject &object)
{
    const QString type = object.value(QStringLiteral("type")).toString();
    const QJsonValue value = object.value(QStringLiteral("value"));
    if (type == QLatin1String("i"))
        return value.toInt();
    if (type == QLatin1String("u"))
        return uint(value.toInteger());
    if (type == QLatin1String("b"))
        return value.toBool();
    if (type == QLatin1String("as")) {
        QStringList list;
        for (const QJsonValue &item : value.toArray())
            list << item.toString();
        return list;
    }
    return value.toString();
}
} // namespace

AccountStore::AccountStore()
{
    QFile file(path());
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        Halvoro::warning() << "Cannot read the accounts file" << path() << ":"
                           << file.errorString();
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        // Kept aside, so that the next change of the accounts does not write over what may still
        // be mended by hand.
        const QString aside = path() + QStringLiteral(".damaged");
        file.close();
        QFile::remove(aside);
        const bool kept = QFile::rename(path(), aside);
        Halvoro::warning() << "The accounts file" << path()
                           << "is damaged and was not read:" << parseError.errorString()
                           << (kept ? "It is kept as" : "Copy it away before the next change:")
                           << (kept ? aside : path());
        return;
    }
    const QJsonObject root = document.object();
    for (const QJsonValue &entry : root.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject account = entry.toObject();
        const uint handle = uint(account.value(QStringLiteral("handle")).toInteger());
        if (handle == 0)
            continue;
        QVariantMap settings;
        const QJsonObject stored = account.value(QStringLiteral("settings")).toObject();
        for (auto it = stored.constBegin(); it != stored.constEnd(); ++it)
            settings.insert(it.key(), decoded(it.value().toObject()));
        m_accounts.insert(handle, settings);
        m_nextHandle = qMax(m_nextHandle, handle + 1);
    }
    m_nextHandle = qMax(m_nextHandle, uint(root.value(QStringLiteral("nextHandle")).toInteger()));
}

QString AccountStore::path()
{
    return StateFiles::dataPath(QStringLiteral("accounts"));
}

uint AccountStore::add(const QVariantMap &settings)
{
    if (m_nextHandle == 0)
        return 0; // every handle has been given out once
    QMap<uint, QVariantMap> accounts = m_accounts;
    const uint handle = m_nextHandle;
    accounts.insert(handle, settings);
    if (!save(accounts, handle + 1))
        return 0;
    m_accounts = accounts;
    m_nextHandle = handle + 1;
    return handle;
}

bool AccountStore::remove(uint handle)
{
    QMap<uint, QVariantMap> accounts = m_accounts;
    accounts.remove(handle);
    if (!save(accounts, m_nextHandle))
        return false;
    m_accounts = accounts;
    return true;
}

bool AccountStore::save(const QMap<uint, QVariantMap> &accounts, uint nextHandle)
{
    QJsonArray list;
    for (auto it = accounts.cbegin(); it != accounts.cend(); ++it) {
        QJsonObject settings;
        for (auto setting = it.value().cbegin(); setting != it.value().cend(); ++setting)
            settings.insert(setting.key(), encoded(setting.value()));
        list.append(QJsonObject{{QStringLiteral("handle"), qint64(it.key())},
                                {QStringLiteral("settings"), settings}});
    }
    const QJsonObject root{{QStringLiteral("nextHandle"), qint64(nextHandle)},
                           {QStringLiteral("accounts"), list}};
    QString error;
    if (!StateFiles::writeUserOnly(path(), QJsonDocument(root).toJson(), &error)) {
        Halvoro::warning() << "Cannot write the accounts file" << path() << ":" << error;
        return false;
    }
    return true;
}
