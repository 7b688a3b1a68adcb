// What sealing costs a line on each side: one chat packet (the 30-byte
// header and 80 bytes of text) sealed as the sending station's driver seals
// it, and opened as the receiving one's opens it (the counter checked, the
// tag verified, the text deciphered in place). Both are pure CPU, apart from
// the descriptors, waits and terminal the line costs anyway.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "netware/ipxseal.h"

namespace {

struct Pair {
    ipxseal::StationKeys a, b;
    ipxseal::Session out, in;
    bool ready = false;
    Pair()
    {
        ready = ipxseal::MakeStationKeys(a) && ipxseal::MakeStationKeys(b) &&
                ipxseal::DeriveSession(a, b.publicKey, out) &&
                ipxseal::DeriveSession(b, a.publicKey, in);
    }
};

std::vector<uint8_t> ChatPacket()
{
    std::vector<uint8_t> packet(110 + ipxseal::kOverhead, 0);
    packet[0] = packet[1] = 0xFF;
    packet[3] = 110;
    std::memcpy(&packet[30], "A line of chat typed at one station, read at the other.", 55);
    return packet;
}

void BM_SealChatPacket(benchmark::State &state)
{
    Pair pair;
    if (!pair.ready) {
        state.SkipWithError("no keys");
        return;
    }
    const std::vector<uint8_t> plain = ChatPacket();
    std::vector<uint8_t> packet = plain;
    for (auto _ : state) {
        std::memcpy(packet.data(), plain.data(), plain.size());
        benchmark::DoNotOptimize(ipxseal::Seal(pair.out, packet, 110));
        benchmark::ClobberMemory();
    }
    state.counters["wire_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_SealChatPacket)->Repetitions(3)->Unit(benchmark::kNanosecond);

void BM_OpenChatPacket(benchmark::State &state)
{
    Pair pair;
    if (!pair.ready) {
        state.SkipWithError("no keys");
        return;
    }
    // Sealed ahead, in batches, so the timed part is the opening alone.
    constexpr std::size_t kBatch = 4096;
    std::vector<std::vector<uint8_t>> sealed(kBatch);
    std::size_t next = kBatch;
    std::size_t plainSize = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            for (auto &packet : sealed) {
                packet = ChatPacket();
                ipxseal::Seal(pair.out, packet, 110);
            }
            next = 0;
            state.ResumeTiming();
        }
        if (ipxseal::Open(pair.in, sealed[next++], &plainSize) != ipxseal::Verdict::kOpened) {
            state.SkipWithError("a packet did not open");
            break;
        }
    }
}
BENCHMARK(BM_OpenChatPacket)->Repetitions(3)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
