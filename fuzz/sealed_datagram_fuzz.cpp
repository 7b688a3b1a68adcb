// libFuzzer target: opening sealed datagrams, the check that stands between
// the wire and every listen. The stations' sessions live for the whole run.
//   first byte even: the rest is a datagram from the wire; it must never
//     open (nobody without the key can seal one), and a refused one must
//     leave the window as it was.
//   first byte odd: the second byte says how many of the byte pairs after
//     it change the packet (a position, a mask); the rest is the data of a
//     packet the peer seals. With no change it opens, once, to exactly what
//     was sealed; with any change it never opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netware/ipxseal.h"
#include "netware/ipxwire.h"

namespace {

struct Stations {
    ipxseal::StationKeys sender, receiver;
    ipxseal::Session out, in;
    Stations()
    {
        if (!ipxseal::MakeStationKeys(sender) || !ipxseal::MakeStationKeys(receiver) ||
            !ipxseal::DeriveSession(sender, receiver.publicKey, out) ||
            !ipxseal::DeriveSession(receiver, sender.publicKey, in)) {
            std::abort();
        }
    }
};

Stations &Both()
{
    static Stations stations;
    return stations;
}

// A pair of its own, whose sender never seals: no datagram that would open
// exists anywhere for the fuzzer to copy from (it picks up the bytes of
// comparisons, sealed packets of the other pair among them).
Stations &Silent()
{
    static Stations stations;
    return stations;
}

void FromTheWire(const uint8_t *data, size_t size)
{
    Stations &s = Silent();
    const ipxseal::ReplayWindow before = s.in.window;
    std::vector<uint8_t> datagram(data, data + size);
    std::size_t plain = 0;
    if (ipxseal::Open(s.in, datagram, &plain) == ipxseal::Verdict::kOpened) {
        std::abort();  // a forgery opened
    }
    if (s.in.window.top != before.top || s.in.window.below != before.below) {
        std::abort();
    }
}

void SealedThenChanged(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return;
    }
    const std::size_t changes = data[0];
    if (size < 1 + 2 * changes) {
        return;
    }
    const uint8_t *pChanges = data + 1;
    const uint8_t *pData = pChanges + 2 * changes;
    std::size_t dataSize = size - 1 - 2 * changes;
    if (dataSize > ipxseal::kMaxData) {
        dataSize = ipxseal::kMaxData;
    }
    Stations &s = Both();
    const std::size_t plainSize = ipxwire::kHeaderSize + dataSize;
    std::vector<uint8_t> plain(plainSize, 0);
    plain[0] = plain[1] = 0xFF;
    plain[2] = static_cast<uint8_t>(plainSize >> 8);  // as the sender stamps it
    plain[3] = static_cast<uint8_t>(plainSize & 0xFF);
    std::memcpy(plain.data() + ipxwire::kHeaderSize, pData, dataSize);
    std::vector<uint8_t> packet = plain;
    packet.resize(plainSize + ipxseal::kOverhead);
    if (ipxseal::Seal(s.out, packet, plainSize) != packet.size()) {
        std::abort();
    }
    const std::vector<uint8_t> original = packet;
    for (std::size_t i = 0; i < changes; ++i) {
        packet[pChanges[2 * i] % packet.size()] ^= pChanges[2 * i + 1];
    }
    // Changes may cancel out: what counts is whether the bytes differ.
    const bool bChanged = packet != original;
    std::vector<uint8_t> sealed = packet;
    std::size_t opened = 0;
    const ipxseal::Verdict verdict = ipxseal::Open(s.in, packet, &opened);
    if (verdict == ipxseal::Verdict::kOpened) {
        packet.resize(opened);
        if (packet != plain) {
            std::abort();  // opened to something that was never sealed
        }
        // And never again.
        std::size_t again = 0;
        if (ipxseal::Open(s.in, sealed, &again) == ipxseal::Verdict::kOpened) {
            std::abort();
        }
    } else if (!bChanged) {
        std::abort();  // the real packet, unchanged, did not open
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || !ipxseal::Ready()) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        FromTheWire(data + 1, size - 1);
    } else {
        SealedThenChanged(data + 1, size - 1);
    }
    return 0;
}
