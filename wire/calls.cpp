// The payloads of the calls requests: SET CALLS, GET CALLS and the CALLS
// STATE frame, SCAN PRESENCE, USER STATE, and the missed calls a user is
// shown and clears.
#include <algorithm>

#include "wire/layout.h"
#include "wire/protocol.h"

namespace fsp {

template <typename Io, RecordOf<CallsPayload> M>
void layout(Io &io, M &m)
{
    io.u8(m.state);
}

template <typename Io, RecordOf<PresenceReply> M>
void layout(Io &io, M &m)
{
    uint16_t count = io.count(m.users);
    io.flag(m.more);
    io.entries(m.users, count, [&](auto &e) {
        io.u32(e.objectId);
        io.u8(e.state);
    });
}

template <typename Io, RecordOf<UserStateRequest> M>
void layout(Io &io, M &m)
{
    io.str(m.name);
    io.u8(m.flags);
}

template <typename Io, RecordOf<UserStateReply> M>
void layout(Io &io, M &m)
{
    io.u8(m.state);
    io.flag(m.noted);
}

template <typename Io, RecordOf<MissedCallsReply> M>
void layout(Io &io, M &m)
{
    io.u32(m.mark);
    io.entries(m.calls, io.count(m.calls), [&](auto &c) {
        io.str(c.caller);
        io.u64(c.lastTime);
        io.u16(c.times);
    });
}

template <typename Io, RecordOf<ClearMissedRequest> M>
void layout(Io &io, M &m)
{
    io.u32(m.mark);
}

Bytes encodePayload(const CallsPayload &m) { return encodeLayout(m); }
Bytes encodePayload(const PresenceReply &m) { return encodeLayout(m); }
Bytes encodePayload(const UserStateRequest &m) { return encodeLayout(m); }
Bytes encodePayload(const UserStateReply &m) { return encodeLayout(m); }
Bytes encodePayload(const MissedCallsReply &m) { return encodeLayout(m); }
Bytes encodePayload(const ClearMissedRequest &m) { return encodeLayout(m); }

bool decodePayload(std::span<const uint8_t> p, CallsPayload &m)
{
    return decodeLayout(p, m) && m.state <= kCallsOff;
}

bool decodePayload(std::span<const uint8_t> p, PresenceReply &m)
{
    return decodeLayout(p, m) &&
           std::ranges::all_of(m.users, [](const PresenceEntry &e) { return e.state <= kNotNow; });
}

bool decodePayload(std::span<const uint8_t> p, UserStateRequest &m)
{
    return decodeLayout(p, m) && (m.flags & ~kNoteMissed) == 0;
}

bool decodePayload(std::span<const uint8_t> p, UserStateReply &m)
{
    return decodeLayout(p, m) && m.state <= kNotNow;
}

static bool validMissedCall(const MissedCall &c) { return isValidName(c.caller) && c.times >= 1; }

bool decodePayload(std::span<const uint8_t> p, MissedCallsReply &m)
{
    return decodeLayout(p, m) && m.calls.size() <= kMaxMissedCalls &&
           std::ranges::all_of(m.calls, validMissedCall);
}

bool decodePayload(std::span<const uint8_t> p, ClearMissedRequest &m) { return decodeLayout(p, m); }

}  // namespace fsp
