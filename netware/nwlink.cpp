// The link to the file server: a Unix socket on this host, or ssh running
// the relay on the server's host, its standard input and output one end of
// a socket pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "netware/nwlink.h"
#include "pc/pc.h"
#include "wire/socketpaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counted in bytes. Older text is dropped from the front, since NWSshComplaint wants only the last
// line.
constexpr std::size_t kMaxSshSaid = 4096;
// The shell's status for a command it cannot find. ExecInChild exits with it too when execvp
// fails, so FateOf gives kNoRelay for both.
constexpr int kRemoteCommandNotFound = 127;
// ssh exits with 255 for an error of its own and otherwise passes on the remote command's status.
constexpr int kSshOwnFailure = 255;
// ssh -G reads only configuration, but a name in it may need resolving.
constexpr int kSshConfigLimitMs = 2000;

[[noreturn]] void ExecInChild(int stdinFd, int stdoutFd, int stderrFd,
                              const std::vector<std::string> &args) {
    ::setsid();
    NWPrepareChild(stdinFd, stdoutFd, stderrFd);
    std::vector<char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(kRemoteCommandNotFound);
}

// Takes a raw waitpid status. A child killed by a signal has no exit code to look at, so it is
// sorted out first.
NWLinkFate FateOf(int status) {
    if (!WIFEXITED(status)) {
        return NWLinkFate::kEnded;
    }
    switch (WEXITSTATUS(status)) {
    case fsp::kRelayNoServer: return NWLinkFate::kNoServer;
    case kSshOwnFailure: return NWLinkFate::kSshFailed;
    case kRemoteCommandNotFound: return NWLinkFate::kNoRelay;
    default: return NWLinkFate::kEnded;
    }
}

// getifaddrs may list an interface without an address, hence the null check before the family is
// read.
bool IsUsableLanAddress(const sockaddr *pAddr, unsigned flags) {
    if (pAddr == nullptr || pAddr->sa_family != AF_INET || (flags & IFF_UP) == 0 ||
        (flags & IFF_LOOPBACK) != 0) {
        return false;
    }
    in_addr_t addr = reinterpret_cast<const sockaddr_in *>(pAddr)->sin_addr.s_addr;
    return !NWIsLoopback(addr) && addr != htonl(INADDR_ANY);
}

// What the pipe of ssh -G gives, read as it comes.
struct PipeText {
    int fd = -1;
    bool bEnded = false;
    std::string text;
};

void OnPipeReadable(int fd, void *pContext) {
    auto &pipe = *static_cast<PipeText *>(pContext);
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        pipe.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe.bEnded = true;
    }
}

bool PipeEnded(void *pContext) { return static_cast<PipeText *>(pContext)->bEnded; }

}  // namespace

// Never negative, because poll would take a negative timeout as wait for ever. Fractions are cut
// off, so 0.9 ms left already counts as 0.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

void NWPrepareChild(int stdinFd, int stdoutFd, int stderrFd) {
    ::dup2(stdinFd, 0);
    ::dup2(stdoutFd, 1);
    ::dup2(stderrFd, 2);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP, SIGWINCH, SIGCHLD}) {
        ::signal(sig, SIG_DFL);
    }
}

// Returns true once the fork has worked; whether ssh could run or connect shows only later,
// through the stream and NWEndSshChild. This side's copies of theirs and errorsWrite close on
// return, which lets the station see end of file when ssh goes. Only the station's own ends are
// made non-blocking; ssh's stay blocking.
bool NWOpenSshLink(const NWSshTarget &target, UniqueFd &stream, NWSshChild &child) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd errorsRead(errors[0]), errorsWrite(errors[1]);
    std::vector<std::string> args = NWSshArguments(target);
    pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        ExecInChild(theirs.get(), theirs.get(), errorsWrite.get(), args);
    }
    ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(errorsRead.get(), F_SETFL, ::fcntl(errorsRead.get(), F_GETFL) | O_NONBLOCK);
    // The caller's stream and child are touched only from here on, so a failed call leaves them as
    // they were.
    stream.reset(ours.release());
    child.errors.reset(errorsRead.release());
    child.pid = pid;
    child.said.clear();
    return true;
}

// Relies on the pipe being non-blocking: it reads until nothing is waiting, then returns with the
// pipe open for the next call. End of file closes it, and later calls do nothing.
void NWCollectSshErrors(NWSshChild &child) {
    if (!child.errors.valid()) {
        return;
    }
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(child.errors.get(), buffer, sizeof buffer);
        if (n > 0) {
            child.said.append(buffer, static_cast<std::size_t>(n));
            // With 4000 bytes held and 1024 more read, the first 928 go and 4096 stay.
            if (child.said.size() > kMaxSshSaid) {
                child.said.erase(0, child.said.size() - kMaxSshSaid);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            child.errors.reset();
        }
        return;
    }
}

