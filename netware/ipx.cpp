// The IPX driver: IPX packets carried whole in UDP datagrams.
//
// A station's IPX address is network 00000001 (see kStationNetwork) and a
// node made of the IPv4 address and UDP port it has bound, so every station
// has a node of its own and the node alone says where to send. Posted
// listens and sends complete only inside IPXRelinquishControl and the
// console's idle wait (the UDP descriptor is watched there), the way a DOS
// driver completes blocks between the program's polls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netware/ipxwire.h"
#include "netware/netware.h"
#include "netware/nwinternal.h"
#include "netware/nwlink.h"
#include "pc/pc.h"

namespace {

// The UDP tunnel has no routers: every station that shares a file server is
// on one IPX network, and it is number 1 (0 means "this network" in IPX and
// is never a station's own number).
constexpr ipxwire::Network kStationNetwork = {0x00, 0x00, 0x00, 0x01};

// inUseFlag values while the driver holds a block.
constexpr uint8_t kInUseListening = 0xFE;
constexpr uint8_t kInUseSending = 0xFF;

// ECB completion codes.
constexpr uint8_t kCompletedOk = 0x00;
constexpr uint8_t kCompletedCancelled = 0xFC;
constexpr uint8_t kCompletedBadPacket = 0xFD;
constexpr uint8_t kCompletedUndeliverable = 0xFE;
constexpr uint8_t kCompletedFailure = 0xFF;

// Call results.
constexpr int16_t kInitCannotBind = 0xF0;
constexpr int16_t kInitAddressRefused = 0xF1;
constexpr uint8_t kSocketAlreadyOpen = 0xFF;
constexpr uint8_t kSocketTableFull = 0xFE;
constexpr uint8_t kNoPathToDestination = 0xFA;
constexpr uint8_t kBlockRefused = 0xFF;

constexpr std::size_t kMaxOpenSockets = 32;
// Datagrams are taken from the kernel a batch at a time, and only while the
// driver has room to hold a whole batch for want of a listen: the program
// takes one packet a pass, and a burst it has not taken yet waits in the
// kernel's receive buffer rather than being lost. Only what that buffer
// cannot hold is lost, as on a busy wire; it is sized for a few hundred
// chat packets.
constexpr std::size_t kReadBatch = 16;
constexpr std::size_t kMaxHeld = 2 * kReadBatch;
constexpr int kReceiveBufferBytes = 256 * 1024;
constexpr std::size_t kMaxPendingSends = 64;
// A flood of datagrams must not keep one drain from returning.
constexpr int kMaxDatagramsPerDrain = 64;
// Sockets IPXOpenSocket hands out when asked for socket 0.
constexpr uint16_t kFirstDynamicSocket = 0x4000;
constexpr uint16_t kLastDynamicSocket = 0x7FFF;

struct PendingSend {
    ECB *pEcb = nullptr;
    std::array<uint8_t, ipxwire::kMaxPacket> packet{};
    std::size_t size = 0;
    sockaddr_in to{};
    bool bSent = false;
};

struct HeldPacket {
    std::array<uint8_t, ipxwire::kMaxPacket> bytes{};
    std::size_t size = 0;
    ipxwire::Node sender{};
};

struct OpenSocket {
    uint16_t number;  // as stored: high byte first in memory
    std::deque<HeldPacket> held;
};

struct Completion {
    ECB *pEcb;
    uint8_t uCode;
};

UniqueFd g_udp;
ipxwire::Node g_node{};
std::vector<OpenSocket> g_openSockets;
std::vector<ECB *> g_listens;         // in the order they were posted
std::vector<PendingSend> g_sends;
uint16_t g_nextDynamicSocket = kFirstDynamicSocket;
// Packets held, over all sockets.
std::size_t g_uHeld = 0;
// The console's idle wait watches the descriptor only while a batch could
// be taken in; otherwise it would wake for datagrams left in the kernel.
bool g_bWatched = false;
// A read in the console's idle wait found the kernel's queue empty. The
// relinquish that follows need not ask again: the next wait watches the
// descriptor and finds what comes in meanwhile.
bool g_bKernelEmpty = false;

ipxwire::Socket SocketBytes(uint16_t storedSocket) {
    ipxwire::Socket bytes;
    std::memcpy(bytes.data(), &storedSocket, 2);
    return bytes;
}

uint16_t StoredSocket(const ipxwire::Socket &bytes) {
    uint16_t stored;
    std::memcpy(&stored, bytes.data(), 2);
    return stored;
}

OpenSocket *FindSocket(uint16_t storedSocket) {
    auto it = std::find_if(g_openSockets.begin(), g_openSockets.end(),
                           [storedSocket](const OpenSocket &s) { return s.number == storedSocket; });
    return it == g_openSockets.end() ? nullptr : &*it;
}

bool IsSocketOpen(uint16_t storedSocket) { return FindSocket(storedSocket) != nullptr; }

// Marks the blocks done and only then runs their event service routines, so
// a routine may post or close freely.
void Complete(std::span<const Completion> done) {
    if (!done.empty()) {
        PCConsoleWakeNext();
    }
    for (const Completion &c : done) {
        c.pEcb->completionCode = c.uCode;
        c.pEcb->inUseFlag = 0;
    }
    for (const Completion &c : done) {
        if (c.pEcb->ESRAddress != nullptr) {
            c.pEcb->ESRAddress();
        }
    }
}

void CompleteOne(ECB *pEcb, uint8_t uCode) {
    const Completion one{pEcb, uCode};
    Complete(std::span<const Completion>(&one, 1));
}

// The block's fragments, as the caller described them: one or two, the
// first large enough for the header.
bool FragmentsUsable(const ECB &ecb) {
    if (ecb.fragmentCount < 1 || ecb.fragmentCount > 2) {
        return false;
    }
    if (ecb.fragmentDescriptor[0].address == nullptr ||
        ecb.fragmentDescriptor[0].size < ipxwire::kHeaderSize) {
        return false;
    }
    for (uint16_t i = 0; i < ecb.fragmentCount; ++i) {
        if (ecb.fragmentDescriptor[i].address == nullptr && ecb.fragmentDescriptor[i].size != 0) {
            return false;
        }
    }
    return true;
}

// Copies a received packet into the fragments; bytes past the packet are
// cleared so that nothing of an earlier packet can pass for part of this one.
// False when the fragments could not hold all of it.
bool FillFragments(ECB &ecb, std::span<const uint8_t> packet) {
    std::size_t offset = 0;
    for (uint16_t i = 0; i < ecb.fragmentCount; ++i) {
        auto *dest = static_cast<uint8_t *>(ecb.fragmentDescriptor[i].address);
        std::size_t size = ecb.fragmentDescriptor[i].size;
        std::size_t take = std::min(size, packet.size() - offset);
        if (take > 0) {
            std::memcpy(dest, packet.data() + offset, take);
        }
        if (size > take) {
            std::memset(dest + take, 0, size - take);
        }
        offset += take;
    }
    return offset == packet.size();
}

ECB *TakeListen(uint16_t socket) {
    auto it = std::find_if(g_listens.begin(), g_listens.end(),
                           [socket](const ECB *p) { return p->socketNumber == socket; });
    if (it == g_listens.end()) {
        return nullptr;
    }
    ECB *pEcb = *it;
    g_listens.erase(it);
    return pEcb;
}

void CompleteListen(ECB *pEcb, std::span<const uint8_t> packet, const ipxwire::Node &sender) {
    bool bWhole = FillFragments(*pEcb, packet);
    std::memcpy(pEcb->immediateAddress, sender.data(), sender.size());
    CompleteOne(pEcb, bWhole ? kCompletedOk : kCompletedBadPacket);
}

// bHoldOnly: take the packet in but complete nothing now (outside a poll).
void DeliverDatagram(std::span<uint8_t> packet, const sockaddr_in &from, bool bHoldOnly) {
    ipxwire::DatagramView view = ipxwire::DecodeDatagram(packet);
    if (view.verdict != ipxwire::Verdict::kAccepted) {
        return;
    }
    uint16_t socket = StoredSocket(view.destinationSocket);
    OpenSocket *pSocket = FindSocket(socket);
    if (pSocket == nullptr) {
        return;
    }
    ipxwire::Node sender = ipxwire::NodeFromInet(from.sin_addr.s_addr, from.sin_port);
    ipxwire::OverwriteSource(packet, kStationNetwork, sender);
    if (pSocket->held.empty() && !bHoldOnly) {
        if (ECB *pEcb = TakeListen(socket)) {
            CompleteListen(pEcb, packet, sender);
            return;
        }
    }
    if (g_uHeld < kMaxHeld) {
        HeldPacket &held = pSocket->held.emplace_back();
        std::memcpy(held.bytes.data(), packet.data(), packet.size());
        held.size = packet.size();
        held.sender = sender;
        ++g_uHeld;
    }
}

void OnUdpReadable(int, void *);

void WatchDescriptor(bool bWatch) {
    if (bWatch == g_bWatched || !g_udp.valid()) {
        return;
    }
    g_bWatched = bWatch;
    if (bWatch) {
        PCWatchDescriptor(g_udp.get(), OnUdpReadable, nullptr);
        g_bKernelEmpty = false;  // what came in meanwhile is not known
    } else {
        PCUnwatchDescriptor(g_udp.get());
    }
}

bool RoomForABatch() { return kMaxHeld - g_uHeld >= kReadBatch; }

void HeldPacketsTaken(std::size_t uTaken) {
    g_uHeld -= uTaken;
    if (RoomForABatch()) {
        WatchDescriptor(true);
    }
}

// Packets held for want of a listen go to the listens posted since, oldest
// first.
void DeliverHeldPackets() {
    for (std::size_t i = 0; i < g_openSockets.size(); ++i) {
        while (!g_openSockets[i].held.empty()) {
            ECB *pEcb = TakeListen(g_openSockets[i].number);
            if (pEcb == nullptr) {
                break;
            }
            HeldPacket held = g_openSockets[i].held.front();
            g_openSockets[i].held.pop_front();
            HeldPacketsTaken(1);
            // The event service routine may close sockets: index, not iterator.
            CompleteListen(pEcb, std::span<const uint8_t>(held.bytes.data(), held.size),
                           held.sender);
            if (i >= g_openSockets.size()) {
                return;
            }
        }
    }
}

// Takes in up to one batch of datagrams; gives how many the kernel had,
// or -1 when it had none (or the read failed).
int ReadBatch(bool bHoldOnly) {
    // One byte more than the largest packet, so an oversized one shows.
    static std::array<std::array<uint8_t, ipxwire::kMaxPacket + 1>, kReadBatch> buffers;
    static std::array<sockaddr_in, kReadBatch> senders;
    std::array<iovec, kReadBatch> parts{};
    std::array<mmsghdr, kReadBatch> messages{};
    for (std::size_t i = 0; i < kReadBatch; ++i) {
        parts[i] = iovec{buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = -1;
    do {
        n = ::recvmmsg(g_udp.get(), messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        const msghdr &header = messages[static_cast<std::size_t>(i)].msg_hdr;
        const std::size_t size = messages[static_cast<std::size_t>(i)].msg_len;
        const sockaddr_in &from = senders[static_cast<std::size_t>(i)];
        if (size > ipxwire::kMaxPacket || (header.msg_flags & MSG_TRUNC) != 0 ||
            from.sin_family != AF_INET || header.msg_namelen < sizeof from) {
            continue;
        }
        DeliverDatagram(std::span<uint8_t>(buffers[static_cast<std::size_t>(i)].data(), size), from,
                        bHoldOnly);
    }
    return n;
}

// Takes in what the kernel holds, as far as there is room to hold it; with
// bHoldOnly (outside a poll: completes nothing) all of it, the excess lost.
// bInWait: called from the console's wait.
void DrainDatagrams(bool bHoldOnly, bool bInWait = false) {
    for (int iTaken = 0; iTaken < kMaxDatagramsPerDrain && g_udp.valid();) {
        if (!bHoldOnly && !RoomForABatch()) {
            WatchDescriptor(false);  // the kernel holds the rest for now
            return;
        }
        const int n = ReadBatch(bHoldOnly);
        if (n < static_cast<int>(kReadBatch)) {
            // EAGAIN or a short batch: the queue is empty. (Another error
            // the next datagram may not share: asking again at once would
            // not help either.)
            g_bKernelEmpty = bInWait;
            return;
        }
        iTaken += n;
    }
}

// Tries each send that has not left yet. Gives the ones that cannot leave at
// all.
void FlushSends(std::vector<Completion> &done) {
    for (auto it = g_sends.begin(); it != g_sends.end();) {
        if (!it->bSent) {
            ssize_t n = ::sendto(g_udp.get(), it->packet.data(), it->size, MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr *>(&it->to), sizeof it->to);
            if (n >= 0) {
                it->bSent = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS &&
                       errno != EINTR) {
                done.push_back({it->pEcb, kCompletedUndeliverable});
                it = g_sends.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void CompleteSentPackets(std::vector<Completion> &done) {
    for (auto it = g_sends.begin(); it != g_sends.end();) {
        if (it->bSent) {
            done.push_back({it->pEcb, kCompletedOk});
            it = g_sends.erase(it);
        } else {
            ++it;
        }
    }
}

// bReadable: the console's wait has just found the descriptor readable.
void ServiceDriver(bool bReadable) {
    if (!g_udp.valid()) {
        return;
    }
    DeliverHeldPackets();
    if (bReadable || !g_bKernelEmpty) {
        g_bKernelEmpty = false;
        if (g_bWatched) {
            DrainDatagrams(false, bReadable);
        }
    } else {
        g_bKernelEmpty = false;  // trusted once; a second relinquish asks
    }
    std::vector<Completion> done;
    FlushSends(done);
    CompleteSentPackets(done);
    Complete(done);
}

void OnUdpReadable(int, void *) { ServiceDriver(true); }

// The parting packet: gathered and addressed when it is set, so that the
// send at the end is one sendto(2), safe in a signal handler.
struct PartingPacket {
    std::array<uint8_t, ipxwire::kMaxPacket> packet{};
    std::size_t size = 0;
    sockaddr_in to{};
    int fd = -1;
    uint16_t socket = 0;
};
PartingPacket g_parting;
volatile sig_atomic_t g_bPartingSet = 0;
bool g_bPartingHooked = false;

// Async-signal-safe. Sends at most once per packet set.
void SendPartingPacket() {
    if (!g_bPartingSet) {
        return;
    }
    g_bPartingSet = 0;
    (void)::sendto(g_parting.fd, g_parting.packet.data(), g_parting.size,
                   MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&g_parting.to),
                   sizeof g_parting.to);
}

// QUILLOR_IPX_ADDR=host[:port]; host an IPv4 address or a name that has one.
bool ParseBindAddress(const char *pText, sockaddr_in *pAddr) {
    std::string_view text(pText);
    std::string host(text);
    unsigned long port = 0;
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view portText = text.substr(colon + 1);
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        port = std::strtoul(std::string(portText).c_str(), nullptr, 10);
        if (port > 65535) {
            return false;
        }
        host = std::string(text.substr(0, colon));
    }
    if (host.empty()) {
        return false;
    }
    pAddr->sin_family = AF_INET;
    pAddr->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &pAddr->sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *pResult = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr) {
            return false;
        }
        pAddr->sin_addr = reinterpret_cast<sockaddr_in *>(pResult->ai_addr)->sin_addr;
        ::freeaddrinfo(pResult);
    }
    // The node must say where to send: a wildcard address would not.
    return pAddr->sin_addr.s_addr != htonl(INADDR_ANY);
}

std::string AddressText(const sockaddr_in &addr) {
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool BindStationSocket() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::string configured = NWClientIpxAddressSetting();
    if (configured.empty()) {
        addr.sin_addr = NWClientStationAddress();
    } else if (!ParseBindAddress(configured.c_str(), &addr)) {
        NWSetFailureCause("the IPX address " + configured +
                          " is no HOST[:PORT] with an IPv4 address of its own");
        return false;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        NWSetFailureCause(std::string("cannot open a UDP socket for IPX: ") + std::strerror(errno));
        return false;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        NWSetFailureCause("cannot bind the IPX address " + AddressText(addr) + ": " +
                          std::strerror(errno));
        return false;
    }
    // The kernel may keep it smaller (net.core.rmem_max): the default then.
    const int iBufferBytes = kReceiveBufferBytes;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &iBufferBytes, sizeof iBufferBytes);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return false;
    }
    g_node = ipxwire::NodeFromInet(bound.sin_addr.s_addr, bound.sin_port);
    g_udp.reset(fd.release());
    return true;
}

uint16_t NextDynamicSocket() {
    for (uint16_t tries = 0; tries <= kLastDynamicSocket - kFirstDynamicSocket; ++tries) {
        uint16_t number = g_nextDynamicSocket;
        g_nextDynamicSocket =
            number == kLastDynamicSocket ? kFirstDynamicSocket : static_cast<uint16_t>(number + 1);
        ipxwire::Socket bytes = {static_cast<uint8_t>(number >> 8),
                                 static_cast<uint8_t>(number & 0xFF)};
        uint16_t stored = StoredSocket(bytes);
        if (!IsSocketOpen(stored)) {
            return stored;
        }
    }
    return 0;
}

}  // namespace

bool IPXMoveToNewAddress(ipxwire::Node &node) {
    if (!g_udp.valid()) {
        return false;
    }
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(g_udp.get(), reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        return false;
    }
    addr.sin_port = 0;  // any other port of the same host
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    length = sizeof addr;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        return false;
    }
    bool bWatched = g_bWatched;
    WatchDescriptor(false);
    g_udp.reset(fd.release());
    g_node = ipxwire::NodeFromInet(addr.sin_addr.s_addr, addr.sin_port);
    WatchDescriptor(bWatched);
    node = g_node;
    return true;
}

