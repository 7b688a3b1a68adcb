// libFuzzer target: the server's frame decoder and every request payload
// decoder, fed arbitrary bytes in arbitrary pieces. They must never crash,
// never take a frame beyond the limit, and re-encode what they accept to the
// same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/protocol.h"

namespace {

template <typename Message>
void checkPayload(std::span<const uint8_t> payload)
{
    Message message;
    if (!fsp::decodePayload(payload, message))
        return;
    fsp::Bytes again = fsp::encodePayload(message);
    if (again.size() != payload.size() || !std::equal(again.begin(), again.end(), payload.begin()))
        std::abort();
}

void checkFrame(const fsp::Frame &frame)
{
    if (frame.payload.size() + fsp::kHeaderSize > fsp::kMaxRequestFrame)
        std::abort();
    std::span<const uint8_t> p = frame.payload;
    switch (frame.kind) {
    case fsp::kLogin: checkPayload<fsp::LoginRequest>(p); break;
    case fsp::kScanUsers: checkPayload<fsp::ScanRequest>(p); break;
    case fsp::kGetObjectConnectionNumbers: checkPayload<fsp::ConnectionNumbersRequest>(p); break;
    case fsp::kGetConnectionInformation:
    case fsp::kGetInetAddr:
    case fsp::kGetSealedAddress: checkPayload<fsp::ConnectionRequest>(p); break;
    case fsp::kSendBroadcast: checkPayload<fsp::BroadcastRequest>(p); break;
    case fsp::kRegisterIpxAddress: checkPayload<fsp::IpxAddressPayload>(p); break;
    case fsp::kRegisterSealedAddress: checkPayload<fsp::SealedAddressPayload>(p); break;
    case fsp::kStatus: checkPayload<fsp::StatusRequest>(p); break;
    case fsp::kSetCalls:
    case fsp::kGetCalls | fsp::kResponseBit:
    case fsp::kCallsState: checkPayload<fsp::CallsPayload>(p); break;
    case fsp::kScanPresence: checkPayload<fsp::ScanRequest>(p); break;
    case fsp::kUserState: checkPayload<fsp::UserStateRequest>(p); break;
    case fsp::kClearMissedCalls: checkPayload<fsp::ClearMissedRequest>(p); break;
    case fsp::kScanPresence | fsp::kResponseBit: checkPayload<fsp::PresenceReply>(p); break;
    case fsp::kUserState | fsp::kResponseBit: checkPayload<fsp::UserStateReply>(p); break;
    case fsp::kGetMissedCalls | fsp::kResponseBit: checkPayload<fsp::MissedCallsReply>(p); break;
    // What a client decodes from the server.
    case fsp::kLogin | fsp::kResponseBit: checkPayload<fsp::LoginReply>(p); break;
    case fsp::kScanUsers | fsp::kResponseBit: checkPayload<fsp::ScanReply>(p); break;
    case fsp::kGetObjectConnectionNumbers | fsp::kResponseBit:
        checkPayload<fsp::ConnectionNumbersReply>(p);
        break;
    case fsp::kGetConnectionInformation | fsp::kResponseBit:
        checkPayload<fsp::ConnectionInfoReply>(p);
        break;
    case fsp::kSendBroadcast | fsp::kResponseBit: checkPayload<fsp::BroadcastReply>(p); break;
    case fsp::kBroadcast: checkPayload<fsp::BroadcastMessage>(p); break;
    case fsp::kGetSealedAddress | fsp::kResponseBit:
        checkPayload<fsp::SealedAddressPayload>(p);
        break;
    case fsp::kStatus | fsp::kResponseBit: checkPayload<fsp::StatusReply>(p); break;
    default: break;
    }
    fsp::isValidName(std::string_view(reinterpret_cast<const char *>(p.data()), p.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the piece size, so frames get split anywhere.
    size_t piece = static_cast<size_t>(data[0] % 32) + 1;
    ++data;
    --size;
    fsp::Decoder decoder;
    fsp::decoderInit(decoder, fsp::kMaxRequestFrame);
    fsp::Frame frame;
    for (size_t at = 0; at < size; at += piece) {
        size_t count = size - at < piece ? size - at : piece;
        fsp::decoderFeed(decoder, std::span<const uint8_t>(data + at, count));
        fsp::DecodeStatus status;
        while ((status = fsp::decoderNext(decoder, frame)) == fsp::DecodeStatus::kFrame)
            checkFrame(frame);
        if (status == fsp::DecodeStatus::kError)
            break;
    }
    return 0;
}
