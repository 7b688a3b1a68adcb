// udp-first-contact: whether the kernel keeps a burst of UDP datagrams in
// order between two hosts that have never exchanged one. Plain sockets, no
// Quillor code: what it shows is the network's, not the chat's.
//
//   udp-first-contact MODE LINES NETNS=IP...     (two hosts or more, root)
//
// The hosts are network namespaces (by their name under /run/netns) in a
// ring, and each pair of neighbours holds one conversation, as bench/scripts/
// lan-scale pairs its stations: host h calls host h + 1. Every side is a
// thread in its host's namespace with a socket of its own. Once all are
// bound, every side sends LINES datagrams of a sealed chat packet's size
// (134 bytes) back to back to its peer, all sides at once, and then reads
// its peer's. MODE says what comes first:
//
//   burst   nothing: the first datagram between the hosts starts the burst
//   setup   the chat's call set-up: the called side sends one datagram
//           ("CONNECT"), the caller answers it ("ACK"), and the bursts start
//           when every conversation has had its answer
//
// One line: "sides=N datagrams=N lost=N out_of_place=N reordered_sides=N
// late_not_first=N" (out of place: not at its own position; late: came
// after one sent later than itself), then a line for each of the first few
// sides that saw its datagrams out of order: the order they came in and
// which came late.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kDatagramSize = 134;
constexpr uint16_t kFirstPort = 7000;
constexpr int kSetUpWaitMs = 10000;
constexpr int kFirstLineWaitMs = 10000;
constexpr int kNextLineWaitMs = 2000;
constexpr int kReceiveBufferBytes = 1 << 20;
constexpr std::size_t kShownSides = 5;
constexpr std::size_t kShownLines = 12;

struct Host {
    std::string netns;
    in_addr address{};
};

struct Side {
    const Host *pOwn = nullptr;
    const Host *pPeer = nullptr;
    uint16_t port = 0;  // both sides of a conversation use the same port
    bool bCaller = false;
    std::vector<int> received;
    std::string failure;
};

sockaddr_in AddressOf(const Host &host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = host.address;
    a.sin_port = htons(port);
    return a;
}

bool EnterNetns(const std::string &name)
{
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool bEntered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return bEntered;
}

int BoundSocket(const Side &side)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int iBytes = kReceiveBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &iBytes, sizeof iBytes);
    const sockaddr_in own = AddressOf(*side.pOwn, side.port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&own), sizeof own) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendText(int fd, const sockaddr_in &to, std::string_view text)
{
    char datagram[kDatagramSize] = {};
    std::memcpy(datagram, text.data(), std::min(text.size(), kDatagramSize - 1));
    ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// The next datagram's text, or nothing after waitMs without one.
bool ReceiveText(int fd, int waitMs, std::string &text)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) {
        return false;
    }
    char datagram[kDatagramSize + 1] = {};
    const ssize_t n = ::recv(fd, datagram, kDatagramSize, 0);
    if (n <= 0) {
        return false;
    }
    text.assign(datagram, strnlen(datagram, static_cast<std::size_t>(n)));
    return true;
}

// The called side speaks first; the caller answers what it heard.
bool SetUpCall(int fd, const Side &side)
{
    const sockaddr_in peer = AddressOf(*side.pPeer, side.port);
    std::string text;
    if (!side.bCaller) {
        SendText(fd, peer, "CONNECT");
        return ReceiveText(fd, kSetUpWaitMs, text) && text == "ACK";
    }
    if (!ReceiveText(fd, kSetUpWaitMs, text) || text != "CONNECT") {
        return false;
    }
    SendText(fd, peer, "ACK");
    return true;
}

void RunSide(Side &side, bool bSetUp, int iLines, std::barrier<> &bound, std::barrier<> &set)
{
    int fd = -1;
    if (!EnterNetns(side.pOwn->netns)) {
        side.failure = "cannot enter network namespace " + side.pOwn->netns;
    } else if ((fd = BoundSocket(side)) < 0) {
        side.failure = "cannot bind in " + side.pOwn->netns;
    }
    bound.arrive_and_wait();
    if (fd >= 0 && bSetUp && !SetUpCall(fd, side)) {
        side.failure = "no call set-up in " + side.pOwn->netns;
    }
    set.arrive_and_wait();
    if (fd < 0) {
        return;
    }
    const sockaddr_in peer = AddressOf(*side.pPeer, side.port);
    for (int i = 1; i <= iLines; ++i) {
        SendText(fd, peer, std::to_string(i));
    }
    std::string text;
    int waitMs = kFirstLineWaitMs;
    while (static_cast<int>(side.received.size()) < iLines && ReceiveText(fd, waitMs, text)) {
        side.received.push_back(std::atoi(text.c_str()));
        waitMs = kNextLineWaitMs;
    }
    ::close(fd);
}

