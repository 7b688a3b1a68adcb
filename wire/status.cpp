// The payloads of STATUS: which stations are logged in, their addresses and
// calls, for an administrator (uid and pid only when root asks).
#include <algorithm>

#include "wire/layout.h"
#include "wire/protocol.h"

namespace fsp {

template <typename Io, RecordOf<StatusRequest> M>
void layout(Io &io, M &m)
{
    io.u16(m.firstConnection);
}

template <typename Io, RecordOf<StatusReply> M>
void layout(Io &io, M &m)
{
    io.u64(m.startTime);
    io.u16(m.connecting);
    io.u8(m.flags);
    io.flag(m.more);
    bool detail = (m.flags & kStatusDetail) != 0;
    io.entries(m.stations, io.count(m.stations), [&](auto &s) {
        io.u16(s.connection);
        io.str(s.name);
        io.u64(s.loginTime);
        io.flag(s.hasAddress);
        io.raw(s.network);
        io.raw(s.node);
        io.u8(s.call);
        io.u16(s.peer);
        if (detail) {
            io.u32(s.uid);
            io.u32(s.pid);
        }
    });
}

size_t statusEntrySize(const StationStatus &entry, bool detail)
{
    return 2 + 1 + entry.name.size() + 8 + 1 + 4 + 6 + 1 + 2 + (detail ? 8 : 0);
}

Bytes encodePayload(const StatusRequest &m) { return encodeLayout(m); }
Bytes encodePayload(const StatusReply &m) { return encodeLayout(m); }

bool decodePayload(std::span<const uint8_t> p, StatusRequest &m) { return decodeLayout(p, m); }

static bool validStation(const StationStatus &s)
{
    return s.call <= kCallActive && s.connection != 0;
}

bool decodePayload(std::span<const uint8_t> p, StatusReply &m)
{
    return decodeLayout(p, m) && (m.flags & ~kStatusDetail) == 0 &&
           std::ranges::all_of(m.stations, validStation);
}

}  // namespace fsp
