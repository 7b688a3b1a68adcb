// The payloads of the calls requests: SET CALLS, GET CALLS and the CALLS
// STATE frame, SCAN PRESENCE, USER STATE, and the missed calls a user is
// shown and clears.
#include "wire/protocol.h"

namespace fsp {

Bytes encodePayload(const CallsPayload &m)
{
    Writer w;
    putU8(w, m.state);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, CallsPayload &m)
{
    Reader r = makeReader(p);
    m.state = getU8(r);
    return readerDone(r) && m.state <= kCallsOff;
}

Bytes encodePayload(const PresenceReply &m)
{
    Writer w;
    putU16(w, static_cast<uint16_t>(m.users.size()));
    putU8(w, m.more ? 1 : 0);
    for (const PresenceEntry &e : m.users) {
        putU32(w, e.objectId);
        putU8(w, e.state);
    }
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, PresenceReply &m)
{
    Reader r = makeReader(p);
    uint16_t count = getU16(r);
    uint8_t more = getU8(r);
    m.more = more != 0;
    m.users.clear();
    bool fieldsOk = more <= 1;
    for (uint16_t i = 0; i < count && r.ok; ++i) {
        PresenceEntry e;
        e.objectId = getU32(r);
        e.state = getU8(r);
        fieldsOk = fieldsOk && e.state <= kNotNow;
        m.users.push_back(e);
    }
    return readerDone(r) && fieldsOk;
}

Bytes encodePayload(const UserStateRequest &m)
{
    Writer w;
    putStr(w, m.name);
    putU8(w, m.flags);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, UserStateRequest &m)
{
    Reader r = makeReader(p);
    m.name = getStr(r);
    m.flags = getU8(r);
    return readerDone(r) && (m.flags & ~kNoteMissed) == 0;
}

Bytes encodePayload(const UserStateReply &m)
{
    Writer w;
    putU8(w, m.state);
    putU8(w, m.noted ? 1 : 0);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, UserStateReply &m)
{
    Reader r = makeReader(p);
    m.state = getU8(r);
    uint8_t noted = getU8(r);
    m.noted = noted != 0;
    return readerDone(r) && m.state <= kNotNow && noted <= 1;
}

Bytes encodePayload(const MissedCallsReply &m)
{
    Writer w;
    putU32(w, m.mark);
    putU16(w, static_cast<uint16_t>(m.calls.size()));
    for (const MissedCall &c : m.calls) {
        putStr(w, c.caller);
        putU64(w, c.lastTime);
        putU16(w, c.times);
    }
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, MissedCallsReply &m)
{
    Reader r = makeReader(p);
    m.mark = getU32(r);
    uint16_t count = getU16(r);
    m.calls.clear();
    bool fieldsOk = count <= kMaxMissedCalls;
    for (uint16_t i = 0; i < count && r.ok && fieldsOk; ++i) {
        MissedCall c;
        c.caller = getStr(r);
        c.lastTime = getU64(r);
        c.times = getU16(r);
        fieldsOk = isValidName(c.caller) && c.times >= 1;
        m.calls.push_back(std::move(c));
    }
    return readerDone(r) && fieldsOk;
}

Bytes encodePayload(const ClearMissedRequest &m)
{
    Writer w;
    putU32(w, m.mark);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ClearMissedRequest &m)
{
    Reader r = makeReader(p);
    m.mark = getU32(r);
    return readerDone(r);
}

}  // namespace fsp
