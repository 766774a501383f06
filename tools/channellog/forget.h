// SPDX-License-Identifier: LGPL-2.1-or-later
// channellog --forget: the matching entries removed by the logger, with one call on its editing
// interface, after the user said yes to how many they are.
#pragma once

#include "options.h"

#include "logeditnames.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <optional>

// The removals that other clients make while the user is asked, to number the entries asked about
// as the log numbers them after.
class PositionsFollowed : public QObject
{
    Q_OBJECT
public:
    explicit PositionsFollowed(const QDBusConnection &bus);
    quint64 renumbered(quint64 position);

private Q_SLOTS:
    void onPositionsChanged(const QDBusMessage &signal);

private:
    QDBusConnection m_bus;
    QList<QList<Halvoro::PositionRange>> m_removals;
};

// The options' filter as the editing interface takes it.
QVariantMap filterMap(const Options &options);

// Without --yes the question needs a terminal: the usage status and its message when standard
// input is none.
std::optional<int> refuseUnasked(const Options &options);

// Asks (without --yes), removes and says how many were removed; the exit status.
int forgetEntries(const Options &options, const QDBusConnection &bus);