bool ParseHost(std::string_view arg, Host &host)
{
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        return false;
    }
    host.netns = std::string(arg.substr(0, eq));
    return ::inet_pton(AF_INET, std::string(arg.substr(eq + 1)).c_str(), &host.address) == 1;
}

std::size_t OutOfPlace(const std::vector<int> &received)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        n += received[i] != static_cast<int>(i + 1) ? 1 : 0;
    }
    return n;
}

// The datagrams that came after one sent later than themselves.
std::vector<int> Late(const std::vector<int> &received)
{
    std::vector<int> late;
    int highest = 0;
    for (int number : received) {
        if (number < highest) {
            late.push_back(number);
        }
        highest = std::max(highest, number);
    }
    return late;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const int iLines = argc > 2 ? std::atoi(argv[2]) : 0;
    std::vector<Host> hosts(static_cast<std::size_t>(argc > 3 ? argc - 3 : 0));
    bool bUsage = (mode != "burst" && mode != "setup") || iLines < 1 || hosts.size() < 2;
    for (std::size_t i = 0; !bUsage && i < hosts.size(); ++i) {
        bUsage = !ParseHost(argv[i + 3], hosts[i]);
    }
    if (bUsage) {
        std::fprintf(stderr, "usage: udp-first-contact burst|setup LINES NETNS=IP NETNS=IP...\n");
        return 2;
    }
    // Conversation h: host h calls host h + 1. Two hosts hold one.
    const std::size_t conversations = hosts.size() == 2 ? 1 : hosts.size();
    std::vector<Side> sides(2 * conversations);
    for (std::size_t h = 0; h < conversations; ++h) {
        const Host &caller = hosts[h];
        const Host &called = hosts[(h + 1) % hosts.size()];
        const auto port = static_cast<uint16_t>(kFirstPort + h);
        Side &calling = sides[2 * h];
        Side &answering = sides[2 * h + 1];
        calling.pOwn = answering.pPeer = &caller;
        calling.pPeer = answering.pOwn = &called;
        calling.port = answering.port = port;
        calling.bCaller = true;
    }
    std::barrier<> bound(static_cast<std::ptrdiff_t>(sides.size()));
    std::barrier<> set(static_cast<std::ptrdiff_t>(sides.size()));
    std::vector<std::thread> threads;
    for (Side &side : sides) {
        threads.emplace_back(RunSide, std::ref(side), mode == "setup", iLines, std::ref(bound),
                             std::ref(set));
    }
    for (std::thread &t : threads) {
        t.join();
    }

    std::size_t received = 0, outOfPlace = 0, reordered = 0, lateNotFirst = 0;
    int iStatus = 0;
    for (const Side &side : sides) {
        if (!side.failure.empty()) {
            std::fprintf(stderr, "udp-first-contact: %s\n", side.failure.c_str());
            iStatus = 1;
        }
        received += side.received.size();
        const std::size_t n = OutOfPlace(side.received);
        outOfPlace += n;
        reordered += n > 0 ? 1 : 0;
        for (int number : Late(side.received)) {
            lateNotFirst += number != 1 ? 1 : 0;
        }
    }
    const std::size_t sent = sides.size() * static_cast<std::size_t>(iLines);
    std::printf("sides=%zu datagrams=%zu lost=%zu out_of_place=%zu reordered_sides=%zu "
                "late_not_first=%zu\n",
                sides.size(), sent, sent - received, outOfPlace, reordered, lateNotFirst);
    std::size_t shown = 0;
    for (const Side &side : sides) {
        if (OutOfPlace(side.received) == 0 || shown == kShownSides) {
            continue;
        }
        ++shown;
        std::printf("  %s from %s:", side.pOwn->netns.c_str(), side.pPeer->netns.c_str());
        for (std::size_t i = 0; i < side.received.size() && i < kShownLines; ++i) {
            std::printf(" %d", side.received[i]);
        }
        std::printf(" ... late:");
        for (int number : Late(side.received)) {
            const auto at = std::find(side.received.begin(), side.received.end(), number);
            std::printf(" %d (position %td)", number, at - side.received.begin() + 1);
        }
        std::printf("\n");
    }
    return iStatus;
}
