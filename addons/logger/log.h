// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger's store of finished channels: the log file in the user's home directory and the list
// served on the bus at /Log through LogAdaptor.
#pragma once

#include "halvorotypes.h"
#include "logeditnames.h"

#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class LogPrivate;
struct LogFilter;

// What a count or a removal of entries answers.
struct LogChange
{
    bool ok = true;
    quint64 matched = 0; // entries the filter selected (and, for a removal, removed)
    QString error;       // why nothing was removed
};

// The log file's name, worked out from HOME anew for every operation on the file.
QString logFilePath();

// The bus context is public: the batch reader beside the store answers through it too.
class Log : public QObject, public QDBusContext
{
    Q_OBJECT
public:
    // Loads the log file, then attaches the bus adaptor.
    explicit Log(QObject *parent);
    ~Log() override;

    // Takes ownership of a finished entry: appends it to the file, keeps it and announces it.
    void addEntry(Halvoro::LogEntry *entry);

    // The entries as the store keeps them, for the batch reader beside it: no bus context is
    // consulted and no client is counted.
    uint size() const;
    Halvoro::LogEntry entryAt(uint pos) const; // pos < size()
    // About how many bytes an entry takes in a reply, for the limits on unread replies.
    static qint64 busBytes(const Halvoro::LogEntry &entry);
    // About what a reply takes besides its value.
    static constexpr qint64 replyBytes = 64;

    // Counts the entries the filter selects, off this thread; `done` is called on this thread.
    void count(const LogFilter &filter, std::function<void(const LogChange &)> done);
    // Removes the entries the filter selects: the file is written anew beside the old one from
    // the entries kept (on a thread of its own) and, with the entries stored meanwhile behind
    // them, put in its place. `done` is called on this thread once the new file is in place, or
    // with the reason nothing changed. Counts and removals are done one at a time, in order.
    void remove(const LogFilter &filter, std::function<void(const LogChange &)> done);
    // Told of every removal that changed positions, with the positions removed as they were,
    // before the removal's `done`.
    void setPositionsChanged(std::function<void(const QList<Halvoro::PositionRange> &)> handler);
    // Channels with one of these participants, or over one of these protocols, are not stored.
    void setNeverLog(const QStringList &contacts, const QStringList &protocols);

Q_SIGNALS:
    void logCleared();
    void newEntry(uint position);

public Q_SLOTS:
    void clearLog();
    uint numberOfEntries();
    // Answers a position out of range with an invalid_value bus error.
    Halvoro::LogEntry getEntry(uint pos);

private:
    LogPrivate *d;
};
