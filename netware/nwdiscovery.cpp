// Where the NetWare client finds its server: QUILLOR_SERVER or the
// configuration file's `server` (a socket path, or ssh:// for a server on
// another host), the host's shared server, or this account's private one,
// which the client starts (and starts again after it has gone) when none
// answers. A shared server that is configured, or installed on this host,
// but not answering is tried again and again, never put aside for a
// private one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "netware/nwclient.h"
#include "pc/pc.h"
#include "wire/socketpaths.h"

namespace nwclient {

namespace {

// What start-up has to say that does not stop it (the places passed over,
// the servers refused for another): the program prints it before the
// screen comes up. A cause that stops it is NWSetFailureCause's.
void SayAtStartUp(bool bStartUp, const std::string &line) {
    if (bStartUp) {
        NWAddStartUpNote(line);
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
    Client().bHaveStarted = true;
    Client().lastStart = Clock::now();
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
        NWPrepareChild(devNull, devNull, devNull);
        ::execv(program.c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return true;
}

// The server's bind settles who runs it when two stations start at once:
// both keep knocking until one server answers.
NWCCODE UsePrivateServer(Clock::time_point deadline) {
    std::string path;
    if (!ChoosePrivatePlace(true, path)) {
        return kErrNoServer;
    }
    Client().server.path = path;
    Client().server.kind = ServerKind::kPrivate;
    Client().server.bMayStartPrivate = true;
    std::string why;
    if (ConnectSocket(path, ServerKind::kPrivate, deadline, &why)) {
        return LogIn(deadline);
    }
    if (!why.empty()) {
        NWSetFailureCause(why);
        return kErrNoServer;
    }
    if (!StartPrivateServer()) {
        NWSetFailureCause(std::string(NWFailureCause()) + "; no " + kServerProgram +
                          " beside this program to start");
        return kErrNoServer;
    }
    while (MillisecondsLeft(deadline) > 0) {
        why.clear();
        if (ConnectSocket(path, ServerKind::kPrivate, deadline, &why)) {
            return LogIn(deadline);
        }
        if (!why.empty()) {
            NWSetFailureCause(why);
            return kErrNoServer;
        }
        PCSleepFor(20);
    }
    NWSetFailureCause(std::string(kServerProgram) + " was started, but nothing answered on " +
                      path + " in time");
    return kErrNoServer;
}

// The shared server's directory stays while its service is installed, even
// while it is stopped.
bool SharedServerInstalled() {
    struct stat st;
    return ::stat(fsp::parentDirectory(fsp::kSharedSocketPath).c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// A failure of this side (nothing answers), not an answer of the server's.
bool ServerAway(NWCCODE code) { return (code & 0xFF00) == 0x8800; }

// Start-up with the server away: the program comes up, and the client
// keeps trying.
NWCCODE StartWithServerAway() {
    Client().lastAttempt = Clock::now();
    return 0;
}

// Through SSH: ssh's own failures (host unknown, key refused, no
// quillor-server there) end start-up with what ssh said; a server that is
// away, or SSH that is still connecting, is tried again later.
NWCCODE StartThroughSsh(Clock::time_point deadline) {
    Clock::time_point sshDeadline = std::max(deadline, DeadlineIn(kSshStartLimit));
    Client().lastFate = NWLinkFate::kNone;
    Client().lastComplaint.clear();
    Client().iSshTries = 1;
    if (!OpenLink(sshDeadline)) {
        NWSetFailureCause("cannot run ssh for " + Client().server.path);
        return kErrNoServer;
    }
    NWCCODE code = ContinueLogIn(sshDeadline);
    if (code == 0 || Client().conn.bAwaitingPing) {
        return code == 0 ? 0 : StartWithServerAway();
    }
    if (Client().lastFate == NWLinkFate::kSshFailed || Client().lastFate == NWLinkFate::kNoRelay) {
        NWSetFailureCause(Client().lastComplaint.empty()
                              ? "ssh to " + Client().server.ssh.host + " failed"
                              : Client().lastComplaint);
        return kErrNoServer;
    }
    if ((Client().lastFate == NWLinkFate::kNoServer || Client().lastFate == NWLinkFate::kEnded) &&
        !Client().lastComplaint.empty()) {
        SayAtStartUp(true, Client().lastComplaint + "; still trying");
    }
    return ServerAway(code) ? StartWithServerAway() : code;
}

}  // namespace

NWCCODE ChooseServerAndLogIn(Clock::time_point deadline) {
    Client().server = ServerChoice();
    NWClearStartUpNotes();
    NWSetFailureCause("");
    NWSettings settings = NWLoadSettings();
    for (const std::string &problem : settings.problems) {
        if (problem != settings.fatal) {
            SayAtStartUp(true, problem);
        }
    }
    Client().ipxAddressSetting = settings.ipxAddress;
    Client().bCallsOffSetting = settings.bCallsOff;
    Client().bSettingsRead = true;
    // The server meant is not known, or cannot be: no other is put in its
    // place.
    if (!settings.fatal.empty()) {
        NWSetFailureCause(settings.fatal);
        return kErrNoServer;
    }
    if (!settings.server.empty()) {
        Client().server.path = settings.server;
        // Named in the file, it is this host's server for good; named in
        // the environment, a socket path is a one-off, tried once.
        Client().server.bKeepTrying = settings.bServerFromFile;
        Client().server.bLanWide = settings.bServerFromFile;
        if (NWIsSshUrl(settings.server)) {
            if (!NWParseSshUrl(settings.server, Client().server.ssh)) {
                NWSetFailureCause("not a server address: " + settings.server);
                return kErrNoServer;
            }
            Client().server.bSsh = true;
            Client().server.bKeepTrying = true;
            Client().server.bLanWide = true;
            return StartThroughSsh(deadline);
        }
        Client().server.kind = ServerKind::kNamed;
        std::string why;
        NWCCODE code = ConnectAndLogIn(Client().server.path, ServerKind::kNamed, deadline, &why);
        if (!why.empty()) {
            NWSetFailureCause(why);
            return code;
        }
        return code != 0 && Client().server.bKeepTrying && ServerAway(code) ? StartWithServerAway()
                                                                            : code;
    }
    Clock::time_point probeDeadline = std::min(deadline, DeadlineIn(kSharedProbeLimit));
    uint8_t flags = 0;
    std::string why;
    if (ConnectSocket(fsp::kSharedSocketPath, ServerKind::kShared, probeDeadline, &why) &&
        Ping(probeDeadline, &flags)) {
        Client().server.path = fsp::kSharedSocketPath;
        Client().server.kind = ServerKind::kShared;
        Client().server.bLanWide = true;
        return LogIn(deadline);
    }
    if (!why.empty()) {
        SayAtStartUp(true, why + "; using this account's own server");
    }
    CloseLink();
    if (why.empty() && SharedServerInstalled()) {
        Client().server.path = fsp::kSharedSocketPath;
        Client().server.kind = ServerKind::kShared;
        Client().server.bKeepTrying = true;
        Client().server.bLanWide = true;
        return StartWithServerAway();
    }
    return UsePrivateServer(deadline);
}

bool ChooseStationAddress(in_addr *pAddress) {
    if (Client().server.bSsh &&
        NWLocalAddressToward(NWSshHostName(Client().server.ssh), pAddress)) {
        return true;
    }
    if (Client().server.bLanWide && NWLanAddress(pAddress)) {
        return true;
    }
    pAddress->s_addr = htonl(INADDR_LOOPBACK);
    return true;
}

// Logs in again after the connection was lost, at most every
// kReconnectSpacing, and without waiting for a private server it had to
// start (the next attempt finds it).
NWCCODE Reconnect(Clock::time_point deadline) {
    if (Client().conn.bAwaitingPing) {
        return ContinueLogIn(deadline);
    }
    Clock::time_point now = Clock::now();
    if (now - Client().lastAttempt <
        (Client().server.bSsh ? SshRetryDelay(Client().iSshTries) : kReconnectSpacing)) {
        return kErrNoServer;
    }
    Client().lastAttempt = now;
    if (Client().server.bSsh) {
        ++Client().iSshTries;
        return OpenLink(deadline) ? ContinueLogIn(deadline) : kErrNoServer;
    }
    // The private place is chosen again: the old one may have gone, or be
    // another account's now.
    if (Client().server.kind == ServerKind::kPrivate &&
        !ChoosePrivatePlace(false, Client().server.path)) {
        return kErrNoServer;
    }
    std::string why;
    if (ConnectSocket(Client().server.path, Client().server.kind, deadline, &why)) {
        return LogIn(deadline);
    }
    bool bMayRestart = !Client().bHaveStarted || now - Client().lastStart >= kRestartSpacing;
    if (Client().server.bMayStartPrivate && bMayRestart && why.empty()) {
        StartPrivateServer();
    }
    return kErrNoServer;
}

}  // namespace nwclient

int16_t NWOnPrivateServer(void) {
    return nwclient::Client().server.kind == nwclient::ServerKind::kPrivate ? 1 : 0;
}
