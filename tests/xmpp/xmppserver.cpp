// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xmppserver.h"

#include "ircserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
// Searches just these three folders and not PATH, which often lacks the sbin folders for ordinary
// users. The result is empty when nothing is found.
QString prosody()
{
    return QStandardPaths::findExecutable(QStringLiteral("prosody"),
                                          {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"),
                                           QStringLiteral("/usr/local/bin")});
}

// A Lua string literal.
QByteArray lua(const QString &text)
{
    QByteArray quoted = text.toUtf8();
    // The backslash must come first: done later, it would double the backslashes that the other
    // two replacements put in.
    quoted.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return '"' + quoted + '"';
}

// Creates the folders on the way and replaces an existing file, which lets start() rewrite the
// configuration for each attempt. A short write counts as a failure.
bool write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
           && file.write(content) == content.size();
}

// prosody refuses to run as root: there it runs as "nobody", which must own its folder.
bool asRoot()
{
    return ::geteuid() == 0;
}

// Changes the owner of the path itself, then of what a folder contains, and stops at the first
// failure.
bool giveToNobody(const QString &path)
{
    // The result lies in static storage that the nested calls write again, so it is used only
    // before the recursion.
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody
        || ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
        return false;
    if (!QFileInfo(path).isDir())
        return true;
    const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (!giveToNobody(path + QLatin1Char('/') + entry))
            return false;
    }
    return true;
}
} // namespace

QString XmppServer::folderTemplate()
{
    // "nobody" must reach the folder: not below a TMPDIR of the test's own, which only it may open.
    return (asRoot() ? QStringLiteral("/tmp") : QDir::tempPath())
           + QStringLiteral("/halvoro-prosody-XXXXXX");
}

// Stops the process while its folder still exists; m_dir removes the folder when the members are
// destroyed afterwards.
XmppServer::~XmppServer()
{
    stop();
}

QString XmppServer::missingPeers()
{
    if (prosody().isEmpty())
        return QStringLiteral("prosody is not installed (scripts/setup installs it)");
    if (!QFileInfo(QStringLiteral("/usr/lib/telepathy/telepathy-haze")).isExecutable())
        return QStringLiteral("telepathy-haze is not installed (scripts/setup installs it)");
    return {};
}

// Only remembers the user, and writeData() makes the files. For a name added twice the later
// password wins, as its file is written last.
void XmppServer::addUser(const QString &user, const QString &password)
{
    m_users.append({user, password});
}

// Stored in both directions because each roster is built from the values under its own user's
// name. The order relative to addUser() does not matter.
void XmppServer::befriend(const QString &a, const QString &b)
{
    m_friends.insert(a, b);
    m_friends.insert(b, a);
}

// The folder name, domain() and the VirtualHost line in start() must all say "localhost", or the
// server would not find these accounts.
bool XmppServer::writeData(QString *why)
{
    // prosody's internal storage: one Lua file per user and store, under data/<host>/<store>.
    const QString host = m_dir.filePath(QStringLiteral("data/localhost"));
    for (const auto &[user, password] : std::as_const(m_users)) {
        // The [false] entry is no contact but holds the roster's own version and pending requests.
        // A friend "ben" adds the key "ben@localhost" with the subscription "both".
        QByteArray roster = "return {\n\t[false] = { [\"version\"] = 1; [\"pending\"] = {} };\n";
        for (const QString &contact : m_friends.values(user))
            roster += "\t[" + lua(contact + QLatin1Char('@') + domain())
                      + "] = { [\"subscription\"] = \"both\"; [\"groups\"] = {} };\n";
        roster += "};\n";
        if (!write(host + QStringLiteral("/accounts/%1.dat").arg(user),
                   "return { [\"password\"] = " + lua(password) + " };\n")
            || !write(host + QStringLiteral("/roster/%1.dat").arg(user), roster)) {
            *why = QStringLiteral("cannot write the XMPP server's users");
            return false;
        }
    }
    return true;
}

