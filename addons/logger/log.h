// SPDX-License-Identifier: LGPL-2.1-or-later
// The logger's store of finished channels: the log file in the user's home directory and the list
// served on the bus at /Log through LogAdaptor.
#pragma once

#include "halvorotypes.h"

#include <QDBusContext>
#include <QObject>
#include <QString>

class LogPrivate;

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
