// SPDX-License-Identifier: LGPL-2.1-or-later
// The log's batches (LogReader.getEntries) asked for and read on a bus connection of channellog's
// own, below Qt's marshalling: the replies come as the bus carried them, for WireBatch.
//
// The connection is libdbus's own and is used from this thread alone: Qt drives its connection
// from a thread of its own, which nothing here touches. Waiting runs the event loop, as the
// other waits of the tools do, so that signals and the bus going away are seen meanwhile.
#pragma once

#include <QByteArrayView>
#include <QDBusError>
#include <QEventLoop>
#include <QHash>
#include <QSocketNotifier>

#include <memory>

struct DBusConnection;
struct DBusPendingCall;
struct DBusTimeout;

class BatchReader
{
public:
    struct Free
    {
        void operator()(DBusPendingCall *call) const;
        void operator()(char *bytes) const;
    };
    using Pending = std::unique_ptr<DBusPendingCall, Free>;

    // A reply: the whole message's bytes, or the error.
    class Reply
    {
    public:
        bool isValid() const { return !m_error.isValid(); }
        const QDBusError &error() const { return m_error; }
        QByteArrayView message() const { return {m_bytes.get(), m_size}; }

    private:
        friend class BatchReader;
        std::unique_ptr<char, Free> m_bytes;
        qsizetype m_size = 0;
        QDBusError m_error;
    };

    BatchReader();
    ~BatchReader();
    BatchReader(const BatchReader &) = delete;
    BatchReader &operator=(const BatchReader &) = delete;

    // Asks for `count` entries from `first` on; connects to the session bus at the first call. A
    // call that could not be sent is answered by wait() with the reason.
    Pending ask(uint first, uint count);
    // Waits for the answer to `call`, at most as long as a bus call is given (25 s).
    Reply wait(Pending call);
    // Reads what the bus has sent meanwhile, without waiting: called while a batch is written,
    // it keeps the bus daemon sending the next one, which it stops when the socket is full.
    void readWaiting();

private:
    bool connect();
    // Reads and writes what the connection's socket holds, and hands replies to their calls.
    void pump(DBusPendingCall *call);
    void onReadable();
    // Ends a call whose time ran out as libdbus ends one: with its own NoReply error.
    void expire(DBusPendingCall *call);

    DBusConnection *m_connection = nullptr;
    // libdbus's time-out of each call in flight. libdbus would end a call itself only if the
    // reader ran its timers; the reader starts a call's timer when it begins to wait for it.
    QHash<DBusPendingCall *, DBusTimeout *> m_timeouts;
    DBusTimeout *m_added = nullptr; // by the call being sent
    // The socket is read whenever the bus sends, also between batches, so that what the bus
    // daemon holds for this connection (the logger's Peer.Ping among it) is taken up at once.
    std::unique_ptr<QSocketNotifier> m_readable;
    QEventLoop *m_loop = nullptr;         // of the wait in hand
    DBusPendingCall *m_awaited = nullptr; // by that wait
    QDBusError m_error; // why the connection could not be made, or a call not sent
};
