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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileserver/socketpaths.h"
#include "netware/nwclient.h"

namespace nwclient {

ServerChoice g_server;
Clock::time_point g_lastAttempt{};

namespace {

Clock::time_point g_lastStart{};
bool g_bHaveStarted = false;

// What start-up has to say on standard error (the screen is not up yet):
// the places passed over and the servers refused, with their causes.
void SayAtStartUp(bool bStartUp, const std::string &line) {
    if (bStartUp) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    }
}

// The private server's place by the rule the server itself follows, so the
// two meet; the places passed over said at start-up only.
bool ChoosePrivatePlace(bool bStartUp, std::string &path) {
    fsp::SocketDir dir;
    std::vector<std::string> reasons;
    bool bChosen = fsp::choosePrivateDir(dir, reasons);
    for (const std::string &reason : reasons) {
        SayAtStartUp(bStartUp, bChosen ? reason + "; using " + dir.path + " instead" : reason);
    }
    if (bChosen) {
        path = dir.path + "/" + fsp::kPrivateSocketName;
    }
    return bChosen;
}

// The server of this installation: beside the station in the build
// (build/bin), or in the sbin beside its bin once installed (/usr/bin/quillor,
// /usr/sbin/quillor-server).
std::string ServerBesideThisProgram() {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    std::string dir(exe, static_cast<std::size_t>(n));
    std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    dir.resize(slash + 1);
    std::string candidates[] = {dir + kServerProgram, dir + "../sbin/" + kServerProgram};
    for (const std::string &path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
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
    std::string path;
    if (!ChoosePrivatePlace(true, path)) {
        return kErrNoServer;
    }
    g_server.path = path;
    g_server.kind = ServerKind::kPrivate;
    g_server.bMayStartPrivate = true;
    std::string why;
    if (ConnectSocket(path, ServerKind::kPrivate, deadline, &why)) {
        return LogIn(deadline);
    }
    if (!why.empty()) {
        SayAtStartUp(true, why);
        return kErrNoServer;
    }
    if (!StartPrivateServer()) {
        return kErrNoServer;
    }
    while (MillisecondsLeft(deadline) > 0) {
        why.clear();
        if (ConnectSocket(path, ServerKind::kPrivate, deadline, &why)) {
            return LogIn(deadline);
        }
        if (!why.empty()) {
            SayAtStartUp(true, why);
            return kErrNoServer;
        }
        ::usleep(20000);
    }
    return kErrNoServer;
}

}  // namespace

NWCCODE ChooseServerAndLogIn(Clock::time_point deadline) {
    const char *pServer = std::getenv("QUILLOR_SERVER");
    if (pServer != nullptr && *pServer != '\0') {
        g_server.path = pServer;
        g_server.kind = ServerKind::kNamed;
        g_server.bMayStartPrivate = false;
        std::string why;
        NWCCODE code = ConnectAndLogIn(g_server.path, ServerKind::kNamed, deadline, &why);
        if (!why.empty()) {
            SayAtStartUp(true, why);
        }
        return code;
    }
    Clock::time_point probeDeadline = std::min(deadline, DeadlineIn(kSharedProbeLimit));
    uint8_t flags = 0;
    std::string why;
    if (ConnectSocket(fsp::kSharedSocketPath, ServerKind::kShared, probeDeadline, &why) &&
        Ping(probeDeadline, &flags)) {
        g_server.path = fsp::kSharedSocketPath;
        g_server.kind = ServerKind::kShared;
        g_server.bMayStartPrivate = false;
        return LogIn(deadline);
    }
    if (!why.empty()) {
        SayAtStartUp(true, why + "; using this account's own server");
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
    // The private place is chosen again: the old one may have gone, or be
    // another account's now.
    if (g_server.kind == ServerKind::kPrivate && !ChoosePrivatePlace(false, g_server.path)) {
        return kErrNoServer;
    }
    std::string why;
    if (ConnectSocket(g_server.path, g_server.kind, deadline, &why)) {
        return LogIn(deadline);
    }
    bool bMayRestart = !g_bHaveStarted || now - g_lastStart >= kRestartSpacing;
    if (g_server.bMayStartPrivate && bMayRestart && why.empty()) {
        StartPrivateServer();
    }
    return kErrNoServer;
}

}  // namespace nwclient
