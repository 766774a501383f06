// SPDX-License-Identifier: LGPL-2.1-or-later
// Connection managers found on the bus rather than in .manager files: every activatable or running
// org.freedesktop.Telepathy.ConnectionManager.<name>, asked for its protocols and their parameters.
// Asking starts a manager, so each is asked once; again only when the names on the bus change (a
// new name, or a new process owning one, which may be another version). Every question is
// asynchronous and bounded: a manager that does not answer in time is passed over with a warning.
#pragma once

#include "managerregistry.h"

#include <QDBusMessage>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class QDBusServiceWatcher;

class BusManagers : public QObject
{
    Q_OBJECT
public:
    // How long a manager may take to answer; also how long a caller waits for the answers.
    static constexpr int answerTimeoutMs = 5000;

    explicit BusManagers(QObject *parent = nullptr);

    // Lists the names on the bus and watches them from now on.
    void start();
    // The managers that .manager files describe, by their names and by the bus names the files
    // name: those files win, so these are not asked.
    void setCovered(const QSet<QString> &names, const QSet<QString> &busNames);
    // Every manager that answered with its protocols, by name.
    const QMap<QString, ManagerInfo> &managers() const { return m_answers; }
    // Nothing is being listed or asked.
    bool settled() const { return m_listing == 0 && m_asking.isEmpty(); }

Q_SIGNALS:
    void managersChanged();
    void becameSettled();

private Q_SLOTS:
    void list();
    void onOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);

private:
    struct Question; // one manager being asked, through the steps its answers call for
    bool covered(const QString &name) const;
    void reconcile();
    void ask(const QString &name);
    void askParameters(const std::shared_ptr<Question> &question);
    void finish(const std::shared_ptr<Question> &question, const QString &problem);
    void forget(const QString &name);
    void checkSettled();

    QDBusServiceWatcher *m_watcher = nullptr;
    QSet<QString> m_activatable; // manager names, as the bus lists them
    QSet<QString> m_running;
    QSet<QString> m_coveredNames;
    QSet<QString> m_coveredBusNames;
    QMap<QString, ManagerInfo> m_answers;
    QMap<QString, QString> m_askedOwner; // name -> unique name that answered, or was asked
    QMap<QString, std::shared_ptr<Question>> m_asking;
    int m_listing = 0;     // listings not yet answered
    bool m_listed = false; // the bus has been listed once
};