bool XmppServer::start(QString *why, Encryption encryption)
{
    if (!m_dir.isValid() || !writeData(why))
        return false;
    QByteArray tls = "c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\n";
    // Decides which module list names "tls": with text here it goes into modules_disabled, and
    // once cleared for Encryption::Required it goes into modules_enabled instead.
    QByteArray disabled = "\"tls\"; ";
    if (encryption == Encryption::Required) {
        const QString key = m_dir.filePath(QStringLiteral("localhost.key"));
        const QString certificate = m_dir.filePath(QStringLiteral("localhost.crt"));
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        // With -nodes the key has no passphrase, so the server can load it unattended. The
        // certificate names localhost, the same as domain().
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost", "-keyout", key, "-out", certificate});
        QFile pem(certificate);
        // The file is opened only after openssl has ended well. waitForFinished() is also false
        // when openssl could not be started.
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0
            || !pem.open(QIODevice::ReadOnly)) {
            *why = QStringLiteral("cannot make the XMPP server's certificate: ")
                   + QString::fromLocal8Bit(openssl.readAll());
            return false;
        }
        m_certificate = pem.readAll();
        tls = "c2s_require_encryption = true\nssl = { certificate = " + lua(certificate)
              + "; key = " + lua(key) + " }\n";
        disabled.clear();
    }
    // Must follow the writing of the users, key and certificate, so that the recursion reaches
    // them too.
    if (asRoot()
        && (!giveToNobody(m_dir.path())
            || !QFile::setPermissions(m_dir.path(),
                                      QFile::permissions(m_dir.path()) | QFile::ExeOther))) {
        *why = QStringLiteral("cannot give the XMPP server its folder");
        return false;
    }

    // The port is free when probed; should another program take it first, the next one is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Every attempt takes a new port and writes it into a new configuration, so port() is
        // meaningful only once start() has returned true. A port of 0 ends the attempts below.
        m_port = IrcServer::freePort();
        const QString configPath = m_dir.filePath(QStringLiteral("prosody.cfg.lua"));
        const QByteArray config =
            "data_path = " + lua(m_dir.filePath(QStringLiteral("data")))
            + "\n"
              "certificates = "
            + lua(m_dir.path())
            + "\n"
              "modules_enabled = { \"roster\"; \"saslauth\"; \"disco\"; \"ping\"; \"presence\"; "
              "\"message\"; \"iq\"; \"offline\"; "
            + (disabled.isEmpty() ? "\"tls\"; " : "")
            + "}\n"
              "modules_disabled = { \"s2s\"; \"http\"; \"posix\"; \"admin_shell\"; "
            + disabled
            + "}\n"
              "interfaces = { \"127.0.0.1\" }\nc2s_interfaces = { \"127.0.0.1\" }\n"
              "local_interfaces = { \"127.0.0.1\" }\n"
              "c2s_ports = { "
            + QByteArray::number(m_port)
            + " }\ns2s_ports = { }\n"
              "c2s_direct_tls_ports = { }\nlegacy_ssl_ports = { }\n"
            + tls
            + "authentication = \"internal_plain\"\nstorage = \"internal\"\n"
              "log = { { levels = { min = \"info\" }, to = \"console\" } }\n"
              "VirtualHost \"localhost\"\n";
        // As root, this file is made after the folder changed hands, so it has to be given to
        // "nobody" separately.
        if (m_port == 0 || !write(configPath, config) || (asRoot() && !giveToNobody(configPath))) {
            *why = QStringLiteral("cannot prepare the XMPP server's configuration");
            return false;
        }
        QString program = prosody();
        // With -F prosody stays in the foreground: the process held by m_server is the server
        // itself, and its console log can be read for the ready line.
        QStringList arguments = {QStringLiteral("--config"), configPath, QStringLiteral("-F")};
        if (asRoot()) {
            // setpriv replaces itself with prosody, so the process id stays the same. The kernel
            // clears the parent-death signal when the user changes, which is why it is asked for
            // here again besides the modifier below.
            arguments = QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "--pdeathsig=TERM", program}
                        + arguments;
            program = QStringLiteral("setpriv");
        }
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.setWorkingDirectory(m_dir.path());
        // Runs in the child between fork and exec: the kernel then sends SIGTERM if the test dies
        // without reaching stop().
        m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_server.start(program, arguments);
        QByteArray output;
        const QByteArray ready =
            "Activated service 'c2s' on [127.0.0.1]:" + QByteArray::number(m_port);
        const bool done = QTest::qWaitFor(
            [&] {
                // Output may arrive in pieces, so it is collected before searching. The wait ends
                // on the ready line, a port that cannot be opened, or the end of the process.
                output += m_server.readAll();
                return output.contains(ready) || output.contains("Failed to open server port")
                       || m_server.state() == QProcess::NotRunning;
            },
            20000);
        if (done && output.contains(ready))
            return true;
        // The process must have ended before m_server can start again. `why` keeps the reason of
        // the last failed attempt even if a later one succeeds, so callers must go by the return
        // value.
        stop();
        *why = QStringLiteral("prosody did not start: ") + QString::fromLocal8Bit(output);
    }
    return false;
}

void XmppServer::stop()
{
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.terminate();
    if (!m_server.waitForFinished(5000)) {
        m_server.kill();
        // Waits for the killed process as well, so that it is gone before its folder is removed or
        // another attempt begins.
        m_server.waitForFinished();
    }
}