int16_t IPXInitialize(void) {
    if (g_udp.valid()) {
        return 0;
    }
    if (!BindStationSocket()) {
        return kInitCannotBind;
    }
    // A refused address moves the station to a new one (see
    // IPXMoveToNewAddress) before the descriptor is watched.
    g_bWatched = false;
    if (NWClientRegisterIPXAddress(kStationNetwork, g_node) == NWRegistration::kRefused) {
        NWSetFailureCause("the file server refused this station's IPX address");
        g_udp.reset();
        return kInitAddressRefused;
    }
    WatchDescriptor(true);
    return 0;
}

uint8_t IPXOpenSocket(uint16_t *socketNumber, uint8_t) {
    if (socketNumber == nullptr) {
        return kSocketTableFull;
    }
    if (g_openSockets.size() >= kMaxOpenSockets) {
        return kSocketTableFull;
    }
    uint16_t socket = *socketNumber;
    if (socket == 0) {
        socket = NextDynamicSocket();
        if (socket == 0) {
            return kSocketTableFull;
        }
    } else if (IsSocketOpen(socket)) {
        return kSocketAlreadyOpen;
    }
    g_openSockets.push_back(OpenSocket{socket, {}});
    *socketNumber = socket;
    return 0;
}

void IPXCloseSocket(uint16_t socketNumber) {
    auto open = std::find_if(g_openSockets.begin(), g_openSockets.end(),
                             [socketNumber](const OpenSocket &s) { return s.number == socketNumber; });
    if (open == g_openSockets.end()) {
        return;
    }
    const std::size_t uDropped = open->held.size();
    g_openSockets.erase(open);  // and with it the packets held for it
    HeldPacketsTaken(uDropped);
    if (g_bPartingSet && g_parting.socket == socketNumber) {
        g_bPartingSet = 0;
    }
    // Whatever is still queued in the kernel for it belongs to the socket
    // just closed, not to one opened later under the same number.
    DrainDatagrams(true);

    std::vector<Completion> done;
    for (auto it = g_listens.begin(); it != g_listens.end();) {
        if ((*it)->socketNumber == socketNumber) {
            done.push_back({*it, kCompletedCancelled});
            it = g_listens.erase(it);
        } else {
            ++it;
        }
    }
    // A packet already handed to the kernel still goes; one that could not
    // leave yet gets one more try and is otherwise cancelled.
    if (g_udp.valid()) {
        FlushSends(done);
    }
    for (auto it = g_sends.begin(); it != g_sends.end();) {
        if (it->pEcb->socketNumber == socketNumber) {
            done.push_back({it->pEcb, it->bSent ? kCompletedOk : kCompletedCancelled});
            it = g_sends.erase(it);
        } else {
            ++it;
        }
    }
    Complete(done);
}

