// SPDX-License-Identifier: LGPL-2.1-or-later
// The reference a tool's whole run is measured against: a Qt program that connects to the session
// bus and makes one call of the daemon, nothing more (no output, no checks beyond the reply).
//   bench_bareqt plain|proxy|<count> <method> [<argument> ...]
// "plain" sends the call as a hand-made message, "proxy" through the same generated proxy the
// tools use. The status is 0 when a reply came, 1 for an error reply, 64 for a bad command line.
// A count makes the plain call that many times, one after the other, and writes the mean time of
// one call (its round trip) in microseconds on standard output.
#include "accountmanagerproxy.h"
#include "contactmanagerproxy.h"
#include "halvoronames.h"
#include "halvorotypes.h"
#include "protocolmanagerproxy.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QElapsedTimer>

#include <cstdio>

namespace {
// One daemon method the benchmark calls: where it lives and how its arguments are read.
struct Method
{
    const char *name;
    int argumentCount;
    const QString *path;
    const char *interface;
    QVariantList (*arguments)(const QStringList &texts);
};

QVariantList strings(const QStringList &texts)
{
    QVariantList list;
    for (const QString &text : texts)
        list.append(text);
    return list;
}
QVariantList none(const QStringList &)
{
    return {};
}
QVariantList handleAndLevel(const QStringList &texts)
{
    return {texts.at(0).toUInt(), texts.at(1).toInt()};
}
QVariantList handle(const QStringList &texts)
{
    return {texts.at(0).toUInt()};
}
QVariantList signedHandle(const QStringList &texts)
{
    return {texts.at(0).toInt()};
}
QVariantList contactRequest(const QStringList &texts)
{
    return {texts.at(0).toUInt(), texts.at(1).toUInt(), texts.at(2).toInt(),
            texts.at(3) == QLatin1String("true")};
}
// key=value ... as an a{sv} of strings.
QVariantList settings(const QStringList &texts)
{
    QVariantMap map;
    for (const QString &text : texts)
        map.insert(text.section(QLatin1Char('='), 0, 0), text.section(QLatin1Char('='), 1));
    return {map};
}

const char protocolIface[] = "de.norvacet.Halvoro.ProtocolManager";
const char accountIface[] = "de.norvacet.Halvoro.AccountManager";
const char contactIface[] = "de.norvacet.Halvoro.ContactManager";

const Method methods[] = {
    {"supportedProtocols", 0, &Halvoro::protocolManagerPath, protocolIface, none},
    {"allConnectionManagers", 0, &Halvoro::protocolManagerPath, protocolIface, none},
    {"connectionManagersForProtocol", 1, &Halvoro::protocolManagerPath, protocolIface, strings},
    {"defaultConnectionManagerForProtocol", 1, &Halvoro::protocolManagerPath, protocolIface,
     strings},
    {"setDefaultConnectionManagerForProtocol", 2, &Halvoro::protocolManagerPath, protocolIface,
     strings},
    {"listAccounts", 0, &Halvoro::accountManagerPath, accountIface, none},
    {"addAccount", -1, &Halvoro::accountManagerPath, accountIface, settings},
    {"queryAccount", 1, &Halvoro::accountManagerPath, accountIface, signedHandle},
    {"statusChange", 2, &Halvoro::accountManagerPath, accountIface, handleAndLevel},
    {"profileDrop", 1, &Halvoro::accountManagerPath, accountIface, handle},
    {"contactContactUsingAccount", 4, &Halvoro::contactManagerPath, contactIface, contactRequest},
};

// The same call through the generated proxy of its object.
bool callThroughProxy(const Method &method, const QVariantList &args)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const QString name = QString::fromLatin1(method.name);
    QDBusPendingCall call = QDBusPendingReply<>();
    if (*method.path == Halvoro::protocolManagerPath) {
        DeNorvacetHalvoroProtocolManagerInterface proxy(Halvoro::daemonService, *method.path, bus);
        if (name == QLatin1String("supportedProtocols"))
            call = proxy.supportedProtocols();
        else if (name == QLatin1String("allConnectionManagers"))
            call = proxy.allConnectionManagers();
        else if (name == QLatin1String("connectionManagersForProtocol"))
            call = proxy.connectionManagersForProtocol(args.at(0).toString());
        else if (name == QLatin1String("defaultConnectionManagerForProtocol"))
            call = proxy.defaultConnectionManagerForProtocol(args.at(0).toString());
        else
            call = proxy.setDefaultConnectionManagerForProtocol(args.at(0).toString(),
                                                                args.at(1).toString());
    } else if (*method.path == Halvoro::accountManagerPath) {
        DeNorvacetHalvoroAccountManagerInterface proxy(Halvoro::daemonService, *method.path, bus);
        if (name == QLatin1String("listAccounts"))
            call = proxy.listAccounts();
        else if (name == QLatin1String("addAccount"))
            call = proxy.addAccount(args.at(0).toMap());
        else if (name == QLatin1String("queryAccount"))
            call = proxy.queryAccount(args.at(0).toInt());
        else if (name == QLatin1String("statusChange"))
            call = proxy.statusChange(args.at(0).toUInt(), args.at(1).toInt());
        else
            call = proxy.profileDrop(args.at(0).toUInt());
    } else {
        Halvoro::registerTypes(); // the reply's struct
        DeNorvacetHalvoroContactManagerInterface proxy(Halvoro::daemonService, *method.path, bus);
        call = proxy.contactContactUsingAccount(args.at(0).toUInt(), args.at(1).toUInt(),
                                                args.at(2).toInt(), args.at(3).toBool());
    }
    call.waitForFinished();
    return !call.isError();
}

bool callAsMessage(const Method &method, const QVariantList &args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Halvoro::daemonService, *method.path,
                                                          QString::fromLatin1(method.interface),
                                                          QString::fromLatin1(method.name));
    message.setArguments(args);
    return QDBusConnection::sessionBus().call(message).type() == QDBusMessage::ReplyMessage;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList words = app.arguments().mid(1);
    if (words.size() < 2)
        return 64;
    const QString mode = words.at(0);
    const int count = mode.toInt();
    if (mode != QLatin1String("plain") && mode != QLatin1String("proxy") && count <= 0)
        return 64;
    const QStringList texts = words.mid(2);
    for (const Method &method : methods) {
        if (words.at(1) != QLatin1String(method.name))
            continue;
        if (method.argumentCount >= 0 && texts.size() != method.argumentCount)
            return 64;
        const QVariantList args = method.arguments(texts);
        if (count > 0) {
            bool replied = callAsMessage(method, args); // the connection's set-up is not timed
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < count; ++i)
                replied = callAsMessage(method, args) && replied;
            std::printf("%.1f\n", double(timer.nsecsElapsed()) / 1000.0 / count);
            return replied ? 0 : 1;
        }
        const bool replied = mode == QLatin1String("plain") ? callAsMessage(method, args)
                                                            : callThroughProxy(method, args);
        return replied ? 0 : 1;
    }
    return 64;
}
