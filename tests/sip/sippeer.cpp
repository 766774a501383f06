// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sippeer.h"

#include "testbus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {
// Provides the far end for tests of a SIP connection manager. SipPeer runs a Python script as a
// child process, writes commands to its input and reads lines from its output; read() sorts these
// into answers, which command() waits for, and events, which waitFor() searches in order.
// playMediaSide() stands apart from that: it makes the D-Bus calls a media engine would make on a
// Call1 channel, with a fixed codec and fixed addresses, so that a call can be set up without
// sound.
const QString tp = QStringLiteral("org.freedesktop.Telepathy");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

// Empty when there is no python3 in the search path; missingPeers() tests for that, and start()
// relies on it having been checked.
QString python()
{
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// A failed call gives an invalid QVariant, so the callers treat an error like a missing value. Get
// wraps its result in a D-Bus variant, which is taken off here.
QVariant property(const QString &service, const QString &path, const QString &iface,
                  const QString &name)
{
    const QDBusMessage reply =
        busCall(service, path, properties, QStringLiteral("Get"), {iface, name});
    return reply.type() == QDBusMessage::ReplyMessage
               ? reply.arguments().value(0).value<QDBusVariant>().variant()
               : QVariant();
}

QList<QDBusObjectPath> paths(const QVariant &value)
{
    QList<QDBusObjectPath> list;
    // QtDBus leaves an array of paths inside a variant undecoded, as a QDBusArgument. An invalid
    // or other value gives an empty list.
    if (!value.canConvert<QDBusArgument>())
        return list;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument >> list;
    return list;
}

// Codec (usuuba{ss}) and Candidate (usua{sv}) of the Call1 media interfaces.
struct Codec
{
    // The operators below write the fields in this order, which has to match the signature above.
    uint id;
    QString name;
    uint rate;
    uint channels;
    bool updated;
    QMap<QString, QString> parameters;
};

struct Candidate
{
    // Component 1 is RTP and 2 is RTCP.
    uint component;
    QString ip;
    uint port;
    QVariantMap info;
};
} // namespace

// The macro has to stand outside a namespace, which is why the unnamed one is closed before it and
// opened again after.
Q_DECLARE_METATYPE(Codec)
Q_DECLARE_METATYPE(Candidate)

namespace {
// The order and types of the values written here make up the D-Bus signature, so a changed field
// changes what the manager is sent.
QDBusArgument &operator<<(QDBusArgument &argument, const Codec &codec)
{
    argument.beginStructure();
    argument << codec.id << codec.name << codec.rate << codec.channels << codec.updated
             << codec.parameters;
    argument.endStructure();
    return argument;
}

// Codecs are only sent in this code, but qDBusRegisterMetaType() needs the reading operator too.
const QDBusArgument &operator>>(const QDBusArgument &argument, Codec &codec)
{
    argument.beginStructure();
    argument >> codec.id >> codec.name >> codec.rate >> codec.channels >> codec.updated
        >> codec.parameters;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const Candidate &candidate)
{
    argument.beginStructure();
    argument << candidate.component << candidate.ip << candidate.port << candidate.info;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Candidate &candidate)
{
    argument.beginStructure();
    argument >> candidate.component >> candidate.ip >> candidate.port >> candidate.info;
    argument.endStructure();
    return argument;
}

// Has to run before a value of these types is put into a message, as QtDBus cannot write an
// unregistered type. The lists need their own registration beside their elements.
void registerMediaTypes()
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    qDBusRegisterMetaType<Codec>();
    qDBusRegisterMetaType<QList<Codec>>();
    qDBusRegisterMetaType<Candidate>();
    qDBusRegisterMetaType<QList<Candidate>>();
}

// One step of the media side; the reply's error, if any, into `why`.
bool step(const QString &service, const QString &path, const QString &iface, const QString &member,
          const QVariantList &arguments, QString *why)
{
    // On success `why` is left as it is; on failure it is written through without a test, so it
    // must not be null.
    const QDBusMessage reply = busCall(service, path, iface, member, arguments);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    *why = member + QStringLiteral(": ") + reply.errorMessage();
    return false;
}
} // namespace