uint8_t IPXGetLocalTarget(const uint8_t *destination, uint8_t *immediateAddress,
                          uint16_t *transportTime) {
    if (destination == nullptr || immediateAddress == nullptr) {
        return kNoPathToDestination;
    }
    if (!std::equal(kStationNetwork.begin(), kStationNetwork.end(),
                    destination + ipxwire::kAddrNetwork)) {
        return kNoPathToDestination;
    }
    // A loopback node and one on the LAN cannot reach each other: a call
    // between them would wait for ever for an answer that cannot come.
    if (g_udp.valid()) {
        ipxwire::Node node;
        std::memcpy(node.data(), destination + ipxwire::kAddrNode, node.size());
        uint32_t there = 0, here = 0;
        uint16_t port = 0;
        ipxwire::InetFromNode(node, &there, &port);
        ipxwire::InetFromNode(g_node, &here, &port);
        if (NWIsLoopback(there) != NWIsLoopback(here)) {
            return kNoPathToDestination;
        }
    }
    std::memcpy(immediateAddress, destination + ipxwire::kAddrNode, 6);
    if (transportTime != nullptr) {
        *transportTime = 1;  // one tick: the destination is on this network
    }
    return 0;
}

uint8_t IPXListenForPacket(ECB *ecb) {
    if (ecb == nullptr) {
        return kBlockRefused;
    }
    if (std::find(g_listens.begin(), g_listens.end(), ecb) != g_listens.end()) {
        return kBlockRefused;  // already posted: leave it as it is
    }
    if (!g_udp.valid() || !IsSocketOpen(ecb->socketNumber)) {
        CompleteOne(ecb, kCompletedFailure);
        return kCompletedFailure;
    }
    if (!FragmentsUsable(*ecb)) {
        CompleteOne(ecb, kCompletedBadPacket);
        return kCompletedBadPacket;
    }
    ecb->inUseFlag = kInUseListening;
    g_listens.push_back(ecb);
    return 0;
}

