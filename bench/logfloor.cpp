// SPDX-License-Identifier: LGPL-2.1-or-later
// The floor for the logger's start-up: a plain reader of ~/.Halvoro/channel.log that keeps every
// entry as compactly as it can (24 bytes of times and indexes, the contact field in 1 MiB blocks),
// echoes every word as the logger does (">>> "<word>" " on standard error, 64 KiB to a write), then
// claims de.norvacet.Halvoro.Log and answers numberOfEntries at /Log. Only what a generated log
// needs is read: words end at ASCII white space, and the escapes are kept as they stand. Ends on
// SIGTERM or SIGINT.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

struct Record
{
    quint32 start;
    quint32 connect;
    quint32 end;
    quint32 protocol; // index, with the incoming flag in the top bit
    quint32 place;    // block << 20 | offset
    quint32 length;
};

constexpr size_t blockSize = 1 << 20;

class Store
{
public:
    size_t size() const { return m_records.size(); }

    void add(quint32 start, quint32 connect, quint32 end, std::string_view protocol, bool incoming,
             std::string_view contacts)
    {
        if (protocol != m_lastProtocol) {
            size_t i = 0;
            while (i < m_protocols.size() && m_protocols[i] != protocol)
                ++i;
            if (i == m_protocols.size())
                m_protocols.emplace_back(protocol);
            m_lastIndex = quint32(i);
            m_lastProtocol = m_protocols[i];
        }
        if (m_blocks.empty() || m_used + contacts.size() > blockSize) {
            m_blocks.emplace_back(new char[std::max(blockSize, contacts.size())]);
            m_used = 0;
        }
        std::memcpy(m_blocks.back().get() + m_used, contacts.data(), contacts.size());
        m_records.push_back({start, connect, end, m_lastIndex | (incoming ? 1u << 31 : 0),
                             quint32((m_blocks.size() - 1) << 20 | m_used),
                             quint32(contacts.size())});
        m_used += contacts.size();
    }

private:
    std::deque<Record> m_records;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_used = 0;
    std::vector<std::string> m_protocols;
    std::string m_lastProtocol;
    quint32 m_lastIndex = 0;
};

// The echo, written to standard error in large writes.
class Echo
{
public:
    ~Echo() { flush(); }
    void line(const char *text, size_t size)
    {
        if (m_used + size > sizeof m_buffer)
            flush();
        std::memcpy(m_buffer + m_used, text, size);
        m_used += size;
    }
    void word(std::string_view word)
    {
        if (m_used + word.size() + 8 > sizeof m_buffer)
            flush();
        char *p = m_buffer + m_used;
        std::memcpy(p, ">>> \"", 5);
        std::memcpy(p + 5, word.data(), word.size());
        std::memcpy(p + 5 + word.size(), "\" \n", 3);
        m_used += word.size() + 8;
        if (word.size() + 8 > sizeof m_buffer)
            flush();
    }
    void flush()
    {
        for (size_t done = 0; done < m_used;) {
            const ssize_t count = ::write(2, m_buffer + done, m_used - done);
            if (count <= 0)
                break;
            done += size_t(count);
        }
        m_used = 0;
    }

private:
    char m_buffer[64 * 1024];
    size_t m_used = 0;
};

bool number(std::string_view text, quint32 *value)
{
    if (text.empty())
        return false;
    quint64 v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + quint64(c - '0');
        if (v > 0xffffffffu)
            return false;
    }
    *value = quint32(v);
    return true;
}

// One byte's meaning to the scan: 0 for most, 1 for white space, 2 for ':'.
struct Classes
{
    unsigned char of[256] = {};
    Classes()
    {
        for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            of[static_cast<unsigned char>(c)] = 1;
        of[static_cast<unsigned char>(':')] = 2;
    }
};
const Classes classes;

// The word and the places of its first five colons (`found`: how many, 6 for more); false once a
// bad value ends the load.
bool judge(std::string_view word, const size_t *colons, int found, Store *store, Echo *echo)
{
    echo->word(word);
    if (found != 5)
        return true;
    const auto piece = [&](int n) {
        const size_t from = n == 0 ? 0 : colons[n - 1] + 1;
        return word.substr(from, (n == 5 ? word.size() : colons[n]) - from);
    };
    quint32 start, connect, end;
    const std::string_view incoming = piece(4);
    const char *bad = nullptr;
    if (!number(piece(0), &start))
        bad = "startTime is not OK. \n";
    else if (!number(piece(1), &connect))
        bad = "connectTime is not OK. \n";
    else if (!number(piece(2), &end))
        bad = "endTime is not OK. \n";
    else if (piece(3).empty())
        bad = "Protocol is empty. \n";
    else if (incoming != "0" && incoming != "1")
        bad = "Incoming is not OK. \n";
    if (bad) {
        echo->line(bad, std::strlen(bad));
        return false;
    }
    store->add(start, connect, end, piece(3), incoming == "1", piece(5));
    return true;
}

bool space(char c)
{
    return classes.of[static_cast<unsigned char>(c)] == 1;
}

void load(const std::string &path, Store *store)
{
    Echo echo;
    const std::string reading = "Reading Logentry from file \"" + path + "\" \n";
    echo.line(reading.data(), reading.size());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(256 * 1024);
    size_t filled = 0;
    bool more = fd >= 0;
    while (more) {
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2);
        const ssize_t count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        more = count > 0;
        const size_t total = filled + size_t(std::max<ssize_t>(count, 0));
        // Everything up to the last white space is whole words; the rest waits for more.
        // What was kept from before holds none.
        size_t cut = total;
        if (more) {
            while (cut > filled && !space(buffer[cut - 1]))
                --cut;
            if (cut == filled) {
                filled = total;
                continue;
            }
        }
        const char *p = buffer.data();
        const char *stop = p + cut;
        while (p != stop) {
            if (space(*p)) {
                ++p;
                continue;
            }
            const char *wordEnd = p;
            size_t colons[5];
            int found = 0;
            for (; wordEnd != stop; ++wordEnd) {
                const unsigned char kind = classes.of[static_cast<unsigned char>(*wordEnd)];
                if (kind == 0)
                    continue;
                if (kind == 1)
                    break;
                if (found < 5)
                    colons[found] = size_t(wordEnd - p);
                found += found <= 5;
            }
            if (!judge(std::string_view(p, size_t(wordEnd - p)), colons, found, store, &echo)) {
                more = false;
                break;
            }
            p = wordEnd;
        }
        std::memmove(buffer.data(), buffer.data() + cut, total - cut);
        filled = total - cut;
    }
    if (fd >= 0)
        ::close(fd);
    const std::string read = "Read " + std::to_string(store->size()) + " entries from logfile. \n";
    echo.line(read.data(), read.size());
}

class Log : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "de.norvacet.Halvoro.Log")
public:
    explicit Log(const Store *store)
        : m_store(store)
    {}

public Q_SLOTS:
    uint numberOfEntries() { return uint(m_store->size()); }

private:
    const Store *m_store;
};

} // namespace

int main(int argc, char **argv)
{
    // SIGTERM and SIGINT end the event loop, so that the run ends as the logger's does.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int quitFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    QCoreApplication app(argc, argv);
    const char *home = std::getenv("HOME");
    Store store;
    load(std::string(home ? home : "") + "/.Halvoro/channel.log", &store);

    Log log(&store);
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject(QStringLiteral("/Log"), &log, QDBusConnection::ExportAllSlots);
    if (!bus.registerService(QStringLiteral("de.norvacet.Halvoro.Log")))
        return 2;
    QSocketNotifier quit(quitFd, QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    return app.exec();
}

#include "logfloor.moc"
