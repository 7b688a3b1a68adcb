// IPX packets as they travel in UDP datagrams: one whole packet a datagram,
// the 30-byte header then the data, every field high byte first, the way
// RFC 1234 tunnels IPX over UDP.
//
// Pure functions only: no descriptors, no driver state. The driver
// (ipxpackets.cpp, ipxsockets.cpp) and the fuzz target both use them, so
// the fuzzer reaches the same checks that guard the receive path.
#ifndef NETWARE_IPXWIRE_H
#define NETWARE_IPXWIRE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ipxwire {

inline constexpr std::size_t kHeaderSize = 30;
// The largest IPX packet a plain (unrouted, unfragmented) IPX network
// carries; anything longer is not an IPX packet.
inline constexpr std::size_t kMaxPacket = 576;

// Byte offsets of the header fields.
inline constexpr std::size_t kOffChecksum = 0;
inline constexpr std::size_t kOffLength = 2;
inline constexpr std::size_t kOffTransportControl = 4;
inline constexpr std::size_t kOffPacketType = 5;
inline constexpr std::size_t kOffDestination = 6;
inline constexpr std::size_t kOffSource = 18;
// Within an address: network 4, node 6, socket 2.
inline constexpr std::size_t kAddrNetwork = 0;
inline constexpr std::size_t kAddrNode = 4;
inline constexpr std::size_t kAddrSocket = 10;

// No checksum: IPX marks an unchecked packet with 0xFFFF.
inline constexpr uint16_t kNoChecksum = 0xFFFF;

using Network = std::array<uint8_t, 4>;
using Node = std::array<uint8_t, 6>;
using Socket = std::array<uint8_t, 2>;

enum class Verdict : uint8_t {
    kAccepted,
    kTooShort,        // fewer than 30 bytes: not even a header
    kTooLong,         // more than 576 bytes
    kLengthMismatch,  // the length field does not give the datagram's size
};

// What the receive path needs of a datagram before it picks a listen.
struct DatagramView {
    Verdict verdict = Verdict::kTooShort;
    uint16_t length = 0;
    uint8_t packetType = 0;
    Network destinationNetwork{};
    Node destinationNode{};
    Socket destinationSocket{};
};

DatagramView DecodeDatagram(std::span<const uint8_t> datagram);

// What the sender fills in a header about to leave: checksum 0xFFFF, the
// packet's length, transport control 0 and the whole source address.
// Pre: header.size() >= kHeaderSize.
void StampHeader(std::span<uint8_t> header, uint16_t length, const Network &network,
                 const Node &node, const Socket &socket);

// The receiver's own word on where a packet came from: the network and node
// of the UDP sender replace whatever the bytes claimed.
// Pre: packet.size() >= kHeaderSize.
void OverwriteSource(std::span<uint8_t> packet, const Network &network, const Node &node);

// A node is the station's IPv4 address then its UDP port, both high byte
// first; addr and port are in network byte order, as sockaddr_in holds them.
Node NodeFromInet(uint32_t addrNetworkOrder, uint16_t portNetworkOrder);
void InetFromNode(const Node &node, uint32_t *addrNetworkOrder, uint16_t *portNetworkOrder);

}  // namespace ipxwire

#endif
