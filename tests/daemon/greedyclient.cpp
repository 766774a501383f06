// SPDX-License-Identifier: LGPL-2.1-or-later
#include "greedyclient.h"

#include <QElapsedTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The numbers are those of the D-Bus wire protocol: a message type is the second byte of a
// message, a field code the first byte of a header field.
enum MessageType : quint8 { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };
enum Field : quint8 {
    Path = 1,
    Interface = 2,
    Member = 3,
    ErrorName = 4,
    ReplySerial = 5,
    Destination = 6,
    Sender = 7,
    Signature = 8
};

// Pads with nul bytes, counting from the start of the array: 13 bytes aligned to 8 become 16. This
// is right only for arrays that begin at a multiple of 8 in the message, as the fields (at 16) and
// the body do.
void align(QByteArray &bytes, int to)
{
    while (bytes.size() % to)
        bytes.append('\0');
}

void putUint(QByteArray &bytes, quint32 value)
{
    align(bytes, 4);
    // Little-endian on every host, to agree with the "l" that opens each message.
    const quint32 little = qToLittleEndian(value);
    bytes.append(reinterpret_cast<const char *>(&little), 4);
}

// The length leaves out the closing nul: "Ping" is written as the number 4, four letters and a
// nul, nine bytes.
void putString(QByteArray &bytes, const QByteArray &text)
{
    putUint(bytes, quint32(text.size()));
    bytes.append(text).append('\0');
}

// Unlike a string, a signature has a length of one byte and no alignment, so it can hold at most
// 255 characters.
void putSignature(QByteArray &bytes, const QByteArray &signature)
{
    bytes.append(char(signature.size())).append(signature).append('\0');
}

// One header field: (code, variant of type `type`).
void putField(QByteArray &fields, quint8 code, char type, const QByteArray &value)
{
    align(fields, 8);
    fields.append(char(code));
    putSignature(fields, QByteArray(1, type));
    if (type == 'g')
        putSignature(fields, value);
    else if (type == 'u')
        putUint(fields, value.toUInt());
    else
        putString(fields, value);
}

quint32 uintAt(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}
} // namespace

GreedyClient::~GreedyClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool GreedyClient::connectToBus()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS").split(';').value(0);
    sockaddr_un where = {};
    where.sun_family = AF_UNIX;
    socklen_t length = 0;
    // For "unix:path=/tmp/bus,guid=ab" the pairs are "path=/tmp/bus" and "guid=ab"; the second
    // sets nothing. If no pair gives a socket, length stays 0 and the connection is refused below.
    for (const QByteArray &pair : address.mid(address.indexOf(':') + 1).split(',')) {
        const QByteArray value = pair.mid(pair.indexOf('=') + 1);
        if (size_t(value.size()) + 1 >= sizeof where.sun_path)
            return false;
        if (pair.startsWith("path=")) {
            std::memcpy(where.sun_path, value.constData(), size_t(value.size()));
            length = socklen_t(offsetof(sockaddr_un, sun_path) + value.size() + 1);
        } else if (pair.startsWith("abstract=")) {
            std::memcpy(where.sun_path + 1, value.constData(), size_t(value.size()));
            // An abstract name starts after a nul byte and its length marks its end. A closing
            // nul, counted for a path above, would become part of the name here.
            length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + value.size());
        }
    }
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || length == 0
        || ::connect(m_fd, reinterpret_cast<sockaddr *>(&where), length) != 0)
        return false;
    // The protocol wants one nul byte before the first command. The user id is sent as the hex
    // form of its decimal digits: 1000 becomes 31303030.
    const QByteArray auth =
        QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::getuid()).toHex() + "\r\n";
    if (::write(m_fd, auth.constData(), size_t(auth.size())) != auth.size())
        return false;
    char answer[512];
    const ssize_t got = ::read(m_fd, answer, sizeof answer);
    if (got < 2 || std::strncmp(answer, "OK", 2) != 0)
        return false;
    if (::write(m_fd, "BEGIN\r\n", 7) != 7)
        return false;
    // Hello has to be the first message after BEGIN. Its reply is left unread, so the next
    // readAll() counts it.
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                {}, {});
}

bool GreedyClient::call(const QString &service, const QString &path, const QString &interface,
                        const QString &member, const QByteArray &signature,
                        const QList<quint32> &arguments)
{
    QByteArray fields;
    putField(fields, Path, 'o', path.toUtf8());
    putField(fields, Interface, 's', interface.toUtf8());
    putField(fields, Member, 's', member.toUtf8());
    putField(fields, Destination, 's', service.toUtf8());
    QByteArray body;
    // Each argument takes four bytes, so no padding arises between them, and 'i' and 'u' have the
    // same layout.
    for (quint32 argument : arguments)
        putUint(body, argument);
    return sendMessage(MethodCall, fields, signature, body);
}

