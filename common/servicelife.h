// SPDX-License-Identifier: LGPL-2.1-or-later
// What the services share about their lifetime on the bus: claiming their name, and the requests
// to stop (SIGTERM, SIGINT, the session bus going away) delivered to the event loop.
#pragma once

#include <QObject>
#include <QString>

class QDBusConnection;

namespace Halvoro {

// Turns stop requests into one Qt signal on the thread of the event loop. A watched Unix signal's
// handler, installed with sigaction and SA_RESTART, only writes one byte into a socket pair whose
// other end a QSocketNotifier reads, so the stop itself never runs in signal context. A process
// has at most one object that watches signals.
class StopRequests : public QObject
{
    Q_OBJECT
public:
    explicit StopRequests(QObject *parent = nullptr);
    ~StopRequests() override;

    // Makes `signal` a stop request; false when the socket pair or the handler cannot be set up
    // (the signal then keeps its default action).
    bool watchSignal(int signal);
    // Makes the closing of `bus` a stop request, for instance when the bus daemon goes away; it
    // is said on the warning channel. False when the connection was never open.
    bool watchBus(const QDBusConnection &bus);

Q_SIGNALS:
    // The first request only: a service stops once.
    void stopRequested();

private Q_SLOTS:
    void busDisconnected();

private:
    void request();

    class Private;
    Private *d;
};

// Claims `service` on `bus`, not queueing for it. When another program owns it or the bus refuses,
// writes why on the warning channel and returns false.
bool claimService(QDBusConnection &bus, const QString &service);

// Makes large blocks of memory go back to the system as soon as they are freed, whichever thread
// frees them, so that a service's size follows what it holds and not the largest call anyone on
// the bus has sent it (a refused one too). For the start of main, before any thread.
void returnLargeBlocks();

} // namespace Halvoro
