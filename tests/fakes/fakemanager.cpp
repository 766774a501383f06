// SPDX-License-Identifier: LGPL-2.1-or-later
// A connection manager: its protocols and their parameters, and the connections it makes.
#include "fakeworld.h"

#include <QDBusMetaType>

#include <algorithm>

using namespace FakeTp;

namespace {
// Telepathy's escaping of an account into a bus-name element: [A-Za-z0-9] kept, the rest _xx.
QString escapeAccount(const QString &text)
{
    // Works on UTF-8 bytes rather than characters, so a non-ASCII letter yields one escape per
    // byte: "é" becomes "_c3_a9", and "a.b" becomes "a_2eb".
    QString escaped;
    const QByteArray bytes = text.toUtf8();
    for (char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            escaped += QLatin1Char(c);
        else
            escaped += QStringLiteral("_%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    }
    // An element of a well-known bus name may be neither empty nor start with a digit, so "" gives
    // "_" and "1bob" gives "_1bob".
    if (escaped.isEmpty() || escaped.at(0).isDigit())
        escaped.prepend(QLatin1Char('_'));
    return escaped;
}
} // namespace

QVariantMap FakeWorld::managerProperties(const QString &iface) const
{
    // Other interfaces yield an empty map, so properties() answers GetAll with nothing in it and
    // Get with InvalidArgs.
    if (iface == managerIface)
        return {{QStringLiteral("Interfaces"), QStringList()}};
    return {};
}

bool FakeWorld::serveManager(const QDBusMessage &call, Manager &m)
{
    const QString member = call.member();
    const QVariantList args = call.arguments();
    // Settled by interface before the member names are looked at; a call without arguments asks
    // for the interface "" and gets the empty map.
    if (call.interface() == propertiesIface)
        return properties(call, managerProperties(args.value(0).toString()), false);
    if (member == QLatin1String("ListProtocols"))
        return reply(call, {QStringList(m.protocols.keys())});
    const QString protocol = args.value(0).toString();
    // Both members need a known protocol. Refusing here means the value() lookup below cannot pass
    // off an unknown protocol as one without parameters.
    if (member == QLatin1String("GetParameters") || member == QLatin1String("RequestConnection")) {
        if (!m.protocols.contains(protocol))
            return error(call, QStringLiteral("NotImplemented"),
                         QStringLiteral("Unknown protocol ") + protocol);
    }
    const QList<FakeParameter> specs = m.protocols.value(protocol);
    if (member == QLatin1String("GetParameters")) {
        QList<ParamSpec> list;
        for (const FakeParameter &p : specs) {
            // Without a default a manager still sends a value of the parameter's type.
            QVariant value = p.defaultValue;
            if (!value.isValid())
                value = p.signature == QLatin1String("b")   ? QVariant(false)
                        : p.signature == QLatin1String("q") ? QVariant::fromValue(ushort(0))
                        : p.signature == QLatin1String("u") ? QVariant(0u)
                                                            : QVariant(QString());
            list.append({p.name, p.flags, p.signature, QDBusVariant(value)});
        }
        return reply(call, {QVariant::fromValue(list)});
    }
    // Everything is checked before makeConnection() runs, so a refused request leaves no
    // connection behind. A call with another number of arguments drops through to UnknownMethod.
    if (member == QLatin1String("RequestConnection") && args.size() == 2) {
        const QVariantMap params = qdbus_cast<QVariantMap>(args.at(1));
        for (auto it = params.begin(); it != params.end(); ++it) {
            auto spec = std::find_if(specs.begin(), specs.end(),
                                     [&](const FakeParameter &p) { return p.name == it.key(); });
            if (spec == specs.end())
                return error(call, QStringLiteral("InvalidArgument"),
                             QStringLiteral("Unknown parameter ") + it.key());
            // The D-Bus signature is derived from the type the value arrived with. The match is
            // exact but for one case: a "q" parameter also takes a "u", so a port sent as 6667u
            // passes.
            QString signature = QString::fromLatin1(QDBusMetaType::typeToSignature(it->metaType()));
            if (signature != spec->signature && !(spec->signature == "q" && signature == "u"))
                return error(call, QStringLiteral("InvalidArgument"),
                             QStringLiteral("Wrong type for ") + it.key());
        }
        // Flag 1 marks a required parameter. Only its presence counts here, so an empty string is
        // accepted.
        for (const FakeParameter &p : specs)
            if ((p.flags & 1) && !params.contains(p.name))
                return error(call, QStringLiteral("InvalidArgument"),
                             QStringLiteral("Missing parameter ") + p.name);
        const QString account = params.value(QStringLiteral("account")).toString();
        QString name = account;
        if (params.contains(QStringLiteral("server")))
            name += QLatin1Char('@') + params.value(QStringLiteral("server")).toString();
        // The counter keeps two requests for the same account apart: "me" on "irc.example" becomes
        // "me_40irc_2eexample_1" the first time and ends in "_2" the next. The final false makes
        // the connection start out disconnected.
        const auto c = makeConnection(
            m.name, protocol, escapeAccount(name) + QStringLiteral("_%1").arg(++requestCounter),
            account.isEmpty() ? QStringLiteral("me") : account, false);
        requested.append(c->path);
        // The reply leaves before the signal on the same bus connection, so the caller learns the
        // path from its answer before NewConnection reaches it.
        reply(call, {c->service, QVariant::fromValue(QDBusObjectPath(c->path))});
        signal(call.path(), managerIface, QStringLiteral("NewConnection"),
               {c->service, QVariant::fromValue(QDBusObjectPath(c->path)), protocol});
        return true;
    }
    return error(call, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 QStringLiteral("No such method ") + member);
}
