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
constexpr std::size_t kMaxHeld = 2 * kReadBatch;
constexpr std::size_t kMaxPendingSends = 64;
// A flood of datagrams must not keep one drain from returning.
constexpr int kMaxDatagramsPerDrain = 64;

struct Completion {
    ECB *pEcb;
    uint8_t uCode;
};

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
    ipxwire::StampHeader(header, static_cast<uint16_t>(total), kStationNetwork, Driver().node,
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
    DriverState &driver = Driver();
    auto it = std::find_if(driver.listens.begin(), driver.listens.end(),
                           [socket](const ECB *p) { return p->socketNumber == socket; });
    if (it == driver.listens.end()) {
        return nullptr;
    }
    ECB *pEcb = *it;
    driver.listens.erase(it);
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
    if (Driver().uHeld < kMaxHeld) {
        HeldPacket &held = pSocket->held.emplace_back();
        std::memcpy(held.bytes.data(), packet.data(), packet.size());
        held.size = packet.size();
        held.sender = sender;
        ++Driver().uHeld;
    }
}

bool RoomForABatch() { return kMaxHeld - Driver().uHeld >= kReadBatch; }

void HeldPacketsTaken(std::size_t uTaken) {
    Driver().uHeld -= uTaken;
    if (RoomForABatch()) {
        WatchDescriptor(true);
    }
}

// Packets held for want of a listen go to the listens posted since, oldest
// first.
void DeliverHeldPackets() {
    DriverState &driver = Driver();
    for (std::size_t i = 0; i < driver.openSockets.size(); ++i) {
        while (!driver.openSockets[i].held.empty()) {
            ECB *pEcb = TakeListen(driver.openSockets[i].number);
            if (pEcb == nullptr) {
                break;
            }
            HeldPacket held = driver.openSockets[i].held.front();
            driver.openSockets[i].held.pop_front();
            HeldPacketsTaken(1);
            // The event service routine may close sockets: index, not iterator.
            CompleteListen(pEcb, std::span<const uint8_t>(held.bytes.data(), held.size),
                           held.sender);
            if (i >= driver.openSockets.size()) {
                return;
            }
        }
    }
}