SipPeer::~SipPeer()
{
    // Also covers a peer that was never started, as when the tests are skipped.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.write("quit\n");
    // Gives the script five seconds to leave by itself. After a kill it is waited for again,
    // because a QProcess should not be destroyed while its program still runs.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString SipPeer::rakiaProgram()
{
    // A fixed path, since the directory is not one that a search of PATH would normally find.
    return QStringLiteral("/usr/lib/telepathy/telepathy-rakia");
}

QString SipPeer::script()
{
    // The macro comes from the build and must expand to a string literal.
    return QStringLiteral(HALVORO_SIPPEER_SCRIPT);
}

QString SipPeer::missingPeers()
{
    // Reports the first thing missing, or an empty string when both are there.
    if (!QFileInfo(rakiaProgram()).isExecutable())
        return QStringLiteral("telepathy-rakia is not installed (Debian package telepathy-rakia)");
    if (python().isEmpty())
        return QStringLiteral("python3 is not installed (Debian package python3)");
    return {};
}

bool SipPeer::start(QString *why)
{
    // Runs in the child before the script starts: the kernel then kills the peer when the test
    // dies, so a crashed test leaves none behind.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // The script's error output goes straight to the test's own, while standard output is kept for
    // the answers and events.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
    m_process.start(python(), {script()});
    const QByteArray ready = waitFor("ready ", 10000);
    // Six is the length of "ready ", so "ready 5062" gives 5062. After a timeout the line is
    // empty, the number is 0 and the start counts as failed.
    m_port = ready.mid(6).toUShort();
    if (m_port == 0) {
        *why = QStringLiteral("the SIP peer did not start: ") + m_process.errorString();
        return false;
    }
    return true;
}

QString SipPeer::uri(const QString &user) const
{
    // Right only after start(), which sets the port.
    return QStringLiteral("sip:%1@127.0.0.1:%2").arg(user).arg(m_port);
}

bool SipPeer::command(const QByteArray &line)
{
    // The count is taken before writing, so an answer to an earlier command cannot be mistaken for
    // this one.
    const int answered = m_answers;
    m_process.write(line + '\n');
    bool ok = false;
    (void)QTest::qWaitFor(
        [&] {
            read();
            // Stops early when the script has ended, instead of waiting the full ten seconds for
            // an answer that cannot come.
            return m_answers > answered || m_process.state() == QProcess::NotRunning;
        },
        10000);
    // No answer at all, by timeout or because the peer has gone, gives false without a warning.
    if (m_answers > answered) {
        ok = m_answer == "ok";
        if (!ok)
            qWarning("sippeer: %s: %s", line.constData(), m_answer.constData());
    }
    return ok;
}

void SipPeer::read()
{
    // Output arrives in pieces of any size. From "ok\nBY" the answer is taken and "BY" is kept
    // until a later read brings the rest of its line.
    m_partial += m_process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(end);
        m_partial.remove(0, end + 1);
        if (line == "ok" || line.startsWith("error ")) {
            // Kept last, so that command() can read it; never an event.
            ++m_answers;
            m_answer = line;
            continue;
        }
        m_lines.append(line);
    }
}

