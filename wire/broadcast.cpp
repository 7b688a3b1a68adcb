// The payloads of SEND BROADCAST (a text to a list of connections, a result
// byte for each) and of the BROADCAST frame a station is sent.
#include "wire/layout.h"
#include "wire/protocol.h"

namespace fsp {

template <typename Io, RecordOf<BroadcastRequest> M>
void layout(Io &io, M &m)
{
    io.str(m.text);
    connectionList(io, m.connections);
}

template <typename Io, RecordOf<BroadcastReply> M>
void layout(Io &io, M &m)
{
    io.countedBytes(m.results);
}

template <typename Io, RecordOf<BroadcastMessage> M>
void layout(Io &io, M &m)
{
    io.u16(m.sender);
    io.str(m.text);
    io.str(m.senderName);
}

Bytes encodePayload(const BroadcastRequest &m) { return encodeLayout(m); }
Bytes encodePayload(const BroadcastReply &m) { return encodeLayout(m); }
Bytes encodePayload(const BroadcastMessage &m) { return encodeLayout(m); }

bool decodePayload(std::span<const uint8_t> p, BroadcastRequest &m)
{
    return decodeLayout(p, m) && m.connections.size() <= kMaxBroadcastTargets;
}
bool decodePayload(std::span<const uint8_t> p, BroadcastReply &m) { return decodeLayout(p, m); }
bool decodePayload(std::span<const uint8_t> p, BroadcastMessage &m) { return decodeLayout(p, m); }

}  // namespace fsp
