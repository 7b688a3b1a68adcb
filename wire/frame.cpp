// Frames of the file server protocol: the 12-byte header written in front
// of a payload, and the push decoder that takes whole frames out of a byte
// stream fed in any pieces, refusing a bad header as soon as its bytes show.
#include "wire/protocol.h"

namespace fsp {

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

}  // namespace fsp
