// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xmppclient.h"

#include "xmppserver.h"

#include <QHostAddress>
#include <QTest>

namespace {
// Cuts the JID at its first slash: "ann@localhost/test" becomes "ann@localhost", and a JID without
// a slash comes back whole.
QString bare(const QString &jid)
{
    return jid.section(QLatin1Char('/'), 0, 0);
}
} // namespace

void XmppClient::write(const QString &xml)
{
    m_socket.write(xml.toUtf8());
}

void XmppClient::openStream()
{
    // A parser reads one document, and every stream header begins a new one. The depth must
    // restart too: the first stream's root is never closed before authentication ends, so the
    // second root would count as depth 2 and be taken for a stanza.
    m_reader = std::make_unique<QXmlStreamReader>();
    m_depth = 0;
    write(QStringLiteral("<?xml version='1.0'?><stream:stream to='%1' xmlns='jabber:client' "
                         "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
              .arg(XmppServer::domain()));
}

// Compares by prefix with the "name:id:type" entries that readStanzas() adds while the event loop
// runs. A match is taken out of the list, so the second wait for "features:" in logIn() cannot be
// met by the element of the first stream.
bool XmppClient::waitForElement(const QString &name, int timeoutMs)
{
    const auto found = [&] {
        for (qsizetype i = 0; i < m_seen.size(); ++i) {
            if (m_seen.at(i).startsWith(name)) {
                m_seen.removeAt(i);
                return true;
            }
        }
        return false;
    };
    return QTest::qWaitFor(found, timeoutMs);
}

// Each of the five waits gets the whole timeoutMs, so with the default of 15000 a login can take
// about 75 s before it fails.
bool XmppClient::logIn(quint16 port, const QString &user, const QString &password, int timeoutMs)
{
    QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { readStanzas(); });
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    if (!m_socket.waitForConnected(timeoutMs))
        return false;
    openStream();
    if (!waitForElement(QStringLiteral("features:"), timeoutMs))
        return false;
    // SASL PLAIN wants an empty authorization identity, then the name and the password, each after
    // a NUL: "ann" and "pw" make 7 bytes, sent as 12 Base64 characters.
    const QByteArray plain = '\0' + user.toUtf8() + '\0' + password.toUtf8();
    write(
        QStringLiteral("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%1</auth>")
            .arg(QString::fromLatin1(plain.toBase64())));
    if (!waitForElement(QStringLiteral("success:"), timeoutMs))
        return false;
    // After authentication the stream starts over.
    openStream();
    if (!waitForElement(QStringLiteral("features:"), timeoutMs))
        return false;
    write(QStringLiteral("<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                         "<resource>test</resource></bind></iq>"));
    if (!waitForElement(QStringLiteral("iq:bind:result"), timeoutMs))
        return false;
    // The initial presence: the server sends those of the contacts in return.
    write(QStringLiteral("<presence/>"));
    return true;
}

void XmppClient::sendChat(const QString &to, const QString &body)
{
    // The two-argument arg() fills both places in one pass, so a "%2" within `to` is not replaced
    // by the body.
    write(QStringLiteral("<message to='%1' type='chat'><body>%2</body></message>")
              .arg(to.toHtmlEscaped(), body.toHtmlEscaped()));
}

void XmppClient::logOut()
{
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    write(QStringLiteral("<presence type='unavailable'/></stream:stream>"));
    m_socket.flush();
    m_socket.disconnectFromHost();
}

// Takes whatever bytes have come, which may end in the middle of a stanza; the state is kept in
// members so that the next call goes on from there. A chat with the body "hi" sets m_message at
// depth 2, collects "hi" at depth 3, and on its end tag is stored and noted as "message::chat" if
// it has no id.
void XmppClient::readStanzas()
{
    if (!m_reader)
        return;
    m_reader->addData(m_socket.readAll());
    // At the end of the bytes so far the parser reports a premature end, which stops the loop;
    // addData() lets it resume.
    while (!m_reader->atEnd()) {
        const QXmlStreamReader::TokenType token = m_reader->readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++m_depth;
            const QXmlStreamAttributes attributes = m_reader->attributes();
            if (m_depth == 2) {
                m_element = m_reader->name().toString();
                m_id = attributes.value(QStringLiteral("id")).toString();
                const QString from = bare(attributes.value(QStringLiteral("from")).toString());
                const QString type = attributes.value(QStringLiteral("type")).toString();
                // Both records start afresh for every stanza, whatever its name, so nothing
                // carries over from the one before; the type in m_message also serves the m_seen
                // entry of an iq.
                m_message = {from, type, {}};
                m_presence = {from, type, {}, {}};
            } else if (m_depth == 3) {
                m_child = m_reader->name().toString();
                // clear() leaves a null string, so an empty body element stays null and its
                // message is not recorded below.
                m_text.clear();
            }
        } else if (token == QXmlStreamReader::Characters && m_depth == 3) {
            // The text of one element may come as several tokens, hence the appending.
            m_text += m_reader->text();
        } else if (token == QXmlStreamReader::EndElement) {
            if (m_depth == 3 && m_element == QLatin1String("message")
                && m_child == QLatin1String("body"))
                m_message.body = m_text;
            if (m_depth == 3 && m_element == QLatin1String("presence")) {
                if (m_child == QLatin1String("show"))
                    m_presence.show = m_text;
                else if (m_child == QLatin1String("status"))
                    m_presence.status = m_text;
            }
            if (m_depth == 2) {
                if (m_element == QLatin1String("message") && !m_message.body.isNull())
                    m_messages.append(m_message);
                else if (m_element == QLatin1String("presence"))
                    m_presences.append(m_presence);
                m_seen.append(m_element + QLatin1Char(':') + m_id + QLatin1Char(':')
                              + m_message.type);
            }
            // Lowered only after the checks above, so that an end tag is handled at the same depth
            // as its start tag.
            --m_depth;
        }
    }
}

bool XmppClient::waitForMessage(const QString &from, const QString &body, int timeoutMs)
{
    // Messages stay in the list: one that came before the call counts, and a second wait for the
    // same text succeeds at once.
    return QTest::qWaitFor(
        [&] {
            for (const Message &message : std::as_const(m_messages)) {
                if (message.from == from && message.body == body)
                    return true;
            }
            return false;
        },
        timeoutMs);
}

QList<XmppClient::Presence> XmppClient::presencesFrom(const QString &from) const
{
    QList<Presence> found;
    for (const Presence &presence : m_presences) {
        if (presence.from == from)
            found.append(presence);
    }
    return found;
}

std::optional<XmppClient::Presence> XmppClient::presenceOf(const QString &from) const
{
    // Searches from the newest entry back, since presences are appended as they arrive.
    for (auto it = m_presences.crbegin(); it != m_presences.crend(); ++it) {
        if (it->from == from)
            return *it;
    }
    return std::nullopt;
}

bool XmppClient::waitForPresence(const QString &from, const QString &show, const QString &status,
                                 bool available, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            // Only the latest presence counts, so a state that was already replaced does not
            // match. A missing show or status is a null string, which compares equal to "".
            const std::optional<Presence> last = presenceOf(from);
            return last && last->show == show && last->status == status
                   && (last->type != QLatin1String("unavailable")) == available;
        },
        timeoutMs);
}

QList<XmppClient::Message> XmppClient::messagesFrom(const QString &from) const
{
    QList<Message> found;
    for (const Message &message : m_messages) {
        if (message.from == from)
            found.append(message);
    }
    return found;
}
