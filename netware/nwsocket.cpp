// The connection to a file server on this host: its socket reached through
// a directory that may be trusted, the connect made without blocking, and
// the server behind the socket checked before the stream is used.
//
// A listener whose backlog is full refuses a non-blocking connect on a Unix
// socket at once (EAGAIN: the family has no connect in progress), so the
// connect is tried again from a timer of the station's loop until the
// deadline: keys are read, datagrams taken in and the screen kept up to
// date meanwhile, and a server that never makes room fails the call on time.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wire/socketpaths.h"

#include "netware/nwclient.h"
#include "pc/pc.h"

namespace nwclient {

namespace {

// Between two tries of a listener whose backlog is full. A slot in the
// backlog is taken within a few milliseconds of its freeing by whoever
// waits for it, so the station asks often; each try is one system call.
constexpr int kConnectRetryMs = 2;

// "refusing the server at PATH: WHY" in *pWhy, for the caller to say.
bool Refuse(const std::string &path, const std::string &why, std::string *pWhy) {
    if (pWhy != nullptr) {
        *pWhy = "refusing the server at " + path + ": " + why;
    }
    return false;
}

// The directory of path, opened once so that it cannot be swapped between
// the checks and the connect, if a server of this kind may be in it (see
// socketpaths.h).
bool OpenTrustedDirectory(const std::string &path, ServerKind kind, fsp::SocketDir &dir,
                          std::string *pWhy) {
    std::string why;
    if (!fsp::openSocketDir(fsp::parentDirectory(path), dir, why)) {
        // No folder: no server there now (a stopped service's folder may
        // go with it), but the cause is said should start-up end here.
        NWSetFailureCause("cannot connect to " + path + ": its folder " +
                          fsp::parentDirectory(path) + ": " + why);
        return false;
    }
    if (kind == ServerKind::kPrivate && (dir.owner != ::geteuid() || (dir.mode & 0077) != 0)) {
        return Refuse(path, dir.path + " is not a directory of this account alone", pWhy);
    }
    why = fsp::openToOthers(dir);
    return why.empty() || Refuse(path, why, pWhy);
}

// The socket's address through the opened directory.
bool SocketAddress(const std::string &path, const fsp::SocketDir &dir, sockaddr_un &address) {
    std::string inside = fsp::pathInside(dir, fsp::nameIn(path));
    if (inside.size() >= sizeof address.sun_path) {
        NWSetFailureCause("cannot connect to " + path + ": the socket's name is too long");
        return false;
    }
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, inside.c_str(), inside.size() + 1);
    return true;
}

struct ConnectAttempt {
    int fd;
    const sockaddr_un *pAddress;
    int error;  // 0 once connected; EAGAIN while the backlog has no room
};

int TryConnect(int fd, const sockaddr_un &address) {
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0
                                                                                            : errno;
}

void OnConnectRetry(void *pContext) {
    auto *pAttempt = static_cast<ConnectAttempt *>(pContext);
    if (pAttempt->error == EAGAIN) {
        pAttempt->error = TryConnect(pAttempt->fd, *pAttempt->pAddress);
    }
}

bool ConnectSettled(void *pContext) {
    return static_cast<ConnectAttempt *>(pContext)->error != EAGAIN;
}

// Connects the non-blocking socket fd: 0, or the error (EAGAIN when the
// backlog had no room by the deadline).
int ConnectThroughLoop(int fd, const sockaddr_un &address, Clock::time_point deadline) {
    ConnectAttempt attempt{fd, &address, TryConnect(fd, address)};
    if (attempt.error != EAGAIN || MillisecondsLeft(deadline) == 0) {
        return attempt.error;
    }
    PCConsoleFlush();
    const int iTimer = PCStartTimer(kConnectRetryMs, kConnectRetryMs, OnConnectRetry, &attempt);
    PCRunUntil(LoopDeadline(deadline), ConnectSettled, &attempt);
    PCStopTimer(iTimer);
    return attempt.error;
}

// Why the server behind the connected socket may not be trusted; "" when
// it may.
std::string Distrust(int fd, const fsp::SocketDir &dir, bool bPrivate) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return "no credentials on its socket";
    }
    if (!fsp::trustedServer(cred.uid, dir, bPrivate)) {
        return "it runs as another account (uid " +
               std::to_string(static_cast<unsigned long>(cred.uid)) + ")";
    }
    return "";
}

}  // namespace

bool ConnectSocket(const std::string &path, ServerKind kind, Clock::time_point deadline,
                   std::string *pWhy) {
    fsp::SocketDir dir;
    sockaddr_un address;
    if (path.empty() || !OpenTrustedDirectory(path, kind, dir, pWhy) ||
        !SocketAddress(path, dir, address)) {
        return false;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return false;
    }
    const LoginUnderWay underWay;
    const int error = ConnectThroughLoop(fd.get(), address, deadline);
    if (error != 0) {
        NWSetFailureCause("cannot connect to " + path + ": " + std::strerror(error));
        // A socket this account may not use is no server that is away:
        // trying again will not mend it.
        if ((error == EACCES || error == EPERM) && pWhy != nullptr) {
            *pWhy = NWFailureCause();
        }
        return false;
    }
    const std::string why = Distrust(fd.get(), dir, kind == ServerKind::kPrivate);
    if (!why.empty()) {
        return Refuse(path, why, pWhy);
    }
    AdoptStream(std::move(fd));
    return true;
}

}  // namespace nwclient
