// SPDX-License-Identifier: LGPL-2.1-or-later
// The output forms of channellog: the entries as a table, as JSON Lines or as CSV, or the totals
// of --stats in any of the three. Writers append to a buffer that the caller writes out after
// every batch, so that a streaming form never holds more than one batch of output.
#pragma once

#include "options.h"

#include <QByteArray>

#include <memory>

class EntryWriter
{
public:
    virtual ~EntryWriter() = default;
    // Written before the first entry (a header row, for example).
    virtual void begin() {}
    virtual void entry(uint position, const Halvoro::LogEntry &entry) = 0;
    // Written after the last entry (the totals of --stats).
    virtual void end() {}
};

// `lastPosition` is the highest position the log had when reading began; the table sizes its
// position column by it.
std::unique_ptr<EntryWriter> makeWriter(const Options &options, QByteArray *out, uint lastPosition);

// How long the channel was open, in seconds: end - start, 0 when it has no end or ends before its
// start.
uint duration(const Halvoro::LogEntry &entry);
