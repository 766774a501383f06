// SPDX-License-Identifier: LGPL-2.1-or-later
// The connection managers installed for the user, as their Telepathy .manager files describe them
// or, for those without a file, as they describe themselves on the bus; and the default connection
// manager of each protocol.
#pragma once

#include "statefiles.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

class BusManagers;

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

class ManagerRegistry : public QObject
{
    Q_OBJECT
public:
    explicit ManagerRegistry(QObject *parent = nullptr);
    ~ManagerRegistry() override;

    // Reads the .manager files again when one of them or their directories has changed since the
    // last call (a few stat calls otherwise): managers installed meanwhile are seen at once.
    void rescan();

    // No manager on the bus is being asked for its protocols.
    bool settled() const;
    // Runs `then` at once when settled, else once settled or once the managers being asked have
    // had their time to answer, whichever comes first; not at all when `context` is gone by then.
    void whenSettled(QObject *context, const std::function<void()> &then);

    QStringList managers() const;  // sorted by name
    QStringList protocols() const; // sorted by name, each once
    QStringList managersFor(const QString &protocol) const;
    std::optional<ManagerInfo> manager(const QString &name) const;

    // The manager set for the protocol; else the first by name of those with a .manager file that
    // serve it, else the first by name of those found only on the bus; empty when none does.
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
    // A parameter signature a .manager file or a manager on the bus may give: anything else leaves
    // the parameter out.
    static bool validSignature(const QString &signature);

private:
    // What identifies a version of a file or directory: written, replaced or its mode changed,
    // one of these changes.
    struct FileStamp
    {
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modified = 0; // ns since the epoch
        qint64 changed = 0;  // ns since the epoch
        bool operator==(const FileStamp &other) const
        {
            return exists == other.exists && device == other.device && inode == other.inode
                   && size == other.size && modified == other.modified && changed == other.changed;
        }
    };
    static constexpr qint64 recentNs = 2000000000; // FAT keeps times in steps of 2 s
    static FileStamp stampOf(const QString &path);
    bool filesUnchanged() const;

    void merge();
    void releaseWaiters();

    QStringList m_directories;
    QList<QPair<QString, FileStamp>> m_stamps; // every directory and file the last scan read
    bool m_recentChange = false;               // a stamp too recent to be trusted
    QMap<QString, ManagerInfo> m_fileManagers; // as the files describe them
    QSet<QString> m_fileBusNames;              // the bus names those files name
    BusManagers *m_bus;
    QMap<QString, ManagerInfo> m_managers; // the files' and, where no file is, the bus's
    QList<QPair<QPointer<QObject>, std::function<void()>>> m_waiters;
    // The defaults file, read again whenever it was replaced (another daemon of the user chose
    // meanwhile); false when it cannot be read now.
    bool readDefaults() const;

    // protocol -> manager, as chosen by the user: the defaults file as last read or written.
    mutable QMap<QString, QString> m_defaults;
    mutable StateFiles::Stamp m_defaultsStamp;
    mutable StateFiles::Stamp m_defaultsUnreadable; // as it was when it could not be read again
    bool m_defaultsWritable = true; // false: the defaults file could not be read at start
};
