// SPDX-License-Identifier: LGPL-2.1-or-later
// An account's settings as the tools give them (the protocol, the manager and the manager's
// parameters in one map), read against the connection managers the registry knows; shared by
// both account stores.
#pragma once

#include "managerregistry.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace AccountSettings {

// The manager's parameters of the settings' protocol, converted to the types the manager
// declares; `manager` gets the manager named, or the protocol's default. Nothing, with the reason
// in `error`, when the settings name no protocol, no manager serves it, or a parameter is refused.
std::optional<QVariantMap> parameters(const ManagerRegistry &registry, const QVariantMap &settings,
                                      QString *manager, QString *error);
// The parameters of the account's protocol in its manager's description; nothing when the
// manager is not known or does not serve the protocol.
std::optional<QList<ParameterSpec>> specs(const ManagerRegistry &registry,
                                          const QVariantMap &settings);
// The keys of the settings that the manager declares secret, sorted.
QStringList secretKeys(const QList<ParameterSpec> &specs, const QVariantMap &settings);
// Replaces the value of each of `secrets`, and of "password", by a mask: a listing shows that a
// secret is set, never what it is.
void mask(QVariantMap &settings, const QStringList &secrets);

} // namespace AccountSettings
