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
// parting packet). This header is what they share; nothing outside the
// driver includes it.
#ifndef NETWARE_IPXDRIVER_H
#define NETWARE_IPXDRIVER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "netware/ipxwire.h"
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

// The station's UDP socket and the node it makes (ipxsockets.cpp).
extern UniqueFd g_udp;
extern ipxwire::Node g_node;
extern std::vector<OpenSocket> g_openSockets;
// Whether the console's idle wait watches g_udp (ipxpackets.cpp).
extern bool g_bWatched;

uint16_t StoredSocket(const ipxwire::Socket &bytes);
OpenSocket *FindSocket(uint16_t storedSocket);
bool IsSocketOpen(uint16_t storedSocket);

// Has the console's idle wait watch g_udp, or stop watching it.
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

}  // namespace ipxdriver

#endif
