// The payloads of logging in and of finding users, their connections and
// their addresses: LOGIN, PING, SCAN USERS, GET OBJECT CONNECTION NUMBERS,
// GET CONNECTION NUMBER, GET CONNECTION INFORMATION, WATCH CONNECTION and
// LOGGED OUT, the IPX and sealed addresses; and SEND BROADCAST and the
// BROADCAST frame, which name connections the same way.
#include "wire/protocol.h"

namespace fsp {

Bytes encodePayload(const LoginRequest &m)
{
    Writer w;
    putStr(w, m.name);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, LoginRequest &m)
{
    Reader r = makeReader(p);
    m.name = getStr(r);
    return readerDone(r);
}

Bytes encodePayload(const LoginReply &m)
{
    Writer w;
    putU16(w, m.connection);
    putU32(w, m.objectId);
    putStr(w, m.name);
    putU8(w, m.flags);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, LoginReply &m)
{
    Reader r = makeReader(p);
    m.connection = getU16(r);
    m.objectId = getU32(r);
    m.name = getStr(r);
    m.flags = getU8(r);
    return readerDone(r);
}

Bytes encodePayload(const PingReply &m)
{
    Writer w;
    putU8(w, m.flags);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, PingReply &m)
{
    Reader r = makeReader(p);
    m.flags = getU8(r);
    return readerDone(r);
}

Bytes encodePayload(const ScanRequest &m)
{
    Writer w;
    putU32(w, m.lastObjectId);
    putU16(w, m.maxCount);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ScanRequest &m)
{
    Reader r = makeReader(p);
    m.lastObjectId = getU32(r);
    m.maxCount = getU16(r);
    return readerDone(r);
}

size_t scanEntrySize(const ObjectEntry &entry) { return 4 + 1 + entry.name.size(); }

Bytes encodePayload(const ScanReply &m)
{
    Writer w;
    putU16(w, static_cast<uint16_t>(m.objects.size()));
    putU8(w, m.more ? 1 : 0);
    for (const ObjectEntry &entry : m.objects) {
        putU32(w, entry.objectId);
        putStr(w, entry.name);
    }
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ScanReply &m)
{
    Reader r = makeReader(p);
    uint16_t count = getU16(r);
    uint8_t more = getU8(r);
    m.more = more != 0;
    m.objects.clear();
    // Each entry takes at least 5 bytes: don't reserve what isn't there.
    if (r.ok && count <= (p.size() - r.pos) / 5)
        m.objects.reserve(count);
    for (uint16_t i = 0; i < count && r.ok; ++i) {
        ObjectEntry entry;
        entry.objectId = getU32(r);
        entry.name = getStr(r);
        m.objects.push_back(std::move(entry));
    }
    return readerDone(r) && more <= 1;
}

Bytes encodePayload(const ConnectionNumbersRequest &m)
{
    Writer w;
    putStr(w, m.name);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ConnectionNumbersRequest &m)
{
    Reader r = makeReader(p);
    m.name = getStr(r);
    return readerDone(r);
}

static void putConnections(Writer &w, const std::vector<uint16_t> &connections)
{
    putU16(w, static_cast<uint16_t>(connections.size()));
    for (uint16_t c : connections)
        putU16(w, c);
}

static void getConnections(Reader &r, std::vector<uint16_t> &connections)
{
    uint16_t count = getU16(r);
    connections.clear();
    if (!r.ok || count > (r.bytes.size() - r.pos) / 2) {
        r.ok = false;
        return;
    }
    connections.reserve(count);
    for (uint16_t i = 0; i < count; ++i)
        connections.push_back(getU16(r));
}

Bytes encodePayload(const ConnectionNumbersReply &m)
{
    Writer w;
    putConnections(w, m.connections);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ConnectionNumbersReply &m)
{
    Reader r = makeReader(p);
    getConnections(r, m.connections);
    return readerDone(r);
}

Bytes encodePayload(const ConnectionNumberReply &m)
{
    Writer w;
    putU16(w, m.connection);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ConnectionNumberReply &m)
{
    Reader r = makeReader(p);
    m.connection = getU16(r);
    return readerDone(r);
}

Bytes encodePayload(const ConnectionRequest &m)
{
    Writer w;
    putU16(w, m.connection);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ConnectionRequest &m)
{
    Reader r = makeReader(p);
    m.connection = getU16(r);
    return readerDone(r);
}

Bytes encodePayload(const ConnectionInfoReply &m)
{
    Writer w;
    putU32(w, m.objectId);
    putStr(w, m.name);
    putU64(w, m.loginTime);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, ConnectionInfoReply &m)
{
    Reader r = makeReader(p);
    m.objectId = getU32(r);
    m.name = getStr(r);
    m.loginTime = getU64(r);
    return readerDone(r);
}

Bytes encodePayload(const BroadcastRequest &m)
{
    Writer w;
    putStr(w, m.text);
    putConnections(w, m.connections);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, BroadcastRequest &m)
{
    Reader r = makeReader(p);
    m.text = getStr(r);
    getConnections(r, m.connections);
    return readerDone(r) && m.connections.size() <= kMaxBroadcastTargets;
}

Bytes encodePayload(const BroadcastReply &m)
{
    Writer w;
    putU16(w, static_cast<uint16_t>(m.results.size()));
    putRaw(w, m.results);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, BroadcastReply &m)
{
    Reader r = makeReader(p);
    uint16_t count = getU16(r);
    m.results.assign(count <= p.size() ? count : 0, 0);
    if (count > p.size())
        return false;
    getRaw(r, m.results.data(), count);
    return readerDone(r);
}

Bytes encodePayload(const IpxAddressPayload &m)
{
    Writer w;
    putRaw(w, m.network);
    putRaw(w, m.node);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, IpxAddressPayload &m)
{
    Reader r = makeReader(p);
    getRaw(r, m.network, sizeof m.network);
    getRaw(r, m.node, sizeof m.node);
    return readerDone(r);
}

Bytes encodePayload(const SealedAddressPayload &m)
{
    Writer w;
    putRaw(w, m.network);
    putRaw(w, m.node);
    putRaw(w, m.publicKey);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, SealedAddressPayload &m)
{
    Reader r = makeReader(p);
    getRaw(r, m.network, sizeof m.network);
    getRaw(r, m.node, sizeof m.node);
    getRaw(r, m.publicKey, sizeof m.publicKey);
    return readerDone(r);
}

Bytes encodePayload(const BroadcastMessage &m)
{
    Writer w;
    putU16(w, m.sender);
    putStr(w, m.text);
    putStr(w, m.senderName);
    return w.bytes;
}

bool decodePayload(std::span<const uint8_t> p, BroadcastMessage &m)
{
    Reader r = makeReader(p);
    m.sender = getU16(r);
    m.text = getStr(r);
    m.senderName = getStr(r);
    return readerDone(r);
}

}  // namespace fsp