uint8_t IPXSendPacket(ECB *ecb) {
    if (ecb == nullptr) {
        return kBlockRefused;
    }
    if (std::any_of(g_sends.begin(), g_sends.end(),
                    [ecb](const PendingSend &s) { return s.pEcb == ecb; })) {
        return kBlockRefused;  // still being sent
    }
    if (!g_udp.valid() || !IsSocketOpen(ecb->socketNumber) ||
        g_sends.size() >= kMaxPendingSends) {
        CompleteOne(ecb, kCompletedFailure);
        return kCompletedFailure;
    }
    std::size_t total = 0;
    bool bUsable = FragmentsUsable(*ecb);
    for (uint16_t i = 0; bUsable && i < ecb->fragmentCount; ++i) {
        total += ecb->fragmentDescriptor[i].size;
    }
    if (!bUsable || total > ipxwire::kMaxPacket) {
        CompleteOne(ecb, kCompletedBadPacket);
        return kCompletedBadPacket;
    }

    // IPX fills the caller's own header, as the caller's record shows after
    // the send; the datagram is gathered from it.
    auto *pHeader = static_cast<uint8_t *>(ecb->fragmentDescriptor[0].address);
    ipxwire::StampHeader(std::span<uint8_t>(pHeader, ipxwire::kHeaderSize),
                         static_cast<uint16_t>(total), kStationNetwork, g_node,
                         SocketBytes(ecb->socketNumber));
    PendingSend send;
    send.pEcb = ecb;
    for (uint16_t i = 0; i < ecb->fragmentCount; ++i) {
        const ECBFragment &fragment = ecb->fragmentDescriptor[i];
        if (fragment.size > 0) {
            std::memcpy(send.packet.data() + send.size, fragment.address, fragment.size);
            send.size += fragment.size;
        }
    }
    ipxwire::Node target;
    std::memcpy(target.data(), ecb->immediateAddress, target.size());
    send.to.sin_family = AF_INET;
    ipxwire::InetFromNode(target, &send.to.sin_addr.s_addr, &send.to.sin_port);

    ecb->inUseFlag = kInUseSending;
    g_sends.push_back(send);
    // Out at once, so a packet sent just before its socket closes still goes.
    std::vector<Completion> done;
    FlushSends(done);
    Complete(done);
    return 0;
}