NWLinkFate NWEndSshChild(NWSshChild &child, std::chrono::milliseconds grace) {
    if (child.pid < 0) {
        return NWLinkFate::kNone;
    }
    // A stream that ended shows before its process has: a moment's grace
    // lets ssh's exit status arrive.
    Clock::time_point deadline = Clock::now() + grace;
    NWLinkFate fate = NWLinkFate::kRunning;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done == child.pid) {
            fate = FateOf(status);
            break;
        }
        if (done < 0) {
            fate = NWLinkFate::kEnded;
            break;
        }
        if (MillisecondsLeft(deadline) == 0) {
            ::kill(child.pid, SIGTERM);
            while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {}
            break;
        }
        PCSleepFor(2);
    }
    child.pid = -1;
    NWCollectSshErrors(child);
    child.errors.reset();
    return fate;
}

// Line ends are stripped first, or the last line would come out empty: "one\r\ntwo\r\n" gives
// "two".
std::string NWSshComplaint(const NWSshChild &child) {
    std::string_view said = child.said;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) {
        said.remove_suffix(1);
    }
    std::size_t newline = said.find_last_of('\n');
    if (newline != std::string_view::npos) {
        said = said.substr(newline + 1);
    }
    // It goes to the user's terminal: printable ASCII only.
    std::string shown;
    for (char c : said) {
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return shown;
}

bool NWIsLoopback(in_addr_t addrNetworkOrder) { return (ntohl(addrNetworkOrder) >> 24) == 127; }

// connect on a UDP socket makes the kernel choose a route and source address, which getsockname
// then reads back. The port only fills the address. pAddress is written on success alone, and the
// result may be a loopback address.
bool NWLocalAddressToward(const std::string &host, in_addr *pAddress) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *pResult = nullptr;
    if (::getaddrinfo(host.c_str(), "9", &hints, &pResult) != 0 || pResult == nullptr) {
        return false;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bool bFound = false;
    if (fd.valid() && ::connect(fd.get(), pResult->ai_addr, pResult->ai_addrlen) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
            local.sin_addr.s_addr != htonl(INADDR_ANY)) {
            *pAddress = local.sin_addr;
            bFound = true;
        }
    }
    ::freeaddrinfo(pResult);
    return bFound;
}

bool NWLanAddress(in_addr *pAddress) {
    // Any address past this host picks the default route; 192.0.2.1 is kept
    // for documentation and is never a real peer. Nothing is sent.
    in_addr viaDefault{};
    // Without a default route this fails or gives nothing usable, and the interfaces are searched
    // instead.
    if (NWLocalAddressToward("192.0.2.1", &viaDefault) && !NWIsLoopback(viaDefault.s_addr)) {
        *pAddress = viaDefault;
        return true;
    }
    ifaddrs *pList = nullptr;
    if (::getifaddrs(&pList) != 0) {
        return false;
    }
    bool bFound = false;
    for (ifaddrs *p = pList; p != nullptr && !bFound; p = p->ifa_next) {
        if (IsUsableLanAddress(p->ifa_addr, p->ifa_flags)) {
            *pAddress = reinterpret_cast<const sockaddr_in *>(p->ifa_addr)->sin_addr;
            bFound = true;
        }
    }
    ::freeifaddrs(pList);
    return bFound;
}

std::string NWSshHostName(const NWSshTarget &target) {
    std::vector<std::string> args = {"ssh", "-G"};
    if (!target.port.empty()) {
        args.insert(args.end(), {"-p", target.port});
    }
    if (!target.user.empty()) {
        args.insert(args.end(), {"-l", target.user});
    }
    args.insert(args.end(), {"--", target.host});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return target.host;
    }
    UniqueFd outRead(out[0]), outWrite(out[1]);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = ::fork();
    if (pid < 0) {
        return target.host;
    }
    if (pid == 0) {
        ExecInChild(devNull.get(), outWrite.get(), devNull.get(), args);
    }
    outWrite.reset();
    ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
    PipeText pipe;
    PCWatchDescriptor(outRead.get(), OnPipeReadable, &pipe);
    PCRunUntil(PCMonotonicMs() + kSshConfigLimitMs, PipeEnded, &pipe);
    PCUnwatchDescriptor(outRead.get());
    const std::string &text = pipe.text;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    std::string_view view = text;
    while (!view.empty()) {
        std::size_t newline = view.find('\n');
        std::string_view line = view.substr(0, newline);
        view = newline == std::string_view::npos ? std::string_view() : view.substr(newline + 1);
        if (line.starts_with("hostname ") && line.size() > 9) {
            return std::string(line.substr(9));
        }
    }
    return target.host;
}
