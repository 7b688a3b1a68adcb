// The payloads of logging in and of finding users, their connections and
// their addresses: LOGIN, PING, SCAN USERS, GET OBJECT CONNECTION NUMBERS,
// GET CONNECTION NUMBER, GET CONNECTION INFORMATION, WATCH CONNECTION and
// LOGGED OUT, and the IPX and sealed addresses.
#include "wire/layout.h"
#include "wire/protocol.h"

namespace fsp {

template <typename Io, RecordOf<LoginRequest> M>
void layout(Io &io, M &m)
{
    io.str(m.name);
}

template <typename Io, RecordOf<LoginReply> M>
void layout(Io &io, M &m)
{
    io.u16(m.connection);
    io.u32(m.objectId);
    io.str(m.name);
    io.u8(m.flags);
}

template <typename Io, RecordOf<PingReply> M>
void layout(Io &io, M &m)
{
    io.u8(m.flags);
}

template <typename Io, RecordOf<ScanRequest> M>
void layout(Io &io, M &m)
{
    io.u32(m.lastObjectId);
    io.u16(m.maxCount);
}

template <typename Io, RecordOf<ScanReply> M>
void layout(Io &io, M &m)
{
    uint16_t count = io.count(m.objects);
    io.flag(m.more);
    io.entries(m.objects, count, [&](auto &entry) {
        io.u32(entry.objectId);
        io.str(entry.name);
    });
}

size_t scanEntrySize(const ObjectEntry &entry) { return 4 + 1 + entry.name.size(); }

template <typename Io, RecordOf<ConnectionNumbersRequest> M>
void layout(Io &io, M &m)
{
    io.str(m.name);
}

template <typename Io, RecordOf<ConnectionNumbersReply> M>
void layout(Io &io, M &m)
{
    connectionList(io, m.connections);
}

template <typename Io, RecordOf<ConnectionNumberReply> M>
void layout(Io &io, M &m)
{
    io.u16(m.connection);
}

template <typename Io, RecordOf<ConnectionRequest> M>
void layout(Io &io, M &m)
{
    io.u16(m.connection);
}

template <typename Io, RecordOf<ConnectionInfoReply> M>
void layout(Io &io, M &m)
{
    io.u32(m.objectId);
    io.str(m.name);
    io.u64(m.loginTime);
}

template <typename Io, RecordOf<IpxAddressPayload> M>
void layout(Io &io, M &m)
{
    io.raw(m.network);
    io.raw(m.node);
}

template <typename Io, RecordOf<SealedAddressPayload> M>
void layout(Io &io, M &m)
{
    io.raw(m.network);
    io.raw(m.node);
    io.raw(m.publicKey);
}

Bytes encodePayload(const LoginRequest &m) { return encodeLayout(m); }
Bytes encodePayload(const LoginReply &m) { return encodeLayout(m); }
Bytes encodePayload(const PingReply &m) { return encodeLayout(m); }
Bytes encodePayload(const ScanRequest &m) { return encodeLayout(m); }
Bytes encodePayload(const ScanReply &m) { return encodeLayout(m); }
Bytes encodePayload(const ConnectionNumbersRequest &m) { return encodeLayout(m); }
Bytes encodePayload(const ConnectionNumbersReply &m) { return encodeLayout(m); }
Bytes encodePayload(const ConnectionNumberReply &m) { return encodeLayout(m); }
Bytes encodePayload(const ConnectionRequest &m) { return encodeLayout(m); }
Bytes encodePayload(const ConnectionInfoReply &m) { return encodeLayout(m); }
Bytes encodePayload(const IpxAddressPayload &m) { return encodeLayout(m); }
Bytes encodePayload(const SealedAddressPayload &m) { return encodeLayout(m); }

bool decodePayload(std::span<const uint8_t> p, LoginRequest &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, LoginReply &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, PingReply &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, ScanRequest &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, ScanReply &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, ConnectionNumbersRequest &m)
{
    return decodeLayout(p, m);
}
bool decodePayload(std::span<const uint8_t> p, ConnectionNumbersReply &m)
{
    return decodeLayout(p, m);
}
bool decodePayload(std::span<const uint8_t> p, ConnectionNumberReply &m)
{
    return decodeLayout(p, m);
}
bool decodePayload(std::span<const uint8_t> p, ConnectionRequest &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, ConnectionInfoReply &m)
{
    return decodeLayout(p, m);
}
bool decodePayload(std::span<const uint8_t> p, IpxAddressPayload &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, SealedAddressPayload &m)
{
    return decodeLayout(p, m);
}

}  // namespace fsp
