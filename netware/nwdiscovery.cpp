// Where the NetWare client finds its server: QUILLOR_SERVER, the host's
// shared server, or this account's private one, which the client starts
// (and starts again after it has gone) when none answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "fileserver/socketpaths.h"
#include "netware/nwclient.h"
#include "pc/pc.h"

namespace nwclient {

ServerChoice g_server;
Clock::time_point g_lastAttempt{};

namespace {

Clock::time_point g_lastStart{};
bool g_bHaveStarted = false;

// Whoever else could enter the directory could put a server of theirs in
// place of ours, so only a directory of this account alone is trusted. A
// directory not made yet is fine: the server makes it.
bool PrivateDirectoryTrusted(const std::string &socketPath) {
    struct stat st;
    if (::lstat(fsp::parentDirectory(socketPath).c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    return fsp::isPrivateDirectory(st, ::geteuid());
}

std::string ServerBesideThisProgram() {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(exe, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    path = path.substr(0, slash + 1) + kServerProgram;
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// quillor-server --private, detached: its own session, no terminal, stdio on
// /dev/null, and a grandchild of ours, so it is never left a zombie here.
bool StartPrivateServer() {
    std::string program = ServerBesideThisProgram();
    if (program.empty()) {
        return false;
    }
    g_bHaveStarted = true;
    g_lastStart = Clock::now();
    const char *argv[] = {kServerProgram, "--private", nullptr};
    pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        ::close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(program.c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// The server's bind settles who runs it when two stations start at once:
// both keep knocking until one server answers.
NWCCODE UsePrivateServer(Clock::time_point deadline) {
    std::string path = fsp::privateSocketPath();
    if (!PrivateDirectoryTrusted(path)) {
        NWSetFailureCause("the directory of " + path + " is not this account's alone");
        return kErrNoServer;
    }
    g_server.path = path;
    g_server.bMayStartPrivate = true;
    if (ConnectSocket(path, deadline)) {
        return LogIn(deadline);
    }
    if (!StartPrivateServer()) {
        NWSetFailureCause(std::string(NWFailureCause()) + "; no " + kServerProgram +
                          " beside this program to start");
        return kErrNoServer;
    }
    while (MillisecondsLeft(deadline) > 0) {
        if (PrivateDirectoryTrusted(path) && ConnectSocket(path, deadline)) {
            return LogIn(deadline);
        }
        PCConsoleFlush();
        ::usleep(20000);
    }
    NWSetFailureCause(std::string(kServerProgram) + " was started, but nothing answered on " + path +
                      " in time");
    return kErrNoServer;
}

}  // namespace

NWCCODE ChooseServerAndLogIn(Clock::time_point deadline) {
    const char *pServer = std::getenv("QUILLOR_SERVER");
    if (pServer != nullptr && *pServer != '\0') {
        g_server.path = pServer;
        g_server.bMayStartPrivate = false;
        return ConnectAndLogIn(g_server.path, deadline);
    }
    Clock::time_point probeDeadline = std::min(deadline, DeadlineIn(kSharedProbeLimit));
    uint8_t flags = 0;
    if (ConnectSocket(fsp::kSharedSocketPath, probeDeadline) && Ping(probeDeadline, &flags)) {
        g_server.path = fsp::kSharedSocketPath;
        g_server.bMayStartPrivate = false;
        return LogIn(deadline);
    }
    g_conn.fd.reset();
    return UsePrivateServer(deadline);
}

// Logs in again after the connection was lost, at most every
// kReconnectSpacing, and without waiting for a private server it had to
// start (the next attempt finds it).
NWCCODE Reconnect(Clock::time_point deadline) {
    Clock::time_point now = Clock::now();
    if (now - g_lastAttempt < kReconnectSpacing) {
        return kErrNoServer;
    }
    g_lastAttempt = now;
    if (ConnectSocket(g_server.path, deadline)) {
        return LogIn(deadline);
    }
    bool bMayRestart = !g_bHaveStarted || now - g_lastStart >= kRestartSpacing;
    if (g_server.bMayStartPrivate && bMayRestart && PrivateDirectoryTrusted(g_server.path)) {
        StartPrivateServer();
    }
    return kErrNoServer;
}

}  // namespace nwclient