// Takes in up to one batch of datagrams; gives how many the kernel had,
// or -1 when it had none (or the read failed).
int ReadBatch(bool bHoldOnly) {
    auto &[buffers, senders, parts, messages, uFilled] = Driver().reads;
    for (std::size_t i = 0; i < uFilled; ++i) {
        parts[i] = iovec{buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = -1;
    do {
        n = ::recvmmsg(Driver().udp.get(), messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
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
    for (int iTaken = 0; iTaken < kMaxDatagramsPerDrain && Driver().udp.valid();) {
        if (!bHoldOnly && !RoomForABatch()) {
            WatchDescriptor(false);  // the kernel holds the rest for now
            return;
        }
        const int n = ReadBatch(bHoldOnly);
        if (n < static_cast<int>(kReadBatch)) {
            // EAGAIN or a short batch: the queue is empty. (Another error
            // the next datagram may not share: asking again at once would
            // not help either.)
            Driver().bKernelEmpty = bInWait;
            return;
        }
        iTaken += n;
    }
}

// Tries each send that has not left yet. Gives the ones that cannot leave at
// all.
void FlushSends(std::vector<Completion> &done) {
    DriverState &driver = Driver();
    for (auto it = driver.sends.begin(); it != driver.sends.end();) {
        if (!it->bSent) {
            ssize_t n = ::sendto(driver.udp.get(), it->packet.data(), it->size, MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr *>(&it->to), sizeof it->to);
            if (n >= 0) {
                it->bSent = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS &&
                       errno != EINTR) {
                done.push_back({it->pEcb, kCompletedUndeliverable});
                it = driver.sends.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void CompleteSentPackets(std::vector<Completion> &done) {
    DriverState &driver = Driver();
    for (auto it = driver.sends.begin(); it != driver.sends.end();) {
        if (it->bSent) {
            done.push_back({it->pEcb, kCompletedOk});
            it = driver.sends.erase(it);
        } else {
            ++it;
        }
    }
}

// bReadable: the console's wait has just found the descriptor readable.
void ServiceDriver(bool bReadable) {
    DriverState &driver = Driver();
    if (!driver.udp.valid()) {
        return;
    }
    DeliverHeldPackets();
    if (bReadable || !driver.bKernelEmpty) {
        driver.bKernelEmpty = false;
        if (driver.bWatched) {
            DrainDatagrams(false, bReadable);
        }
    } else {
        driver.bKernelEmpty = false;  // trusted once; a second relinquish asks
    }
    std::vector<Completion> done;
    FlushSends(done);
    CompleteSentPackets(done);
    Complete(done);
}

void OnUdpReadable(int, void *) { ServiceDriver(true); }

// Sealed under a counter of its own, the parting packet must not fall
// behind the packets sent after it by more than the peer's window: it is
// sealed again, under a newer counter, once that many have gone.
constexpr uint64_t kPartingResealAfter = ipxseal::kWindow / 2;

// Seals the parting packet into the copy not in use and makes it the one
// in use. False when it cannot be sealed.
bool SealPartingPacket(const sockaddr_in &to, int fd) {
    Parting &parting = Driver().parting;
    const int iSlot = parting.iSlot != 0 ? 0 : 1;
    PartingCopy &copy = parting.copies[static_cast<std::size_t>(iSlot)];
    std::memcpy(copy.packet.data(), parting.plain.data(), parting.uPlainSize);
    copy.size = SealFor(parting.node, copy.packet, parting.uPlainSize, &parting.uCounter);
    copy.to = to;
    copy.fd = fd;
    if (copy.size == 0) {
        return false;
    }
    parting.iSlot = iSlot;
    return true;
}

// After a send: the parting packet is sealed again if it would soon be too
// old for the peer to take.
void KeepPartingPacketFresh() {
    Parting &parting = Driver().parting;
    const uint64_t uLast = LastSealedFor(parting.node);
    if (parting.bSet && uLast > parting.uCounter &&
        uLast - parting.uCounter >= kPartingResealAfter) {
        const PartingCopy &current = parting.copies[parting.iSlot != 0 ? 1 : 0];
        if (!SealPartingPacket(current.to, current.fd)) {
            parting.bSet = 0;
        }
    }
}

// However the program ends, the parting packet of the station in use goes.
void SendPartingPacketAtEnd() {
    if (DriverState *pDriver = DriverIfAny()) {
        SendPartingPacket(*pDriver);
    }
}

}  // namespace

void SendPartingPacket(DriverState &driver) {
    Parting &parting = driver.parting;
    if (!parting.bSet) {
        return;
    }
    parting.bSet = 0;
    const PartingCopy &copy = parting.copies[parting.iSlot != 0 ? 1 : 0];
    (void)::sendto(copy.fd, copy.packet.data(), copy.size, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&copy.to), sizeof copy.to);
}

void WatchDescriptor(bool bWatch) {
    DriverState &driver = Driver();
    if (bWatch == driver.bWatched || !driver.udp.valid()) {
        return;
    }
    driver.bWatched = bWatch;
    if (bWatch) {
        PCWatchDescriptor(driver.udp.get(), OnUdpReadable, nullptr);
        driver.bKernelEmpty = false;  // what came in meanwhile is not known
    } else {
        PCUnwatchDescriptor(driver.udp.get());
    }
}

void EndTrafficOnSocket(uint16_t socketNumber, std::size_t uDropped) {
    DriverState &driver = Driver();
    HeldPacketsTaken(uDropped);
    if (driver.parting.bSet && driver.parting.socket == socketNumber) {
        driver.parting.bSet = 0;
    }
    // Whatever is still queued in the kernel for it belongs to the socket
    // just closed, not to one opened later under the same number.
    DrainDatagrams(true);

    std::vector<Completion> done;
    for (auto it = driver.listens.begin(); it != driver.listens.end();) {
        if ((*it)->socketNumber == socketNumber) {
            done.push_back({*it, kCompletedCancelled});
            it = driver.listens.erase(it);
        } else {
            ++it;
        }
    }
    // A packet already handed to the kernel still goes; one that could not
    // leave yet gets one more try and is otherwise cancelled.
    if (driver.udp.valid()) {
        FlushSends(done);
    }
    for (auto it = driver.sends.begin(); it != driver.sends.end();) {
        if (it->pEcb->socketNumber == socketNumber) {
            done.push_back({it->pEcb, it->bSent ? kCompletedOk : kCompletedCancelled});
            it = driver.sends.erase(it);
        } else {
            ++it;
        }
    }
    Complete(done);
}

}  // namespace ipxdriver

using namespace ipxdriver;

uint8_t IPXListenForPacket(ECB *ecb) {
    DriverState &driver = Driver();
    if (ecb == nullptr) {
        return kBlockRefused;
    }
    if (std::find(driver.listens.begin(), driver.listens.end(), ecb) != driver.listens.end()) {
        return kBlockRefused;  // already posted: leave it as it is
    }
    if (!driver.udp.valid() || !IsSocketOpen(ecb->socketNumber)) {
        CompleteOne(ecb, kCompletedFailure);
        return kCompletedFailure;
    }
    if (!FragmentsUsable(*ecb)) {
        CompleteOne(ecb, kCompletedBadPacket);
        return kCompletedBadPacket;
    }
    ecb->inUseFlag = kInUseListening;
    driver.listens.push_back(ecb);
    return 0;
}

uint8_t IPXSendPacket(ECB *ecb) {
    DriverState &driver = Driver();
    if (ecb == nullptr) {
        return kBlockRefused;
    }
    if (std::any_of(driver.sends.begin(), driver.sends.end(),
                    [ecb](const PendingSend &s) { return s.pEcb == ecb; })) {
        return kBlockRefused;  // still being sent
    }
    if (!driver.udp.valid() || !IsSocketOpen(ecb->socketNumber) ||
        driver.sends.size() >= kMaxPendingSends) {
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
    driver.sends.push_back(send);
    // Out at once, so a packet sent just before its socket closes still goes.
    std::vector<Completion> done;
    FlushSends(done);
    Complete(done);
    return 0;
}

uint8_t IPXSetPartingPacket(ECB *ecb) {
    DriverState &driver = Driver();
    if (ecb == nullptr) {
        return kBlockRefused;
    }
    if (!driver.udp.valid() || !IsSocketOpen(ecb->socketNumber)) {
        return kCompletedFailure;
    }
    const std::size_t total = OutgoingSize(*ecb);
    if (total == 0) {
        return kCompletedBadPacket;
    }
    Parting &parting = driver.parting;
    parting.bSet = 0;
    parting.uPlainSize = GatherFragments(*ecb, parting.plain);
    StampOutgoing(std::span<uint8_t>(parting.plain.data(), ipxwire::kHeaderSize), total, *ecb);
    parting.node = ImmediateNode(*ecb);
    parting.socket = ecb->socketNumber;
    if (!SealPartingPacket(ImmediateAddress(*ecb), driver.udp.get())) {
        return kCompletedUndeliverable;
    }
    // Once a process: the hooks send the packet of whichever station is in
    // use when the program ends (a station that ends first sends its own).
    static const bool bHooked = [] {
        PCOnEnd(SendPartingPacketAtEnd);
        std::atexit(SendPartingPacketAtEnd);
        return true;
    }();
    (void)bHooked;
    parting.bSet = 1;
    return 0;
}

void IPXClearPartingPacket(void) { Driver().parting.bSet = 0; }

void IPXRelinquishControl(void) { ServiceDriver(false); }
