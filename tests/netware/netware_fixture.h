// What the NetWare and IPX tests share: a temporary directory, a real
// quillor-server on a socket in it, stations in processes of their own
// (ipx-station, driven line by line), and a bare protocol client that plays
// another station from inside the test.
#ifndef TESTS_NETWARE_NETWARE_FIXTURE_H
#define TESTS_NETWARE_NETWARE_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netware/netware.h"
#include "tests/support/real_server.h"
#include "tests/support/wire_client.h"
#include "wire/protocol.h"

namespace nwtest {

using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string BinDir() { return realserver::BinDir(); }

// Owns one directory for its lifetime and removes it with all its contents at the end. Copying is
// ruled out because two owners would both remove the same tree.
class TempDir {
public:
    TempDir() : m_path(realserver::MakeTempDir("nwtest")) {}
    ~TempDir() { realserver::RemoveTree(m_path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

inline bool SocketAnswers(const std::string &path) { return realserver::Answers(path); }

// Starts argv[0] from the bin dir with the environment changes given (an
// empty value unsets); stdin/stdout on the fds given (or /dev/null), stderr
// to errPath.
inline pid_t Spawn(const std::vector<std::string> &argv, const Env &env, int inFd, int outFd,
                   const std::string &errPath) {
    realserver::Spawned what;
    what.argv = argv;
    // argv must hold at least the program name, which is replaced here by its full path in the bin
    // dir.
    what.argv[0] = BinDir() + "/" + argv[0];
    for (const auto &[name, value] : env) {
        what.environment.push_back(name + "=" + value);
    }
    what.inFd = inFd;
    what.outFd = outFd;
    what.errPath = errPath;
    return realserver::Spawn(what);
}

// A real quillor-server on dir/server.sock.
class Server {
public:
    Server(const std::string &dir, std::vector<std::string> options)
        : m_socket(dir + "/server.sock"), m_log(dir + "/server.log"),
          m_options(std::move(options)) {}
    ~Server() { Stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool Start() {
        // The socket path is fixed to this server's own directory, so servers in different
        // directories do not meet. The test's options follow it.
        std::vector<std::string> args = {"--socket", m_socket};
        args.insert(args.end(), m_options.begin(), m_options.end());
        return realserver::Start(m_process, args, m_socket, m_log, {}, 5000);
    }
    // Sends the signal without waiting (SIGSTOP leaves it stopped).
    void Signal(int sig) {
        // kill with pid 0 or -1 would signal the caller's own process group or every process it
        // may reach, so a server that is not running is skipped.
        if (m_process.pid > 0) {
            ::kill(m_process.pid, sig);
        }
    }
    void Kill() { realserver::Kill(m_process); }
    void Stop() { realserver::Stop(m_process); }
    const std::string &SocketPath() const { return m_socket; }

private:
    std::string m_socket;
    std::string m_log;
    std::vector<std::string> m_options;
    realserver::Process m_process;
};

// The primary connection's handle, this station's connection number, and
// the name logged in on a connection, as the application asks for them.
inline NWCONN_HANDLE Handle() {
    // Stays 0 if the call writes no handle.
    NWCONN_HANDLE handle = 0;
    NWGETPRIMARYCONNECTIONID(&handle);
    return handle;
}

inline uint16_t OwnConnection() {
    uint16_t conn = 0;
    NWGETCONNECTIONNUMBER(Handle(), &conn);
    return conn;
}

inline std::string NameOn(uint16_t conn) {
    // A marker: getting "unchanged" back means the call left the name buffer alone, which differs
    // from an empty name.
    char name[50] = "unchanged";
    NWGETCONNECTIONINFORMATION(Handle(), conn, name, nullptr, nullptr, nullptr);
    return name;
}

// What a file of /proc holds; "" when it cannot be read. The process it
// speaks of may end meanwhile (any process of the host, in a scan of
// /proc): the read then fails, which a stream would throw for.
inline std::string ReadProcFile(const std::string &path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0) {
                text.clear();
            }
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Whether the predicate holds within ms, asked every 20 ms.
template <typename Predicate>
bool Eventually(Predicate predicate, int ms = 5000) {
    // The steady clock does not jump when the system time is set, so the wait keeps its length.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more after the deadline, so a change during the last sleep still counts and a
    // wait of 0 ms still asks once.
    return predicate();
}

// An ipx-station process, one command line in, one answer line out.
class Station {
public:
    explicit Station(const Env &env) {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of stations started later; one that inherited them
        // would hold this station's pipes open. If a pipe cannot be made, the members stay at -1
        // and Command answers "".
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        // The station reads commands from in[0] and answers on out[1]. Both are closed here once
        // it has them; otherwise a read after its death would not see the end of the output.
        m_pid = Spawn({"ipx-station"}, env, in[0], out[1], "");
        ::close(in[0]);
        ::close(out[1]);
        m_to = in[1];
        m_from = out[0];
    }
    // Asks the station to quit and closes its input, then checks every 10 ms for up to 200 rounds,
    // about two seconds. A station still running after that is killed, and in both cases waitpid
    // collects it so that no zombie stays.
    ~Station() {
        if (m_to >= 0) {
            Send("quit");
            ::close(m_to);
        }
        if (m_from >= 0) {
            ::close(m_from);
        }
        if (m_pid > 0) {
            for (int i = 0; i < 200; ++i) {
                if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // The answer line, or "" if none came within the time.
    std::string Command(const std::string &line, int timeoutMs = 5000) {
        // Answers are matched to commands by order alone. timeoutMs must therefore outlast the
        // command itself, as the default 5000 does for "recv 3000"; a late answer would be taken
        // for that of the next command.
        Send(line);
        return ReadLine(timeoutMs);
    }

private:
    // The newline ends the command, so the line must not contain one.
    void Send(const std::string &line) {
        std::string text = line + "\n";
        ssize_t ignored = ::write(m_to, text.data(), text.size());
        (void)ignored;
    }
    std::string ReadLine(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Looks in the buffer before reading, because an earlier read may have brought more
            // than one line. What follows the newline is kept for the next call.
            size_t newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            // Worked out again on each pass, so an answer that arrives in pieces does not extend
            // the deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{m_from, POLLIN, 0};
            // The check on left comes first because poll takes a negative timeout as waiting
            // forever.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return "";
            }
            char chunk[512];
            ssize_t n = ::read(m_from, chunk, sizeof chunk);
            // 0 means the station has closed its output, usually by ending; an unfinished line
            // stays in m_buffer.
            if (n <= 0) {
                return "";
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
};

// Another station, speaking the server protocol straight from the test.
class RawClient {
public:
    bool Connect(const std::string &path) { return m_client.connect(path); }

    // Sends one request and gives its response (kind 0 if none came).
    fsp::Frame Request(uint8_t kind, const fsp::Bytes &payload) {
        fsp::Frame frame;
        const uint32_t id = m_client.send(kind, payload);
        if (id == 0 || (!m_client.awaitAnswer(id, kind, frame) && frame.requestId != id)) {
            return {};
        }
        return frame;
    }
    uint16_t Login(const std::string &name) {
        fsp::LoginReply reply;
        return m_client.login(name, &reply) == fsp::kOk ? reply.connection : 0;
    }
    std::vector<uint16_t> ConnectionsOf(const std::string &name) {
        return m_client.connectionsOf(name);
    }
    uint8_t Broadcast(const std::string &text, uint16_t conn) {
        fsp::BroadcastRequest request{text, {conn}};
        fsp::Frame frame = Request(fsp::kSendBroadcast, fsp::encodePayload(request));
        fsp::BroadcastReply reply;
        if (frame.code != 0 || !fsp::decodePayload(frame.payload, reply) ||
            reply.results.size() != 1) {
            return 0xFF;
        }
        return reply.results[0];
    }
    // The next broadcast; false if none came within the time.
    bool NextBroadcast(int timeoutMs, fsp::BroadcastMessage &message) {
        return m_client.waitBroadcast(message, timeoutMs);
    }

private:
    wireclient::Client m_client;
};

}  // namespace nwtest

#endif
