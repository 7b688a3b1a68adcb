// libFuzzer target: the IPX datagram decoder that guards the receive path,
// with the source rewrite that follows it on every accepted packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netware/ipxwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> datagram(data, size);
    ipxwire::DatagramView view = ipxwire::DecodeDatagram(datagram);
    if (view.verdict != ipxwire::Verdict::kAccepted) {
        return 0;
    }
    // Accepted means one whole packet, no more, no less.
    if (size < ipxwire::kHeaderSize || size > ipxwire::kMaxPacket || view.length != size ||
        std::memcmp(view.destinationSocket.data(), data + 16, 2) != 0) {
        std::abort();
    }
    std::vector<uint8_t> packet(data, data + size);
    const ipxwire::Network network = {0, 0, 0, 1};
    const ipxwire::Node node = {127, 0, 0, 1, 0x12, 0x34};
    ipxwire::OverwriteSource(packet, network, node);
    // Only the source network and node change.
    if (std::memcmp(packet.data(), data, 18) != 0 ||
        std::memcmp(packet.data() + 28, data + 28, size - 28) != 0 ||
        std::memcmp(packet.data() + 18, network.data(), 4) != 0 ||
        std::memcmp(packet.data() + 22, node.data(), 6) != 0) {
        std::abort();
    }
    return 0;
}
