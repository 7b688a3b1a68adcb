// IPX packets in UDP datagrams: decode and stamp, without I/O.
#include "netware/ipxwire.h"

#include <algorithm>
#include <cstring>

#include "wire/bigendian.h"

namespace ipxwire {

// Checks run from cheapest to most specific, and the first failure returns with the destination
// fields still zero, so a caller must look at the verdict before using them.
DatagramView DecodeDatagram(std::span<const uint8_t> datagram) {
    DatagramView view;
    if (datagram.size() < kHeaderSize) {
        view.verdict = Verdict::kTooShort;
        return view;
    }
    if (datagram.size() > kMaxPacket) {
        view.verdict = Verdict::kTooLong;
        return view;
    }
    // The size check above keeps this read in bounds. The match must be exact: a 40-byte datagram
    // has to carry 00 28 here, so trailing padding is refused too.
    view.length = fsp::readU16(&datagram[kOffLength]);
    if (view.length != datagram.size()) {
        view.verdict = Verdict::kLengthMismatch;
        return view;
    }
    view.packetType = datagram[kOffPacketType];
    const uint8_t *destination = &datagram[kOffDestination];
    std::copy_n(destination + kAddrNetwork, 4, view.destinationNetwork.begin());
    std::copy_n(destination + kAddrNode, 6, view.destinationNode.begin());
    std::copy_n(destination + kAddrSocket, 2, view.destinationSocket.begin());
    view.verdict = Verdict::kAccepted;
    return view;
}

// Packet type and destination are left untouched, so the caller fills those in itself.
void StampHeader(std::span<uint8_t> header, uint16_t length, const Network &network,
                 const Node &node, const Socket &socket) {
    fsp::writeU16(&header[kOffChecksum], kNoChecksum);
    fsp::writeU16(&header[kOffLength], length);
    header[kOffTransportControl] = 0;
    uint8_t *source = &header[kOffSource];
    std::copy(network.begin(), network.end(), source + kAddrNetwork);
    std::copy(node.begin(), node.end(), source + kAddrNode);
    std::copy(socket.begin(), socket.end(), source + kAddrSocket);
}

// The source socket, bytes 28 and 29, stays as the sender wrote it.
void OverwriteSource(std::span<uint8_t> packet, const Network &network, const Node &node) {
    uint8_t *source = &packet[kOffSource];
    std::copy(network.begin(), network.end(), source + kAddrNetwork);
    std::copy(node.begin(), node.end(), source + kAddrNode);
}

Node NodeFromInet(uint32_t addrNetworkOrder, uint16_t portNetworkOrder) {
    Node node{};
    std::memcpy(node.data(), &addrNetworkOrder, 4);
    std::memcpy(node.data() + 4, &portNetworkOrder, 2);
    return node;
}

// Exact inverse of NodeFromInet; both pointers are written unconditionally, so neither may be
// null.
void InetFromNode(const Node &node, uint32_t *addrNetworkOrder, uint16_t *portNetworkOrder) {
    std::memcpy(addrNetworkOrder, node.data(), 4);
    std::memcpy(portNetworkOrder, node.data() + 4, 2);
}

}  // namespace ipxwire
