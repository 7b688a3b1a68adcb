// A real quillor-server on a temporary socket, and a small station that
// speaks its protocol: what the server tests and benchmarks drive.
#ifndef TESTS_FILESERVER_SERVER_HARNESS_H
#define TESTS_FILESERVER_SERVER_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/real_server.h"
#include "wire/protocol.h"

namespace harness {

inline std::string serverBinary() { return realserver::Binary(); }

inline std::string makeTempDir() { return realserver::MakeTempDir("fs-test"); }

inline void removeTree(const std::string &dir) { realserver::RemoveTree(dir); }

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool canConnect(const std::string &path) { return realserver::Answers(path); }

struct Server : realserver::Process {
    // pid, and status: the wait status once it has ended
    std::string dir;      // temporary directory, removed by stop
    std::string socket;   // dir/server.sock unless the arguments say otherwise
    std::string logPath;  // the server's standard output and error
};

// Starts quillor-server with the arguments (no --socket is added when they
// hold one or --private), with extra environment settings "NAME=VALUE".
// Waits until it answers on its socket, or until it ends (then false).
inline bool startServerAt(Server &server, const std::vector<std::string> &args,
                          const std::string &socketPath,
                          const std::vector<std::string> &environment = {})
{
    server.socket = socketPath;
    server.logPath = server.dir + "/server.log";
    return realserver::Start(server, args, socketPath, server.logPath, environment);
}

inline bool startServer(Server &server, const std::vector<std::string> &args = {})
{
    server.dir = makeTempDir();
    std::vector<std::string> all{"--socket", server.dir + "/server.sock"};
    all.insert(all.end(), args.begin(), args.end());
    return startServerAt(server, all, server.dir + "/server.sock");
}

// Waits (at most timeoutMs) for the server to end; its wait status, or -1.
inline int waitServer(Server &server, int timeoutMs = 5000)
{
    return realserver::Wait(server, timeoutMs);
}

inline int signalServer(Server &server, int signal) { return realserver::Signal(server, signal); }

inline void stopServer(Server &server)
{
    realserver::Stop(server);
    removeTree(server.dir);
}

inline std::string serverLog(const Server &server) { return readFile(server.logPath); }

// The log once it holds every one of the lines asked for, or as it is after
// 2 s: the server writes its log from a thread of its own, so a line may
// follow the event it tells of by a moment.
inline std::string serverLogOnce(const Server &server, const std::vector<std::string> &lines)
{
    std::string log;
    for (int i = 0; i < 200; ++i) {
        log = serverLog(server);
        bool all = true;
        for (const std::string &line : lines)
            all = all && log.find(line) != std::string::npos;
        if (all)
            break;
        ::usleep(10000);
    }
    return log;
}

// Ends a server a failed test left running, so none outlives its test.
struct ServerReaper {
    Server &server;
    ~ServerReaper() { realserver::Kill(server); }
};

// ---------------------------------------------------------------------------
// A station: one connection to the server.

struct Station {
    int fd = -1;
    fsp::Decoder decoder;
    uint32_t nextId = 1;
    std::deque<fsp::Frame> broadcasts;
    bool closed = false;  // the server closed the connection

    Station() { fsp::decoderInit(decoder, fsp::kMaxResponseFrame); }
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;
    ~Station() { disconnect(); }

    bool connect(const std::string &path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return fd >= 0 &&
               ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    void disconnect()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool sendRaw(const fsp::Bytes &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += static_cast<size_t>(sent);
        }
        return true;
    }

    // The next frame from the server, within timeoutMs; false on a timeout
    // or when the server has closed the connection (closed is then set).
    bool readFrame(fsp::Frame &frame, int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            fsp::DecodeStatus status = fsp::decoderNext(decoder, frame);
            if (status == fsp::DecodeStatus::kFrame)
                return true;
            if (status == fsp::DecodeStatus::kError)
                return false;
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            uint8_t chunk[65536];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                closed = true;
                return false;
            }
            fsp::decoderFeed(decoder, std::span<const uint8_t>(chunk, static_cast<size_t>(got)));
        }
    }

    // Sends a request and waits for its response; broadcasts that come
    // first are kept in broadcasts.
    bool request(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &response,
                 int timeoutMs = 3000)
    {
        uint32_t id = nextId++;
        fsp::Bytes frame;
        fsp::encodeFrame(kind, 0, id, payload, frame, SIZE_MAX);
        if (!sendRaw(frame))
            return false;
        while (readFrame(response, timeoutMs)) {
            if (response.kind == fsp::kBroadcast) {
                broadcasts.push_back(response);
                continue;
            }
            return response.requestId == id && response.kind == (kind | fsp::kResponseBit);
        }
        return false;
    }

    bool waitBroadcast(fsp::BroadcastMessage &message, int timeoutMs = 3000)
    {
        fsp::Frame frame;
        while (broadcasts.empty()) {
            if (!readFrame(frame, timeoutMs))
                return false;
            if (frame.kind == fsp::kBroadcast)
                broadcasts.push_back(frame);
        }
        frame = broadcasts.front();
        broadcasts.pop_front();
        return fsp::decodePayload(frame.payload, message);
    }

    // True when the server closes the connection within timeoutMs.
    bool waitClosed(int timeoutMs = 3000)
    {
        fsp::Frame frame;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            if (!readFrame(frame, 100) && decoder.error != fsp::DecodeError::kNone)
                return false;
        }
        return closed;
    }

    // LOGIN; the completion code (0xFF when no answer came).
    uint8_t login(const std::string &name, fsp::LoginReply *answer = nullptr)
    {
        fsp::Frame response;
        if (!request(fsp::kLogin, fsp::encodePayload(fsp::LoginRequest{name}), response))
            return fsp::kFailure;
        if (response.code == fsp::kOk && answer && !fsp::decodePayload(response.payload, *answer))
            return fsp::kFailure;
        return response.code;
    }
};

// WATCH CONNECTION from a station; the completion code (kFailure: no answer).
inline uint8_t watch(Station &s, uint16_t number)
{
    fsp::Frame response;
    if (!s.request(fsp::kWatchConnection, fsp::encodePayload(fsp::ConnectionRequest{number}),
                   response))
        return fsp::kFailure;
    return response.code;
}

}  // namespace harness

#endif