bool GreedyClient::sendMessage(quint8 type, const QByteArray &fields, const QByteArray &signature,
                               const QByteArray &body, quint32 *serial)
{
    QByteArray allFields = fields;
    if (!signature.isEmpty())
        putField(allFields, Signature, 'g', signature);
    QByteArray message("l");
    // No flags, so a reply is expected, and protocol version 1.
    message.append(char(type)).append('\0').append('\1');
    putUint(message, quint32(body.size()));
    // Counted up before use, because a serial of 0 is not allowed.
    putUint(message, ++m_serial);
    if (serial)
        *serial = m_serial;
    // The length leaves out the padding that follows the fields. With it the fixed part is 16
    // bytes, which keeps the fields aligned.
    putUint(message, quint32(allFields.size()));
    message.append(allFields);
    align(message, 8);
    message.append(body);
    qsizetype done = 0;
    // A stream socket may take only part of a message, so the rest is written until all has gone.
    while (done < message.size()) {
        const ssize_t written =
            ::write(m_fd, message.constData() + done, size_t(message.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

GreedyClient::Received GreedyClient::readAll(int quietMs)
{
    Received received;
    for (;;) {
        // Every whole message in the buffer.
        while (m_buffer.size() >= 16) {
            // The first 16 bytes hold both lengths. With 61 bytes of fields and a body of 8, the
            // fields end at 77, the body starts at 80 and the message is 88 bytes long.
            const quint32 bodyLength = uintAt(m_buffer, 4);
            const quint32 fieldsLength = uintAt(m_buffer, 12);
            const qsizetype fieldsEnd = 16 + qsizetype(fieldsLength);
            const qsizetype bodyStart = (fieldsEnd + 7) / 8 * 8;
            const qsizetype total = bodyStart + qsizetype(bodyLength);
            // A message that has come only in part stays in m_buffer for the next read, or the
            // next readAll().
            if (m_buffer.size() < total)
                break;
            const quint8 type = quint8(m_buffer.at(1));
            const quint32 serial = uintAt(m_buffer, 8);
            QByteArray errorName, member, interface, sender;
            // Offsets count from the start of the message, which is also the start of the buffer,
            // so the alignment can be worked out from them directly.
            for (qsizetype at = 16; at < fieldsEnd;) {
                at = (at + 7) / 8 * 8;
                const quint8 code = quint8(m_buffer.at(at));
                const char fieldType = m_buffer.at(at + 2);
                at += 4; // code, signature length 1, type, nul
                if (fieldType == 'g') {
                    at += 1 + quint8(m_buffer.at(at)) + 1;
                } else if (fieldType == 'u') {
                    // The number is skipped, reply serials included: replies are counted, not
                    // matched to calls.
                    at = (at + 3) / 4 * 4 + 4;
                } else {
                    at = (at + 3) / 4 * 4;
                    const quint32 size = uintAt(m_buffer, at);
                    const QByteArray text = m_buffer.mid(at + 4, size);
                    if (code == ErrorName)
                        errorName = text;
                    else if (code == Member)
                        member = text;
                    else if (code == Interface)
                        interface = text;
                    else if (code == Sender)
                        sender = text;
                    at += 4 + size + 1;
                }
            }
            m_buffer.remove(0, total);
            // Signals match no branch and are dropped uncounted.
            if (type == MethodReturn) {
                ++received.replies;
            } else if (type == Error) {
                received.errorNames.append(QString::fromUtf8(errorName));
            } else if (type == MethodCall && interface == "org.freedesktop.DBus.Peer"
                       && member == "Ping") {
                ++received.pings;
                QByteArray fields;
                // The reply carries the ping's own serial and goes to its sender, which is how the
                // caller recognises it.
                putField(fields, ReplySerial, 'u', QByteArray::number(serial));
                putField(fields, Destination, 's', sender);
                sendMessage(MethodReturn, fields, {}, {});
            }
        }
        pollfd wait = {m_fd, POLLIN, 0};
        // The wait starts anew after each chunk, so the whole call can last much longer than
        // quietMs.
        if (::poll(&wait, 1, quietMs) <= 0)
            return received;
        char chunk[65536];
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        // A closed connection or a read error ends the call with what was counted so far.
        if (got <= 0)
            return received;
        m_buffer.append(chunk, got);
    }
}
