// Frame and payload codec of the quillor-server protocol (PROTOCOL.md).
#include "wire/protocol.h"

#include <cstring>

namespace fsp {

// ---------------------------------------------------------------------------
// Frames

bool encodeFrame(uint8_t kind, uint8_t code, uint32_t requestId, std::span<const uint8_t> payload,
                 Bytes &out, size_t maxFrame)
{
    if (payload.size() > maxFrame || kHeaderSize + payload.size() > maxFrame)
        return false;
    size_t at = out.size();
    out.resize(at + kHeaderSize);
    uint8_t *h = out.data() + at;
    writeU32(h, static_cast<uint32_t>(kHeaderSize + payload.size()));
    h[4] = kVersion;
    h[5] = kind;
    h[6] = code;
    h[7] = 0;
    writeU32(h + 8, requestId);
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

Bytes encodeFrame(const Frame &frame)
{
    Bytes out;
    encodeFrame(frame.kind, frame.code, frame.requestId, frame.payload, out, SIZE_MAX);
    return out;
}

void decoderInit(Decoder &decoder, size_t maxFrame)
{
    decoder.maxFrame = maxFrame < kHeaderSize ? kHeaderSize : maxFrame;
    decoder.buffer.clear();
    decoder.start = 0;
    decoder.error = DecodeError::kNone;
}

void decoderFeed(Decoder &decoder, std::span<const uint8_t> bytes)
{
    if (decoder.error != DecodeError::kNone)
        return;
    // Drop what has been taken out before growing, so the buffer stays
    // within about two frames however long the stream runs.
    if (decoder.start > 0 && decoder.start >= decoder.buffer.size() / 2) {
        decoder.buffer.erase(decoder.buffer.begin(),
                             decoder.buffer.begin() + static_cast<ptrdiff_t>(decoder.start));
        decoder.start = 0;
    }
    decoder.buffer.insert(decoder.buffer.end(), bytes.begin(), bytes.end());
}

size_t decoderPending(const Decoder &decoder) { return decoder.buffer.size() - decoder.start; }

static DecodeError checkHeader(const Decoder &decoder, const uint8_t *h, size_t have)
{
    if (have >= 4) {
        uint32_t length = readU32(h);
        if (length < kHeaderSize)
            return DecodeError::kTooShort;
        if (length > decoder.maxFrame)
            return DecodeError::kTooLong;
    }
    if (have >= 5 && h[4] != kVersion)
        return DecodeError::kBadVersion;
    if (have >= 8 && h[7] != 0)
        return DecodeError::kBadReserved;
    return DecodeError::kNone;
}

DecodeStatus decoderNext(Decoder &decoder, Frame &frame)
{
    if (decoder.error != DecodeError::kNone)
        return DecodeStatus::kError;
    size_t have = decoderPending(decoder);
    const uint8_t *h = decoder.buffer.data() + decoder.start;
    decoder.error = checkHeader(decoder, h, have < kHeaderSize ? have : kHeaderSize);
    if (decoder.error != DecodeError::kNone) {
        decoder.buffer.clear();
        decoder.start = 0;
        return DecodeStatus::kError;
    }
    if (have < kHeaderSize)
        return DecodeStatus::kNeedMore;
    uint32_t length = readU32(h);
    if (have < length)
        return DecodeStatus::kNeedMore;
    frame.kind = h[5];
    frame.code = h[6];
    frame.requestId = readU32(h + 8);
    frame.payload.assign(h + kHeaderSize, h + length);
    decoder.start += length;
    if (decoder.start == decoder.buffer.size()) {
        decoder.buffer.clear();
        decoder.start = 0;
    }
    return DecodeStatus::kFrame;
}

const char *decodeErrorText(DecodeError error)
{
    switch (error) {
    case DecodeError::kNone: return "no error";
    case DecodeError::kTooShort: return "frame length below header size";
    case DecodeError::kTooLong: return "frame too long";
    case DecodeError::kBadVersion: return "unknown protocol version";
    case DecodeError::kBadReserved: return "reserved header byte not 0";
    }
    return "unknown error";
}

// ---------------------------------------------------------------------------
// Payload fields

void putU8(Writer &w, uint8_t value) { w.bytes.push_back(value); }

void putU16(Writer &w, uint16_t value)
{
    uint8_t b[2];
    writeU16(b, value);
    w.bytes.insert(w.bytes.end(), b, b + 2);
}

void putU32(Writer &w, uint32_t value)
{
    uint8_t b[4];
    writeU32(b, value);
    w.bytes.insert(w.bytes.end(), b, b + 4);
}

void putU64(Writer &w, uint64_t value)
{
    putU32(w, static_cast<uint32_t>(value >> 32));
    putU32(w, static_cast<uint32_t>(value));
}

void putRaw(Writer &w, std::span<const uint8_t> bytes)
{
    w.bytes.insert(w.bytes.end(), bytes.begin(), bytes.end());
}

bool putStr(Writer &w, std::string_view text)
{
    if (text.size() > 255 || text.find('\0') != std::string_view::npos)
        return false;
    putU8(w, static_cast<uint8_t>(text.size()));
    w.bytes.insert(w.bytes.end(), text.begin(), text.end());
    return true;
}

Reader makeReader(std::span<const uint8_t> bytes)
{
    Reader r;
    r.bytes = bytes;
    return r;
}

static const uint8_t *take(Reader &r, size_t count)
{
    if (!r.ok || r.bytes.size() - r.pos < count) {
        r.ok = false;
        return nullptr;
    }
    const uint8_t *p = r.bytes.data() + r.pos;
    r.pos += count;
    return p;
}

uint8_t getU8(Reader &r)
{
    const uint8_t *p = take(r, 1);
    return p ? p[0] : 0;
}

uint16_t getU16(Reader &r)
{
    const uint8_t *p = take(r, 2);
    return p ? readU16(p) : 0;
}

uint32_t getU32(Reader &r)
{
    const uint8_t *p = take(r, 4);
    return p ? readU32(p) : 0;
}

uint64_t getU64(Reader &r)
{
    uint64_t high = getU32(r);
    return (high << 32) | getU32(r);
}

void getRaw(Reader &r, uint8_t *out, size_t count)
{
    const uint8_t *p = take(r, count);
    if (count == 0)  // out may then be an empty vector's null data()
        return;
    if (p)
        std::memcpy(out, p, count);
    else
        std::memset(out, 0, count);
}

std::string getStr(Reader &r)
{
    size_t count = getU8(r);
    const uint8_t *p = take(r, count);
    if (!p)
        return {};
    std::string text(reinterpret_cast<const char *>(p), count);
    if (text.find('\0') != std::string::npos) {
        r.ok = false;
        return {};
    }
    return text;
}

bool readerDone(const Reader &r) { return r.ok && r.pos == r.bytes.size(); }

// ---------------------------------------------------------------------------
// Names

static bool isNameByte(unsigned char c)
{
    if (c < 0x21 || c > 0x7E)
        return false;
    return std::strchr("/\\:;,*?", c) == nullptr;
}

bool isValidName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    for (char c : name)
        if (!isNameByte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string nameKey(std::string_view name)
{
    std::string key(name);
    for (char &c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return key;
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && nameKey(a) == nameKey(b);
}

// ---------------------------------------------------------------------------
// Typed payloads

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
