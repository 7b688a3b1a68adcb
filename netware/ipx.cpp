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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "netware/ipxwire.h"
#include "netware/netware.h"
#include "netware/nwinternal.h"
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
// Packets that came in while no listen was posted on their socket. The
// driver takes in every datagram the kernel holds at each poll, so two
// packets can arrive between two listens; a few are held for the next one
// rather than lost, and the rest are lost as on a busy wire.
constexpr std::size_t kMaxHeldPerSocket = 8;
constexpr std::size_t kMaxPendingSends = 64;
// A flood of datagrams must not keep one poll from returning.
constexpr int kMaxDatagramsPerPass = 64;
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
void Complete(const std::vector<Completion> &done) {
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
    Complete({Completion{pEcb, uCode}});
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
    if (pSocket->held.size() < kMaxHeldPerSocket) {
        HeldPacket &held = pSocket->held.emplace_back();
        std::memcpy(held.bytes.data(), packet.data(), packet.size());
        held.size = packet.size();
        held.sender = sender;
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
            // The event service routine may close sockets: index, not iterator.
            CompleteListen(pEcb, std::span<const uint8_t>(held.bytes.data(), held.size),
                           held.sender);
            if (i >= g_openSockets.size()) {
                return;
            }
        }
    }
}

void DrainDatagrams(bool bHoldOnly) {
    // One byte more than the largest packet, so an oversized one shows.
    static std::array<uint8_t, ipxwire::kMaxPacket + 1> buffer;
    for (int i = 0; i < kMaxDatagramsPerPass && g_udp.valid(); ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(g_udp.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // EAGAIN, or an error the next datagram may not share
        }
        if (static_cast<std::size_t>(n) > ipxwire::kMaxPacket || from.sin_family != AF_INET ||
            fromLength < sizeof from) {
            continue;
        }
        DeliverDatagram(std::span<uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from,
                        bHoldOnly);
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

void ServiceDriver() {
    if (!g_udp.valid()) {
        return;
    }
    DeliverHeldPackets();
    DrainDatagrams(false);
    std::vector<Completion> done;
    FlushSends(done);
    CompleteSentPackets(done);
    Complete(done);
}

void OnUdpReadable(int, void *) { ServiceDriver(); }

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
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *pConfigured = std::getenv("QUILLOR_IPX_ADDR");
    if (pConfigured != nullptr && *pConfigured != '\0' && !ParseBindAddress(pConfigured, &addr)) {
        NWSetFailureCause(std::string("the IPX address ") + pConfigured +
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

int16_t IPXInitialize(void) {
    if (g_udp.valid()) {
        return 0;
    }
    if (!BindStationSocket()) {
        return kInitCannotBind;
    }
    if (NWClientRegisterIPXAddress(kStationNetwork, g_node) == NWRegistration::kRefused) {
        NWSetFailureCause("the file server refused this station's IPX address");
        g_udp.reset();
        return kInitAddressRefused;
    }
    PCWatchDescriptor(g_udp.get(), OnUdpReadable, nullptr);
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
    g_openSockets.erase(open);  // and with it the packets held for it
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

void IPXDisconnectFromTarget(const uint8_t *) {
    // No connection state is kept per peer: UDP needs none.
}

void IPXRelinquishControl(void) { ServiceDriver(); }
