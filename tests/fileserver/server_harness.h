// A real quillor-server on a temporary socket, and a small station that
// speaks its protocol: what the server tests and benchmarks drive.
#ifndef TESTS_FILESERVER_SERVER_HARNESS_H
#define TESTS_FILESERVER_SERVER_HARNESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/real_server.h"
#include "tests/support/wire_client.h"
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

// A Unix stream socket bound to path, not listening yet; -1 when it cannot
// be bound.
inline int boundUnixSocket(const std::string &path, bool closeOnExec = true)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// A station: one connection to the server.
using Station = wireclient::Client;

// WATCH CONNECTION from a station; the completion code (kFailure: no answer).
inline uint8_t watch(Station &s, uint16_t number)
{
    fsp::Frame response;
    if (!s.request(fsp::kWatchConnection, fsp::encodePayload(fsp::ConnectionRequest{number}),
                   response))
        return fsp::kFailure;
    return response.code;
}

// A temporary directory, removed with all it holds at the end of the scope.
struct TempDir {
    std::string path = makeTempDir();
    TempDir() = default;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() { removeTree(path); }
};

// SCAN USERS page after page, pageSize entries a page (0: as many as fit),
// until the list ends; the completion code of the page that failed, or
// kOk (kFailure: no answer, or one that did not decode).
inline uint8_t scanAll(Station &s, std::vector<fsp::ObjectEntry> &objects, uint16_t pageSize = 0,
                       int *roundTrips = nullptr)
{
    objects.clear();
    uint32_t last = fsp::kScanStart;
    int trips = 0;
    for (;;) {
        fsp::Frame response;
        if (!s.request(fsp::kScanUsers, fsp::encodePayload(fsp::ScanRequest{last, pageSize}),
                       response))
            return fsp::kFailure;
        ++trips;
        if (response.code != fsp::kOk)
            return response.code;
        fsp::ScanReply page;
        if (!fsp::decodePayload(response.payload, page))
            return fsp::kFailure;
        objects.insert(objects.end(), std::make_move_iterator(page.objects.begin()),
                       std::make_move_iterator(page.objects.end()));
        if (!page.more || page.objects.empty())
            break;
        last = objects.back().objectId;
    }
    if (roundTrips)
        *roundTrips = trips;
    return fsp::kOk;
}

// The names of the users a station's scan lists, as far as it got.
inline std::vector<std::string> userNames(Station &s)
{
    std::vector<fsp::ObjectEntry> objects;
    scanAll(s, objects);
    std::vector<std::string> names;
    for (fsp::ObjectEntry &o : objects)
        names.push_back(std::move(o.name));
    return names;
}

}  // namespace harness

#endif