// Returns the first unread event that starts with the prefix, or a null array on timeout or when
// the peer ends. The position is kept between calls: after INVITE, ACK, BYE, waiting for ACK
// passes over INVITE too, and a later wait for INVITE sees only new lines.
QByteArray SipPeer::waitFor(const QByteArray &prefix, int timeoutMs)
{
    QByteArray found;
    (void)QTest::qWaitFor(
        [&] {
            read();
            for (; m_next < m_lines.size(); ++m_next) {
                if (m_lines.at(m_next).startsWith(prefix)) {
                    // Moves past the match, so that the next wait for the same prefix needs
                    // another line.
                    found = m_lines.at(m_next++);
                    return true;
                }
            }
            // Tested after reading, so that the last lines of a peer that has just ended are still
            // searched.
            return m_process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

QList<QByteArray> SipPeer::lines()
{
    // Gives all events so far, including those waitFor() has passed, and does not move its
    // position.
    read();
    return m_lines;
}

bool playMediaSide(const QString &service, const QString &channelPath, QString *why)
{
    const QString call = tp + QStringLiteral(".Channel.Type.Call1");
    const QString content = tp + QStringLiteral(".Call1.Content");
    const QString media = tp + QStringLiteral(".Call1.Stream.Interface.Media");
    const QString description = tp + QStringLiteral(".Call1.Content.MediaDescription");
    // Accept comes first: it starts an outgoing call and answers an incoming one.
    if (!step(service, channelPath, call, QStringLiteral("Accept"), {}, why))
        return false;

    const QList<QDBusObjectPath> contents =
        paths(property(service, channelPath, call, QStringLiteral("Contents")));
    if (contents.isEmpty()) {
        *why = QStringLiteral("the call has no content");
        return false;
    }
    // Only the first content and its first stream are served, enough for a call with one audio
    // content.
    const QString contentPath = contents.first().path();
    const QList<QDBusObjectPath> streams =
        paths(property(service, contentPath, content, QStringLiteral("Streams")));
    if (streams.isEmpty()) {
        *why = QStringLiteral("the content has no stream");
        return false;
    }
    const QString stream = streams.first().path();

    // The offer: (o, a{sv}) of the content's media interface.
    const QVariant offer =
        property(service, contentPath, content + QStringLiteral(".Interface.Media"),
                 QStringLiteral("MediaDescriptionOffer"));
    QDBusObjectPath offerPath;
    QVariantMap offerProperties;
    // If the property could not be read, the path stays empty and the test below reports it.
    if (offer.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = offer.value<QDBusArgument>();
        argument.beginStructure();
        argument >> offerPath >> offerProperties;
        argument.endStructure();
    }
    // D-Bus has no empty object path on the wire, so "/" is the usual way to say that there is
    // none.
    if (offerPath.path().isEmpty() || offerPath.path() == QLatin1String("/")) {
        *why = QStringLiteral("the content has no media description offer");
        return false;
    }

    // Needed before the codec and candidate lists are put into messages below.
    registerMediaTypes();
    // Taken from the offer and sent back in the answer, so both name the same contact; 0 if the
    // offer does not have it.
    const uint remote =
        offerProperties.value(description + QStringLiteral(".RemoteContact")).toUInt();
    // One codec is accepted: PCMU with its standard RTP payload number 0, 8000 Hz and one channel.
    const QVariantMap accepted{
        {description + QStringLiteral(".Codecs"),
         QVariant::fromValue(QList<Codec>{{0, QStringLiteral("PCMU"), 8000, 1, false, {}}})},
        {description + QStringLiteral(".RemoteContact"), remote}};
    const QVariantMap info{{QStringLiteral("protocol"), 0u}, {QStringLiteral("priority"), 0u}};
    // RTP on port 40010 and RTCP on the next one, 40011. Nothing here opens these ports; the
    // addresses just have to be given.
    const QList<Candidate> candidates{{1, QStringLiteral("127.0.0.1"), 40010, info},
                                      {2, QStringLiteral("127.0.0.1"), 40011, info}};
    // The chain stops at the first step that fails, so later calls are not made and `why` keeps
    // that step's error. FinishInitialCandidates comes last because it says that the candidates
    // before it are complete.
    return step(service, stream, media, QStringLiteral("CompleteReceivingStateChange"), {3u}, why)
           && step(service, offerPath.path(), description, QStringLiteral("Accept"), {accepted},
                   why)
           && step(service, stream, media, QStringLiteral("AddCandidates"),
                   {QVariant::fromValue(candidates)}, why)
           && step(service, stream, media, QStringLiteral("FinishInitialCandidates"), {}, why);
}