uint8_t IPXSetPartingPacket(ECB *ecb) {
    if (ecb == nullptr) {
        return kBlockRefused;
    }
    if (!g_udp.valid() || !IsSocketOpen(ecb->socketNumber)) {
        return kCompletedFailure;
    }
    std::size_t total = 0;
    bool bUsable = FragmentsUsable(*ecb);
    for (uint16_t i = 0; bUsable && i < ecb->fragmentCount; ++i) {
        total += ecb->fragmentDescriptor[i].size;
    }
    if (!bUsable || total > ipxwire::kMaxPacket) {
        return kCompletedBadPacket;
    }
    g_bPartingSet = 0;
    PartingPacket parting;
    for (uint16_t i = 0; i < ecb->fragmentCount; ++i) {
        const ECBFragment &fragment = ecb->fragmentDescriptor[i];
        if (fragment.size > 0) {
            std::memcpy(parting.packet.data() + parting.size, fragment.address, fragment.size);
            parting.size += fragment.size;
        }
    }
    ipxwire::StampHeader(std::span<uint8_t>(parting.packet.data(), ipxwire::kHeaderSize),
                         static_cast<uint16_t>(total), kStationNetwork, g_node,
                         SocketBytes(ecb->socketNumber));
    ipxwire::Node target;
    std::memcpy(target.data(), ecb->immediateAddress, target.size());
    parting.to.sin_family = AF_INET;
    ipxwire::InetFromNode(target, &parting.to.sin_addr.s_addr, &parting.to.sin_port);
    parting.fd = g_udp.get();
    parting.socket = ecb->socketNumber;
    g_parting = parting;
    if (!g_bPartingHooked) {
        g_bPartingHooked = true;
        PCOnEnd(SendPartingPacket);
        std::atexit(SendPartingPacket);
    }
    g_bPartingSet = 1;
    return 0;
}

void IPXClearPartingPacket(void) { g_bPartingSet = 0; }

void IPXDisconnectFromTarget(const uint8_t *) {
    // No connection state is kept per peer: UDP needs none.
}

void IPXRelinquishControl(void) { ServiceDriver(false); }
