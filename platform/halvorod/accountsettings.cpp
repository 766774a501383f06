// SPDX-License-Identifier: LGPL-2.1-or-later
#include "accountsettings.h"

#include "accountservice.h"
#include "telepathy.h"

namespace AccountSettings {

// Reads an account's settings against the registry's connection managers: which manager serves the
// account, which parameters it takes and which of them are secret. The lookups change nothing and
// report a missing manager or protocol by returning nothing. For a listing, the specs of an
// account give its secret keys, and those keys go to the masking, which alters the map it is
// given.
std::optional<QVariantMap> parameters(const ManagerRegistry &registry, const QVariantMap &settings,
                                      QString *manager, QString *error)
{
    const QString protocol = settings.value(AccountService::protocolKey).toString();
    if (protocol.isEmpty()) {
        *error = QStringLiteral("no \"protocol\" is given");
        return std::nullopt;
    }
    *manager = settings.value(AccountService::managerKey).toString();
    if (manager->isEmpty())
        *manager = registry.defaultFor(protocol);
    if (manager->isEmpty()) {
        *error = QStringLiteral("no connection manager serves protocol \"%1\"").arg(protocol);
        return std::nullopt;
    }
    const auto info = registry.manager(*manager);
    if (!info || !info->protocols.contains(protocol)) {
        *error = QStringLiteral("connection manager \"%1\" does not serve protocol \"%2\"")
                     .arg(*manager, protocol);
        return std::nullopt;
    }
    return ManagerRegistry::parameters(info->protocols.value(protocol), settings,
                                       {AccountService::protocolKey, AccountService::managerKey},
                                       error);
}

// Picks the manager as parameters() does, but gives no reason when it finds none.
std::optional<QList<ParameterSpec>> specs(const ManagerRegistry &registry,
                                          const QVariantMap &settings)
{
    const QString protocol = settings.value(AccountService::protocolKey).toString();
    QString manager = settings.value(AccountService::managerKey).toString();
    if (manager.isEmpty())
        manager = registry.defaultFor(protocol);
    const auto info = registry.manager(manager);
    if (!info || !info->protocols.contains(protocol))
        return std::nullopt;
    return info->protocols.value(protocol);
}

QStringList secretKeys(const QList<ParameterSpec> &specs, const QVariantMap &settings)
{
    QStringList keys;
    // A secret parameter that the settings do not contain is left out, so the result names only
    // secrets that are set.
    for (const ParameterSpec &spec : specs)
        if ((spec.flags & Telepathy::Secret) && settings.contains(spec.name))
            keys << spec.name;
    keys.sort();
    return keys;
}

void mask(QVariantMap &settings, const QStringList &secrets)
{
    static const QString maskedSecret = QStringLiteral("********");
    // "password" is masked even when `secrets` is empty, as it may be when no specs are known for
    // the account.
    for (const QString &key : secrets + QStringList{QStringLiteral("password")}) {
        const auto found = settings.find(key);
        // Only keys already present are changed; the mask has a fixed length, so it does not show
        // how long the secret is.
        if (found != settings.end())
            found.value() = maskedSecret;
    }
}

} // namespace AccountSettings
