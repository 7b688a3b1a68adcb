// unix-echo: the least a file server can do, for comparison. It accepts
// stations on a Unix socket and answers every request frame with itself,
// marked as the response (kind | 0x80): one epoll_wait, one recv and one
// send a request, no decoding beyond the frame's length, nothing kept.
//
//   unix-echo SOCKET_PATH
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeader = 12;
constexpr uint8_t kResponseBit = 0x80;

struct Client {
    int fd;
    std::vector<uint8_t> in;
};

uint32_t FrameLength(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Answers the whole frames read so far; false when the station is to go.
bool Serve(Client &c)
{
    uint8_t chunk[16384];
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    c.in.insert(c.in.end(), chunk, chunk + n);
    std::size_t at = 0;
    while (c.in.size() - at >= kHeader) {
        const uint32_t length = FrameLength(&c.in[at]);
        if (length < kHeader || length > 4096)
            return false;
        if (c.in.size() - at < length)
            break;
        c.in[at + 5] |= kResponseBit;
        at += length;
    }
    if (at > 0 && send(c.fd, c.in.data(), at, MSG_NOSIGNAL) != static_cast<ssize_t>(at))
        return false;
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: unix-echo SOCKET_PATH\n");
        return 2;
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    unlink(argv[1]);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0) {
        std::perror("unix-echo");
        return 1;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &event);
    epoll_event events[256];
    for (;;) {
        const int count = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < count; ++i) {
            auto *c = static_cast<Client *>(events[i].data.ptr);
            if (c == nullptr) {
                for (;;) {
                    const int fd =
                        accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0)
                        break;
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.ptr = new Client{fd, {}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                }
            } else if (!Serve(*c)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                close(c->fd);
                delete c;
            }
        }
    }
}
