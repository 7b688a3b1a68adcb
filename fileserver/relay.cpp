// The relay: two byte pumps between a pair of descriptors and the server
// socket, in one poll loop. Each direction has a bounded buffer; while it is
// full, that side is not read, so a slow reader holds its writer back
// instead of growing the relay.
#include "fileserver/relay.h"

#include "fileserver/server.h"
#include "wire/protocol.h"

#include <sys/types.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kPumpSize = 65536;
constexpr int kHoldAnswerMs = 5000;

struct Pump {
    int from = -1;
    int to = -1;
    char buffer[kPumpSize];
    size_t start = 0;
    size_t end = 0;
    bool ended = false;   // from has reached its end
    bool failed = false;  // to cannot take more

    size_t held() const { return end - start; }
};

void setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Connects as a station does (see socketpaths.h): through the socket's
// directory, opened and checked once, and only to a server that may be
// believed there. A server that may not sets why, and the relay does not
// carry a station's login to it.
int connectServer(const char *path, std::string &why)
{
    sockaddr_un address{};
    fsp::SocketDir dir;
    if (!fsp::openSocketDir(fsp::parentDirectory(path), dir, why)) {
        why.clear();
        errno = ENOENT;
        return -1;
    }
    why = fsp::openToOthers(dir);
    if (!why.empty())
        return -1;
    std::string inside = fsp::pathInside(dir, fsp::nameIn(path));
    if (std::strlen(path) == 0 || inside.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, inside.c_str(), inside.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
        !fsp::trustedServer(cred.uid, dir, false)) {
        why = "it runs as another account (uid " +
              std::to_string(static_cast<unsigned long>(cred.uid)) + ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

// Before any byte of the station's: HOLD ON DROP, its answer read here and
// not passed on, so the station's own requests and answers stay in step.
// Only the answer's own bytes are read: what the server sends after it is
// the station's. An older server refuses the request it does not know,
// which is as good: the station is then only not held. False when the
// server does not answer.
bool askForHold(int server)
{
    fsp::Bytes request;
    fsp::encodeFrame(fsp::kHoldOnDrop, 0, 0, {}, request, fsp::kMaxRequestFrame);
    if (::send(server, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    uint8_t answer[fsp::kHeaderSize + 256];
    size_t have = 0, want = fsp::kHeaderSize;
    while (have < want) {
        pollfd p{server, POLLIN, 0};
        int ready = ::poll(&p, 1, kHoldAnswerMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t n = ::recv(server, answer + have, want - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
        if (have == fsp::kHeaderSize) {
            want = fsp::readU32(answer);
            if (want < fsp::kHeaderSize || want > sizeof answer)
                return false;
        }
    }
    return answer[5] == (fsp::kHoldOnDrop | fsp::kResponseBit);
}

// Reads what from holds into the free end of the buffer.
void fill(Pump &pump)
{
    if (pump.start == pump.end)
        pump.start = pump.end = 0;
    size_t room = kPumpSize - pump.end;
    if (room == 0 || pump.ended)
        return;
    for (;;) {
        ssize_t n = ::read(pump.from, pump.buffer + pump.end, room);
        if (n > 0) {
            pump.end += static_cast<size_t>(n);
            return;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        pump.ended = true;  // end of stream, or a read error: the side is gone
        return;
    }
}

void drain(Pump &pump)
{
    while (pump.held() > 0 && !pump.failed) {
        ssize_t n =
            ::send(pump.to, pump.buffer + pump.start, pump.held(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(pump.to, pump.buffer + pump.start, pump.held());
        if (n > 0) {
            pump.start += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        pump.failed = true;
    }
}

// The last bytes of a side that has ended go to the other side, which may
// still be reading; waiting stops when it stops taking them.
void flushRest(Pump &pump)
{
    while (pump.held() > 0 && !pump.failed) {
        drain(pump);
        if (pump.held() == 0 || pump.failed)
            return;
        pollfd p{pump.to, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return;
    }
}

short readEvents(const Pump &pump) { return pump.held() < kPumpSize && !pump.ended ? POLLIN : 0; }
short writeEvents(const Pump &pump) { return pump.held() > 0 ? POLLOUT : 0; }

// The server's connection, asked to hold the station's place when the link
// drops; -1 with status set (and the reason told) when there is none.
int connectForRelay(const char *socketPath, int &status)
{
    std::string why;
    int server = connectServer(socketPath, why);
    if (server < 0 && !why.empty()) {
        std::fprintf(stderr, "quillor-server: refusing the server at %s: %s\n",
                     printable(socketPath).c_str(), printable(why).c_str());
        status = 1;
        return -1;
    }
    if (server < 0 || !askForHold(server)) {
        std::fprintf(stderr, "quillor-server: no file server answers on %s: %s\n",
                     printable(socketPath).c_str(),
                     server < 0 ? std::strerror(errno) : "it ended the connection");
        if (server >= 0)
            ::close(server);
        status = kRelayNoServer;
        return -1;
    }
    return server;
}

// Moves bytes both ways until either side ends or fails; the relay's status.
int relayUntilEnd(int inFd, int server, int outFd)
{
    setNonBlocking(inFd);
    setNonBlocking(outFd);
    setNonBlocking(server);

    static Pump up;    // station -> server
    static Pump down;  // server -> station
    up = {};
    down = {};
    up.from = inFd;
    up.to = server;
    down.from = server;
    down.to = outFd;

    int status = 0;
    for (;;) {
        // One entry per descriptor: stdin and stdout may be one socket.
        pollfd fds[3];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) {
            if (events == 0 && fd != outFd)
                return;  // a full buffer: hang-ups of that side wait with it
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].fd == fd) {
                    fds[i].events = static_cast<short>(fds[i].events | events);
                    return;
                }
            }
            fds[count++] = pollfd{fd, events, 0};
        };
        watch(inFd, readEvents(up));
        watch(server, static_cast<short>(writeEvents(up) | readEvents(down)));
        // Watched even with nothing to write, so a reader that goes away
        // (POLLERR on a pipe) ends the relay.
        watch(outFd, writeEvents(down));
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            status = 1;
            break;
        }
        bool outGone = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == outFd && (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
                (fds[i].revents & POLLIN) == 0)
                outGone = true;
        }
        fill(up);
        fill(down);
        drain(up);
        drain(down);
        if (up.failed || down.failed || outGone) {
            status = 0;
            break;
        }
        if (up.ended) {
            flushRest(up);
            break;
        }
        if (down.ended) {
            flushRest(down);
            break;
        }
    }
    return status;
}

}  // namespace

int runRelay(const char *socketPath, int inFd, int outFd)
{
    ::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    int server = connectForRelay(socketPath, status);
    if (server < 0)
        return status;
    status = relayUntilEnd(inFd, server, outFd);
    ::close(server);
    return status;
}
