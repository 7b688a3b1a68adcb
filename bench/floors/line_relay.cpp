// line-relay: the least a chat can do, for comparison. Each typed key is
// echoed; Enter sends the line as one UDP datagram to the peer; a datagram
// that comes in is one write to the terminal. No screen, no frame, no
// colours: what is left of a received line is one poll, one recvfrom and
// one write.
//
//   line-relay OWN_PORT PEER_PORT     (both on 127.0.0.1)
//
// Ctrl-D or Ctrl-C ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

sockaddr_in Loopback(int iPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(iPort));
    return a;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: line-relay OWN_PORT PEER_PORT\n");
        return 2;
    }
    const sockaddr_in own = Loopback(std::atoi(argv[1]));
    const sockaddr_in peer = Loopback(std::atoi(argv[2]));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&own), sizeof own) != 0) {
        std::perror("line-relay: bind");
        return 1;
    }
    termios saved{};
    const bool bTty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (bTty) {
        termios raw = saved;
        cfmakeraw(&raw);
        raw.c_oflag |= OPOST | ONLCR;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    }
    (void)!write(STDOUT_FILENO, "line-relay ready\r\n", 18);
    char line[256];
    std::size_t uLength = 0;
    bool bDone = false;
    while (!bDone) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents & POLLIN) {
            char in[258];
            const ssize_t n = recvfrom(fd, in, sizeof in - 2, 0, nullptr, nullptr);
            if (n >= 0) {
                in[n] = '\r';
                in[n + 1] = '\n';
                (void)!write(STDOUT_FILENO, in, static_cast<std::size_t>(n) + 2);
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char keys[256];
            const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                const char c = keys[i];
                if (c == 3 || c == 4) {
                    bDone = true;
                } else if (c == '\r' || c == '\n') {
                    sendto(fd, line, uLength, 0, reinterpret_cast<const sockaddr *>(&peer),
                           sizeof peer);
                    uLength = 0;
                    (void)!write(STDOUT_FILENO, "\r\n", 2);
                } else if (uLength < sizeof line) {
                    line[uLength++] = c;
                    (void)!write(STDOUT_FILENO, &c, 1);
                }
            }
        }
    }
    if (bTty)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    close(fd);
    return 0;
}
