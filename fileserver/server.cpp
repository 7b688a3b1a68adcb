// One run of the server: its state, the bindery it starts with, the socket
// it serves on, and the loop until it is told to stop.
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fileserver/activation.h"
#include "fileserver/logsink.h"
#include "fileserver/state.h"
#include "wire/socketpaths.h"

namespace {

// The first read of the directory is waited for this long before the
// server listens, so that a server started beside a healthy database
// lists its accounts first, in their order; a slower read adds them when
// it comes.
constexpr std::chrono::seconds kFirstListingWait{3};

bool loadBindery(Server &server, const DirectorySource &source)
{
    DirectoryPlan plan;
    readUidRange("/etc/login.defs", plan.uidMin, plan.uidMax);
    plan.groups = server.options.usersGroups;
    if (!server.directory.start(source, std::move(plan),
                                std::chrono::seconds(server.options.usersRefreshSeconds))) {
        logLine("the directory threads: %s", std::strerror(errno));
        return false;
    }
    if (!server.directory.waitForListing(kFirstListingWait))
        logLine("the account database has not answered in %lld s: serving without its list "
                "for now",
                static_cast<long long>(kFirstListingWait.count()));
    takeDirectoryNews(server);
    if (!loadSeenUsers(server))
        return false;
    for (const std::string &name : server.options.users)
        binderyAdd(server.bindery, name);
    for (const std::string &path : server.options.usersFiles) {
        std::vector<std::string> names;
        std::string error;
        if (!readUsersFile(path, names, error)) {
            logLine("%s", error.c_str());
            return false;
        }
        for (const std::string &name : names)
            binderyAdd(server.bindery, name);
    }
    server.objectConnections.resize(server.bindery.objects.size());
    return true;
}

// A private server's log: beside its socket (server.sock -> server.log),
// in the directory only its account may enter.
std::string privateLogPath(const std::string &socketPath)
{
    std::string base = socketPath;
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".sock") == 0)
        base.resize(base.size() - 5);
    return base + ".log";
}

// Listens where systemd's socket unit says, or on a socket of its own.
// False, with the cause logged, when neither can be had.
bool takeListener(Server &server, UniqueFd &listener, std::string &path, bool &activated)
{
    int passed = -1;
    std::string error;
    switch (takeActivationSocket(passed, path, error)) {
    case Activation::kTaken:
        listener.reset(passed);
        activated = true;
        return true;
    case Activation::kBad: logLine("%s", error.c_str()); return false;
    case Activation::kNone: break;
    }
    const ServerOptions &options = server.options;
    path = options.socketPath;
    if (!chooseSocketDirectory(server, path))
        return false;
    // Identity comes from the peer credentials, so the shared socket can be
    // open to every account; a private one is for its owner only.
    listener = openListener(server, path, options.privateMode ? 0600 : 0666);
    if (!listener.valid()) {
        removeSocket(server);
        return false;
    }
    return true;
}

}  // namespace

// On every way out of a run, what is queued still reaches a reader that
// reads; one that has stalled does not hold the exit for long.
constexpr std::chrono::seconds kLogDrainWait{2};
struct LogDrainer {
    ~LogDrainer() { logSinkDrain(kLogDrainWait); }
};

int runServer(const ServerOptions &options) { return runServer(options, systemDirectory()); }

int runServer(const ServerOptions &options, const DirectorySource &accounts)
{
    LogDrainer drainer;
    Server server;
    server.options = options;
    server.uid = ::geteuid();
    server.chosenNames = options.chosenNames || options.privateMode;
    server.startTime = static_cast<uint64_t>(std::time(nullptr));
    if (options.privateMode && options.idleExitSeconds < 0)
        server.options.idleExitSeconds = kPrivateIdleExitSeconds;
    server.maxClients = raiseDescriptorLimit();
    // Buffers of a few hundred kilobytes come and go with bursts of output:
    // a fixed threshold keeps each in its own mapping, handed back to the
    // system when freed, where the adaptive one would let them settle in
    // the heap for good.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    UniqueFd signalFd = openSignalFd(options.privateMode);
    if (!signalFd.valid()) {
        logLine("signalfd: %s", std::strerror(errno));
        return 1;
    }
    if (!loadBindery(server, accounts))
        return 1;
    loadMissedCalls(server);
    // The loop's own descriptor before the socket: a server short of
    // descriptors says so before any station can connect, rather than
    // after it has said it is serving.
    UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd.valid()) {
        logLine("epoll: %s", std::strerror(errno));
        return 1;
    }
    server.epollFd = epollFd.get();

    UniqueFd listener;
    std::string path;
    bool activated = false;
    if (!takeListener(server, listener, path, activated))
        return 1;
    // A private server runs detached, its standard error on /dev/null: its
    // log goes to a file the account can read. Only what went wrong before
    // there was a socket (and so a directory of its own) goes to stderr.
    bool toFile = false;
    if (options.privateMode && !activated) {
        std::string error;
        toFile = logSinkToFile(privateLogPath(path), kLogFileCap, error);
        if (!toFile)
            logLine("%s; logging to standard error", error.c_str());
    }
    logLine("serving %zu users on %s%s%s", server.bindery.objects.size(), path.c_str(),
            activated ? " (socket from systemd)" : "",
            server.chosenNames ? " (chosen names allowed)" : "");
    int status = serveUntilStopped(server, listener.get(), signalFd.get());
    for (const auto &client : server.clients)
        dropClient(server, *client, "the server is ending");
    server.toFlush.clear();
    server.clients.clear();
    listener.reset();
    removeSocket(server);
    if (toFile) {
        logSinkDrain(kLogDrainWait);
        logSinkToStream(2);
    }
    return status;
}
