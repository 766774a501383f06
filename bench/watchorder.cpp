// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether a file watch (inotify, read through a socket notifier) is read before a call posted
// from another thread after the change it reports: the order a logger that relied on a watch to
// notice its file removed would need before writing a line.
//   bench_watchorder [--rounds N] [--busy] [--turn]
// Each round a second thread removes a watched file, then posts a call to the main thread, as
// Qt's bus thread posts an incoming signal. --busy keeps the main thread busy while that happens;
// --turn makes the call wait one more turn of the event loop before it looks. Writes how often
// the watch had not been read yet on standard output; QT_NO_GLIB=1 tries Qt's plain Unix loop,
// and `strace -f -c` counts what each way costs. Status 0, or 1 when the watch cannot be set up.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Checks whether a file watch is read before a call posted after its change."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions(
        {{QStringLiteral("rounds"), QStringLiteral("Rounds (200)."), QStringLiteral("n"),
          QStringLiteral("200")},
         {QStringLiteral("busy"), QStringLiteral("Keep the main thread busy during the change.")},
         {QStringLiteral("turn"), QStringLiteral("Look one turn of the event loop later.")}});
    parser.process(app);
    bool ok = false;
    const int rounds = parser.value(QStringLiteral("rounds")).toInt(&ok);
    if (!ok || rounds <= 0) {
        std::fprintf(stderr, "bench_watchorder: --rounds wants a positive number\n");
        return 64;
    }
    const bool busy = parser.isSet(QStringLiteral("busy"));
    const bool turn = parser.isSet(QStringLiteral("turn"));

    QTemporaryDir folder;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (!folder.isValid() || watch < 0) {
        std::perror("bench_watchorder");
        return 1;
    }
    const QByteArray file = QFile::encodeName(folder.filePath(QStringLiteral("watched")));
    bool changeSeen = false;
    QSocketNotifier notifier(watch, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
        changeSeen = true;
    });

    QThread worker;
    worker.start();
    QObject changer; // lives in the worker
    changer.moveToThread(&worker);
    QObject receiver;
    int done = 0;
    int missed = 0;
    std::function<void()> round;
    const auto look = [&] {
        if (!changeSeen)
            ++missed;
        if (++done == rounds) {
            app.quit();
            return;
        }
        QTimer::singleShot(1, &receiver, round);
    };
    round = [&] {
        ::close(::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        if (::inotify_add_watch(watch, file.constData(), IN_DELETE_SELF | IN_ATTRIB | IN_MOVE_SELF)
            < 0) {
            std::perror("bench_watchorder: inotify_add_watch");
            app.exit(1);
            return;
        }
        changeSeen = false;
        QMetaObject::invokeMethod(&changer, [&] {
            ::unlink(file.constData());
            QMetaObject::invokeMethod(&receiver, [&] {
                if (turn)
                    QTimer::singleShot(0, &receiver, look);
                else
                    look();
            });
        });
        if (busy) {
            QDeadlineTimer deadline(3);
            while (!deadline.hasExpired()) {
            }
        }
    };
    QTimer::singleShot(0, &receiver, round);
    const int status = app.exec();
    worker.quit();
    worker.wait();
    if (status == 0)
        std::printf("watch not read yet when the posted call looked: %d of %d rounds\n", missed,
                    rounds);
    return status;
}
