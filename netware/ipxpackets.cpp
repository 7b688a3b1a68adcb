// The IPX driver's packets: listens posted and completed, sends queued and
// flushed, datagrams taken in from the kernel (or held for want of a listen),
// and the parting packet sent as the program ends. See ipxdriver.h.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "netware/ipxdriver.h"
#include "netware/ipxseal.h"
#include "netware/ipxwire.h"
#include "netware/netware.h"
#include "pc/pc.h"

namespace ipxdriver {
namespace {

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
constexpr uint8_t kBlockRefused = 0xFF;

// Datagrams are taken from the kernel a batch at a time, and only while the
// driver has room to hold a whole batch for want of a listen: the program
// takes one packet a pass, and a burst it has not taken yet waits in the
// kernel's receive buffer rather than being lost. Only what that buffer
// cannot hold is lost, as on a busy wire; it is sized where the socket is
// bound (ipxsockets.cpp).
constexpr std::size_t kReadBatch = 16;
constexpr std::size_t kMaxHeld = 2 * kReadBatch;
constexpr std::size_t kMaxPendingSends = 64;
// A flood of datagrams must not keep one drain from returning.
constexpr int kMaxDatagramsPerDrain = 64;

struct PendingSend {
    ECB *pEcb = nullptr;
    std::array<uint8_t, ipxwire::kMaxPacket> packet{};
    std::size_t size = 0;
    sockaddr_in to{};
    bool bSent = false;
};

struct Completion {
    ECB *pEcb;
    uint8_t uCode;
};

std::vector<ECB *> g_listens;  // in the order they were posted
std::vector<PendingSend> g_sends;
// Packets held, over all sockets.
std::size_t g_uHeld = 0;
// A read in the console's idle wait found the kernel's queue empty. The
// relinquish that follows need not ask again: the next wait watches the
// descriptor and finds what comes in meanwhile.
bool g_bKernelEmpty = false;

ipxwire::Socket SocketBytes(uint16_t storedSocket) {
    ipxwire::Socket bytes;
    std::memcpy(bytes.data(), &storedSocket, 2);
    return bytes;
}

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

// The size of the packet a block to be sent describes; 0 when its fragments
// are not usable or the packet would be too large once sealed.
std::size_t OutgoingSize(const ECB &ecb) {
    if (!FragmentsUsable(ecb)) {
        return 0;
    }
    std::size_t total = 0;
    for (uint16_t i = 0; i < ecb.fragmentCount; ++i) {
        total += ecb.fragmentDescriptor[i].size;
    }
    // Sealed, it must still be an IPX packet.
    return total > ipxwire::kMaxPacket - ipxseal::kOverhead ? 0 : total;
}

// Copies the fragments, in order, into one packet; gives its size.
std::size_t GatherFragments(const ECB &ecb, std::array<uint8_t, ipxwire::kMaxPacket> &packet) {
    std::size_t size = 0;
    for (uint16_t i = 0; i < ecb.fragmentCount; ++i) {
        const ECBFragment &fragment = ecb.fragmentDescriptor[i];
        if (fragment.size > 0) {
            std::memcpy(packet.data() + size, fragment.address, fragment.size);
            size += fragment.size;
        }
    }
    return size;
}

// The header of a packet this station sends: its length and the station's
// own address as the source.
void StampOutgoing(std::span<uint8_t> header, std::size_t total, const ECB &ecb) {
    ipxwire::StampHeader(header, static_cast<uint16_t>(total), kStationNetwork, g_node,
                         SocketBytes(ecb.socketNumber));
}

ipxwire::Node ImmediateNode(const ECB &ecb) {
    ipxwire::Node target;
    std::memcpy(target.data(), ecb.immediateAddress, target.size());
    return target;
}

// Where the block's packet goes: the UDP address its immediate address names.
sockaddr_in ImmediateAddress(const ECB &ecb) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ipxwire::InetFromNode(ImmediateNode(ecb), &to.sin_addr.s_addr, &to.sin_port);
    return to;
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
    // Only what opens with the session of the station the server says holds
    // that address counts; anything else is dropped here, never delivered.
    const std::size_t plainSize = OpenFrom(sender, packet);
    if (plainSize == 0) {
        return;
    }
    packet = packet.first(plainSize);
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
    static std::array<iovec, kReadBatch> parts{};
    static std::array<mmsghdr, kReadBatch> messages{};
    // The headers are made once; a read changes only the address lengths
    // of the messages it filled, which the last read put back.
    static std::size_t uFilled = kReadBatch;
    for (std::size_t i = 0; i < uFilled; ++i) {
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
    uFilled = n > 0 ? static_cast<std::size_t>(n) : 0;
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

// The parting packet: gathered, addressed and sealed when it is set, so that
// the send at the end is one sendto(2), safe in a signal handler.
struct PartingPacket {
    std::array<uint8_t, ipxwire::kMaxPacket> packet{};
    std::size_t size = 0;
    sockaddr_in to{};
    int fd = -1;
};
// Sealed under a counter of its own, it must not fall behind the packets
// sent after it by more than the peer's window: it is sealed again, under a
// newer counter, once that many have gone. Two copies, so that a signal
// that comes while one is being sealed sends the other, whole.
constexpr uint64_t kPartingResealAfter = ipxseal::kWindow / 2;
std::array<PartingPacket, 2> g_partings;
volatile sig_atomic_t g_iPartingSlot = 0;
volatile sig_atomic_t g_bPartingSet = 0;
bool g_bPartingHooked = false;
// What the parting packet is sealed from, and where its seal stands.
std::array<uint8_t, ipxwire::kMaxPacket> g_partingPlain{};
std::size_t g_uPartingPlainSize = 0;
ipxwire::Node g_partingNode{};
uint16_t g_partingSocket = 0;
uint64_t g_uPartingCounter = 0;

// Async-signal-safe. Sends at most once per packet set.
void SendPartingPacket() {
    if (!g_bPartingSet) {
        return;
    }
    g_bPartingSet = 0;
    const PartingPacket &parting = g_partings[g_iPartingSlot != 0 ? 1 : 0];
    (void)::sendto(parting.fd, parting.packet.data(), parting.size, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&parting.to), sizeof parting.to);
}

// Seals the parting packet into the copy not in use and makes it the one
// in use. False when it cannot be sealed.
bool SealPartingPacket(const sockaddr_in &to, int fd) {
    const int iSlot = g_iPartingSlot != 0 ? 0 : 1;
    PartingPacket &parting = g_partings[static_cast<std::size_t>(iSlot)];
    std::memcpy(parting.packet.data(), g_partingPlain.data(), g_uPartingPlainSize);
    parting.size = SealFor(g_partingNode, parting.packet, g_uPartingPlainSize, &g_uPartingCounter);
    parting.to = to;
    parting.fd = fd;
    if (parting.size == 0) {
        return false;
    }
    g_iPartingSlot = iSlot;
    return true;
}

// After a send: the parting packet is sealed again if it would soon be too
// old for the peer to take.
void KeepPartingPacketFresh() {
    const uint64_t uLast = LastSealedFor(g_partingNode);
    if (g_bPartingSet && uLast > g_uPartingCounter &&
        uLast - g_uPartingCounter >= kPartingResealAfter) {
        const PartingPacket &current = g_partings[g_iPartingSlot != 0 ? 1 : 0];
        if (!SealPartingPacket(current.to, current.fd)) {
            g_bPartingSet = 0;
        }
    }
}

}  // namespace

// The console's idle wait watches the descriptor only while a batch could
// be taken in; otherwise it would wake for datagrams left in the kernel.
bool g_bWatched = false;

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

void EndTrafficOnSocket(uint16_t socketNumber, std::size_t uDropped) {
    HeldPacketsTaken(uDropped);
    if (g_bPartingSet && g_partingSocket == socketNumber) {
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

}  // namespace ipxdriver

using namespace ipxdriver;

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
    if (!g_udp.valid() || !IsSocketOpen(ecb->socketNumber) || g_sends.size() >= kMaxPendingSends) {
        CompleteOne(ecb, kCompletedFailure);
        return kCompletedFailure;
    }
    const std::size_t total = OutgoingSize(*ecb);
    if (total == 0) {
        CompleteOne(ecb, kCompletedBadPacket);
        return kCompletedBadPacket;
    }

    // IPX fills the caller's own header, as the caller's record shows after
    // the send; the datagram is gathered from it.
    auto *pHeader = static_cast<uint8_t *>(ecb->fragmentDescriptor[0].address);
    StampOutgoing(std::span<uint8_t>(pHeader, ipxwire::kHeaderSize), total, *ecb);
    PendingSend send;
    send.pEcb = ecb;
    send.size =
        SealFor(ImmediateNode(*ecb), send.packet, GatherFragments(*ecb, send.packet), nullptr);
    if (send.size == 0) {
        // No key for that station: nothing leaves unsealed.
        CompleteOne(ecb, kCompletedUndeliverable);
        return kCompletedUndeliverable;
    }
    send.to = ImmediateAddress(*ecb);
    KeepPartingPacketFresh();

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
    const std::size_t total = OutgoingSize(*ecb);
    if (total == 0) {
        return kCompletedBadPacket;
    }
    g_bPartingSet = 0;
    g_uPartingPlainSize = GatherFragments(*ecb, g_partingPlain);
    StampOutgoing(std::span<uint8_t>(g_partingPlain.data(), ipxwire::kHeaderSize), total, *ecb);
    g_partingNode = ImmediateNode(*ecb);
    g_partingSocket = ecb->socketNumber;
    if (!SealPartingPacket(ImmediateAddress(*ecb), g_udp.get())) {
        return kCompletedUndeliverable;
    }
    if (!g_bPartingHooked) {
        g_bPartingHooked = true;
        PCOnEnd(SendPartingPacket);
        std::atexit(SendPartingPacket);
    }
    g_bPartingSet = 1;
    return 0;
}

void IPXClearPartingPacket(void) { g_bPartingSet = 0; }

void IPXRelinquishControl(void) { ServiceDriver(false); }
