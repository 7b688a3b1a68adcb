// The IPX driver: IPX packets carried whole in UDP datagrams.
//
// A station's IPX address is network 00000001 (see kStationNetwork) and a
// node made of the IPv4 address and UDP port it has bound, so every station
// has a node of its own and the node alone says where to send. Posted
// listens and sends complete only inside IPXRelinquishControl and the
// console's idle wait (the UDP descriptor is watched there), the way a DOS
// driver completes blocks between the program's polls.
//
// The driver has two halves: ipxsockets.cpp binds the station's UDP socket,
// chooses its address and opens and closes IPX sockets on it; ipxpackets.cpp
// moves packets (listens, sends, packets held for want of a listen, the
// parting packet); ipxkeys.cpp keeps the keys. This header is what they
// share, with the station's record (nwstation.cpp), which owns the
// driver's state; nothing else includes it.
#ifndef NETWARE_IPXDRIVER_H
#define NETWARE_IPXDRIVER_H

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "netware/ipxseal.h"
#include "netware/ipxwire.h"
#include "netware/netware.h"
#include "netware/nwinternal.h"

namespace ipxdriver {

// The UDP tunnel has no routers: every station that shares a file server is
// on one IPX network, and it is number 1 (0 means "this network" in IPX and
// is never a station's own number).
constexpr ipxwire::Network kStationNetwork = {0x00, 0x00, 0x00, 0x01};

struct HeldPacket {
    std::array<uint8_t, ipxwire::kMaxPacket> bytes{};
    std::size_t size = 0;
    ipxwire::Node sender{};
};

struct OpenSocket {
    uint16_t number;  // as stored: high byte first in memory
    std::deque<HeldPacket> held;
};

// Sockets IPXOpenSocket hands out when asked for socket 0.
constexpr uint16_t kFirstDynamicSocket = 0x4000;
constexpr uint16_t kLastDynamicSocket = 0x7FFF;

// Datagrams are taken from the kernel this many at a time (ipxpackets.cpp).
constexpr std::size_t kReadBatch = 16;

// A send posted and not completed yet.
struct PendingSend {
    ECB *pEcb = nullptr;
    std::array<uint8_t, ipxwire::kMaxPacket> packet{};
    std::size_t size = 0;
    sockaddr_in to{};
    bool bSent = false;
};

// Where one read of a batch puts the datagrams. The headers are made once;
// a read changes only the address lengths of the messages it filled, which
// the next read puts back.
struct ReadBuffers {
    // One byte more than the largest packet, so an oversized one shows.
    std::array<std::array<uint8_t, ipxwire::kMaxPacket + 1>, kReadBatch> buffers{};
    std::array<sockaddr_in, kReadBatch> senders{};
    std::array<iovec, kReadBatch> parts{};
    std::array<mmsghdr, kReadBatch> messages{};
    std::size_t uFilled = kReadBatch;
};

// The parting packet: gathered, addressed and sealed when it is set, so that
// the send at the end is one sendto(2), safe in a signal handler. Two
// copies, so that a signal that comes while one is being sealed sends the
// other, whole.
struct PartingCopy {
    std::array<uint8_t, ipxwire::kMaxPacket> packet{};
    std::size_t size = 0;
    sockaddr_in to{};
    int fd = -1;
};
struct Parting {
    std::array<PartingCopy, 2> copies;
    volatile sig_atomic_t iSlot = 0;
    volatile sig_atomic_t bSet = 0;
    // What it is sealed from, and where its seal stands.
    std::array<uint8_t, ipxwire::kMaxPacket> plain{};
    std::size_t uPlainSize = 0;
    ipxwire::Node node{};
    uint16_t socket = 0;
    uint64_t uCounter = 0;
};

// A station this one may speak with, by the key the server gave for it
// (ipxkeys.cpp).
struct Peer {
    ipxwire::Node node{};
    ipxseal::PublicKey key{};
    ipxseal::Session session;
    bool bSession = false;
};

// Where the last call with a station (by its public key) left off.
struct Mark {
    ipxseal::PublicKey key{};
    uint64_t lastSent = 0;
    uint64_t lastOpened = 0;
};

// The IPX driver of one station. The station's record (NWStation) owns it;
// the IPX calls act on the one in use (Driver()).
struct DriverState {
    // ipxsockets.cpp: the station's UDP socket, the node it makes, the IPX
    // sockets open on it.
    UniqueFd udp;
    ipxwire::Node node{};
    std::vector<OpenSocket> openSockets;
    uint16_t nextDynamicSocket = kFirstDynamicSocket;

    // ipxpackets.cpp: listens in the order they were posted, sends not
    // completed yet, and the packets held (over all sockets).
    std::vector<ECB *> listens;
    std::vector<PendingSend> sends;
    std::size_t uHeld = 0;
    // A read in the console's idle wait found the kernel's queue empty. The
    // relinquish that follows need not ask again: the next wait watches the
    // descriptor and finds what comes in meanwhile.
    bool bKernelEmpty = false;
    // Whether the station's run loop watches udp: only while a batch could
    // be taken in, or it would wake for datagrams left in the kernel.
    bool bWatched = false;
    ReadBuffers reads;
    Parting parting;

    // ipxkeys.cpp: the station's key pair, the peers of the call and the
    // marks of the stations met in earlier calls of this run.
    ipxseal::StationKeys keys;
    std::vector<Peer> peers;
    std::vector<Mark> marks;
    SealDrops drops;
};

// The driver the IPX calls act on: the newest station's alive, else one
// the process keeps (made when first asked for, never freed).
DriverState &Driver();
// The same, or null when there is none yet; async-signal-safe.
DriverState *DriverIfAny();
// Makes pDriver the one in use (null: the process's own again) and gives
// the one in use before.
DriverState *UseDriver(DriverState *pDriver);
// The station ends: its parting packet leaves if it is set, its descriptor
// is no longer watched and is closed, and its sessions end (the record's
// end zeroes the keys).
void EndDriver(DriverState &driver);

uint16_t StoredSocket(const ipxwire::Socket &bytes);
OpenSocket *FindSocket(uint16_t storedSocket);
bool IsSocketOpen(uint16_t storedSocket);

// Has the station's run loop watch the driver's UDP socket, or stop
// watching it.
void WatchDescriptor(bool bWatch);

// A socket has just been closed with uDropped packets held for it: its
// listens and its sends end, and what the kernel still queues for it goes.
void EndTrafficOnSocket(uint16_t socketNumber, std::size_t uDropped);

// The keys (ipxkeys.cpp). The station's key pair, made once; false when it
// cannot be.
bool MakeStationKeys();
// Seals a packet bound for node in place (see ipxseal::Seal), under the next
// counter of the session, which *pCounter gets; 0 when there is no key for
// node (counted) or the packet cannot be sealed.
std::size_t SealFor(const ipxwire::Node &node, std::span<uint8_t> packet, std::size_t plainSize,
                    uint64_t *pCounter);
// The counter of the last packet sealed for node (0: none).
uint64_t LastSealedFor(const ipxwire::Node &node);
// Opens a datagram from node in place: the size of the plain packet, or 0
// when it does not open (counted).
std::size_t OpenFrom(const ipxwire::Node &node, std::span<uint8_t> packet);
// The call has ended: every session's keys are erased.
void EndSessions();
// The parting packet leaves now if it is set, once; async-signal-safe.
void SendPartingPacket(DriverState &driver);

}  // namespace ipxdriver

#endif
