// The connection managers installed for the user, as their Telepathy .manager files describe them,
// and the default connection manager of each protocol.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

struct ParameterSpec
{
    QString name;
    QString signature; // D-Bus signature of the value the manager takes
    uint flags = 0;    // Telepathy::ParameterFlag
    QVariant defaultValue;
};

struct ManagerInfo
{
    QString name;       // cmname, e.g. "idle": what the tools list and accounts store
    QString busName;    // where the manager is reached, e.g. "...ConnectionManager.idle"
    QString objectPath; // its ConnectionManager object
    QMap<QString, QList<ParameterSpec>> protocols; // protocol -> parameters, in file order
};

class ManagerRegistry
{
public:
    ManagerRegistry();

    // Reads the .manager files again: managers installed since the last call are seen at once.
    void rescan();

    QStringList managers() const;  // sorted by name
    QStringList protocols() const; // sorted by name, each once
    QStringList managersFor(const QString &protocol) const;
    std::optional<ManagerInfo> manager(const QString &name) const;

    // The manager set for the protocol, or the first that serves it; empty when none does.
    QString defaultFor(const QString &protocol) const;
    // False, leaving the defaults alone, when the manager does not serve the protocol or the
    // choice cannot be saved.
    bool setDefault(const QString &protocol, const QString &manager);

    // The manager's parameters of the protocol, converted to the types the manager declares.
    // Nothing, with the reason in `error`, when a required one is missing, a value cannot be
    // converted or a key is not a parameter of the protocol. Keys in `ownKeys` are left out.
    static std::optional<QVariantMap> parameters(const QList<ParameterSpec> &specs,
                                                 const QVariantMap &settings,
                                                 const QStringList &ownKeys, QString *error);
    // The value converted to a D-Bus signature; an invalid QVariant when it cannot be.
    static QVariant convert(const QVariant &value, const QString &signature);

private:
    QMap<QString, ManagerInfo> m_managers;
    QMap<QString, QString> m_defaults; // protocol -> manager, as chosen by the user
};
