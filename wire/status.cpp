// The payloads of STATUS: which stations are logged in, their addresses and
// calls, for an administrator (uid and pid only when root asks).
#include "wire/protocol.h"

namespace fsp {

Bytes encodePayload(const StatusRequest &m)
{
    Writer w;
    putU16(w, m.firstConnection);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, StatusRequest &m)
{
    Reader r = makeReader(p);
    m.firstConnection = getU16(r);
    return readerDone(r);
}

size_t statusEntrySize(const StationStatus &entry, bool detail)
{
    return 2 + 1 + entry.name.size() + 8 + 1 + 4 + 6 + 1 + 2 + (detail ? 8 : 0);
}

Bytes encodePayload(const StatusReply &m)
{
    Writer w;
    bool detail = (m.flags & kStatusDetail) != 0;
    putU64(w, m.startTime);
    putU16(w, m.connecting);
    putU8(w, m.flags);
    putU8(w, m.more ? 1 : 0);
    putU16(w, static_cast<uint16_t>(m.stations.size()));
    for (const StationStatus &s : m.stations) {
        putU16(w, s.connection);
        putStr(w, s.name);
        putU64(w, s.loginTime);
        putU8(w, s.hasAddress ? 1 : 0);
        putRaw(w, s.network);
        putRaw(w, s.node);
        putU8(w, s.call);
        putU16(w, s.peer);
        if (detail) {
            putU32(w, s.uid);
            putU32(w, s.pid);
        }
    }
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, StatusReply &m)
{
    Reader r = makeReader(p);
    m.startTime = getU64(r);
    m.connecting = getU16(r);
    m.flags = getU8(r);
    uint8_t more = getU8(r);
    m.more = more != 0;
    uint16_t count = getU16(r);
    bool detail = (m.flags & kStatusDetail) != 0;
    m.stations.clear();
    bool fieldsOk = more <= 1 && (m.flags & ~kStatusDetail) == 0;
    for (uint16_t i = 0; i < count && r.ok; ++i) {
        StationStatus s;
        s.connection = getU16(r);
        s.name = getStr(r);
        s.loginTime = getU64(r);
        uint8_t hasAddress = getU8(r);
        s.hasAddress = hasAddress != 0;
        getRaw(r, s.network, sizeof s.network);
        getRaw(r, s.node, sizeof s.node);
        s.call = getU8(r);
        s.peer = getU16(r);
        if (detail) {
            s.uid = getU32(r);
            s.pid = getU32(r);
        }
        fieldsOk = fieldsOk && hasAddress <= 1 && s.call <= kCallActive && s.connection != 0;
        m.stations.push_back(std::move(s));
    }
    return readerDone(r) && fieldsOk;
}

}  // namespace fsp
