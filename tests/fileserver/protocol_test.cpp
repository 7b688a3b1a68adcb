// The frame codec on its own: bytes in, frames or errors out.
#include <gtest/gtest.h>

#include <string>

#include "wire/protocol.h"

namespace {

// Builds bytes from plain ints, so that the tables can write values such as 0xFF without a cast
// for each one.
fsp::Bytes bytes(std::initializer_list<int> list)
{
    fsp::Bytes out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Takes the characters of a literal as they are. A literal ends at its first zero byte here, so
// inputs with a zero in them use the list form. Callers write "\x05" "alice" in two parts because
// a hex escape would otherwise swallow the a that follows.
fsp::Bytes bytes(std::string_view text) { return fsp::Bytes(text.begin(), text.end()); }

TEST(FrameEncode, HeaderIsBigEndianWithVersionKindCodeAndId)
{
    fsp::Bytes out;
    ASSERT_TRUE(fsp::encodeFrame(fsp::kPing | fsp::kResponseBit, 0xFD, 0x01020304,
                                 bytes({0xAA, 0xBB}), out));
    // The length 14 counts the whole frame, its own four bytes included: 12 of header and 2 of
    // payload. Then come version 1, the kind with the response bit, the code, a reserved zero and
    // the four bytes of the id.
    EXPECT_EQ(out, bytes({0, 0, 0, 14, 1, 0x82, 0xFD, 0, 1, 2, 3, 4, 0xAA, 0xBB}));
}

TEST(FrameEncode, RefusesFramesOverTheLimitAndLeavesOutputAlone)
{
    // The byte already in the buffer shows two things: a refusal leaves it as it was, and a
    // success appends after it.
    fsp::Bytes out = bytes({9});
    // With the header this payload makes a frame one byte over the limit; dropping one byte below
    // lands exactly on it.
    fsp::Bytes payload(fsp::kMaxRequestFrame - fsp::kHeaderSize + 1, 0);
    EXPECT_FALSE(fsp::encodeFrame(fsp::kPing, 0, 1, payload, out, fsp::kMaxRequestFrame));
    EXPECT_EQ(out, bytes({9}));
    payload.pop_back();
    EXPECT_TRUE(fsp::encodeFrame(fsp::kPing, 0, 1, payload, out, fsp::kMaxRequestFrame));
    EXPECT_EQ(out.size(), 1 + fsp::kMaxRequestFrame);
}

TEST(FrameDecode, FramesSplitAnywhereComeOutWhole)
{
    fsp::Bytes stream;
    fsp::encodeFrame(fsp::kLogin, 0, 7,
                     bytes("\x05"
                           "alice"),
                     stream);
    fsp::encodeFrame(fsp::kPing, 0, 8, {}, stream);
    fsp::encodeFrame(fsp::kScanUsers, 0, 9, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), stream);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{12}, size_t{13}, stream.size()}) {
        SCOPED_TRACE(piece);
        fsp::Decoder decoder;
        fsp::decoderInit(decoder, fsp::kMaxRequestFrame);
        std::vector<fsp::Frame> frames;
        for (size_t at = 0; at < stream.size(); at += piece) {
            size_t count = std::min(piece, stream.size() - at);
            fsp::decoderFeed(decoder, std::span<const uint8_t>(stream.data() + at, count));
            fsp::Frame frame;
            while (fsp::decoderNext(decoder, frame) == fsp::DecodeStatus::kFrame)
                frames.push_back(frame);
        }
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].kind, fsp::kLogin);
        EXPECT_EQ(frames[0].requestId, 7u);
        EXPECT_EQ(frames[0].payload, bytes("\x05"
                                           "alice"));
        EXPECT_EQ(frames[1].kind, fsp::kPing);
        EXPECT_TRUE(frames[1].payload.empty());
        EXPECT_EQ(frames[2].requestId, 9u);
        EXPECT_EQ(frames[2].payload.size(), 6u);
        EXPECT_EQ(fsp::decoderPending(decoder), 0u);
    }
}

// A header that must be refused, and the error that has to name the reason.
struct BadHeaderCase {
    const char *what;
    fsp::Bytes input;
    fsp::DecodeError error;
};

TEST(FrameDecode, BadHeadersAreFinalErrorsAsSoonAsTheBytesShowThem)
{
    // The inputs are shorter than a full header, so the decoder must judge each field as soon as
    // it has arrived. Length 11 is one less than the header itself needs, and 0x1001 is 4097.
    const BadHeaderCase cases[] = {
        {"length 0", bytes({0, 0, 0, 0}), fsp::DecodeError::kTooShort},
        {"length 11", bytes({0, 0, 0, 11}), fsp::DecodeError::kTooShort},
        {"just over the limit", bytes({0, 0, 0x10, 0x01}), fsp::DecodeError::kTooLong},
        {"4 GiB", bytes({0xFF, 0xFF, 0xFF, 0xFF}), fsp::DecodeError::kTooLong},
        {"version 0", bytes({0, 0, 0, 12, 0}), fsp::DecodeError::kBadVersion},
        {"version 2", bytes({0, 0, 0, 12, 2, 1, 0}), fsp::DecodeError::kBadVersion},
        {"reserved byte", bytes({0, 0, 0, 12, 1, 2, 0, 1}), fsp::DecodeError::kBadReserved},
    };
    for (const BadHeaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        fsp::Decoder decoder;
        fsp::decoderInit(decoder, fsp::kMaxRequestFrame);
        fsp::decoderFeed(decoder, c.input);
        fsp::Frame frame;
        EXPECT_EQ(fsp::decoderNext(decoder, frame), fsp::DecodeStatus::kError);
        EXPECT_EQ(decoder.error, c.error);
        // Nothing after an error is taken, not even a good frame.
        fsp::Bytes good;
        fsp::encodeFrame(fsp::kPing, 0, 1, {}, good);
        // An error is final because the start of the next frame can no longer be known. The good
        // frame is dropped, not stored, which is why the pending count stays at 0.
        fsp::decoderFeed(decoder, good);
        EXPECT_EQ(fsp::decoderNext(decoder, frame), fsp::DecodeStatus::kError);
        EXPECT_EQ(fsp::decoderPending(decoder), 0u);
    }
}

TEST(FrameDecode, ExactLimitIsAcceptedAndAPartialFrameWaits)
{
    fsp::Decoder decoder;
    fsp::decoderInit(decoder, fsp::kMaxRequestFrame);
    fsp::Bytes frameBytes;
    ASSERT_TRUE(fsp::encodeFrame(fsp::kSendBroadcast, 0, 2,
                                 fsp::Bytes(fsp::kMaxRequestFrame - fsp::kHeaderSize, 'x'),
                                 frameBytes, fsp::kMaxRequestFrame));
    // Holding back just the last byte must give kNeedMore, not an error and not a shortened frame.
    fsp::decoderFeed(decoder, std::span<const uint8_t>(frameBytes.data(), frameBytes.size() - 1));
    fsp::Frame frame;
    EXPECT_EQ(fsp::decoderNext(decoder, frame), fsp::DecodeStatus::kNeedMore);
    fsp::decoderFeed(decoder, std::span<const uint8_t>(&frameBytes.back(), 1));
    ASSERT_EQ(fsp::decoderNext(decoder, frame), fsp::DecodeStatus::kFrame);
    EXPECT_EQ(frame.payload.size(), fsp::kMaxRequestFrame - fsp::kHeaderSize);
}

// ---------------------------------------------------------------------------
// Payloads

template <typename Message>
bool decodes(const fsp::Bytes &payload)
{
    // The decoded message is thrown away and only the verdict is kept. That gives every message
    // type the same signature, so the table can hold a plain function pointer for each.
    Message m;
    return fsp::decodePayload(payload, m);
}

struct PayloadCase {
    const char *what;
    bool (*decode)(const fsp::Bytes &);
    fsp::Bytes payload;
    bool valid;
};

TEST(Payload, OnlyExactlyTheFieldsOfTheKindDecode)
{
    const PayloadCase cases[] = {
        {"login, account name", decodes<fsp::LoginRequest>, bytes({0}), true},
        {"login, chosen name", decodes<fsp::LoginRequest>,
         bytes("\x03"
               "bob"),
         true},
        {"login, empty payload", decodes<fsp::LoginRequest>, {}, false},
        {"login, str past the end", decodes<fsp::LoginRequest>,
         bytes("\x04"
               "bob"),
         false},
        {"login, trailing byte", decodes<fsp::LoginRequest>,
         bytes("\x03"
               "bobx"),
         false},
        {"login, 0 byte in name", decodes<fsp::LoginRequest>, bytes({3, 'b', 0, 'b'}), false},
        {"scan", decodes<fsp::ScanRequest>, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 5}), true},
        {"scan, short", decodes<fsp::ScanRequest>, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0}), false},
        {"connection", decodes<fsp::ConnectionRequest>, bytes({0, 1}), true},
        {"connection, long", decodes<fsp::ConnectionRequest>, bytes({0, 1, 0}), false},
        {"broadcast, two targets", decodes<fsp::BroadcastRequest>,
         bytes({2, 'h', 'i', 0, 2, 0, 1, 0, 2}), true},
        {"broadcast, empty text, no targets", decodes<fsp::BroadcastRequest>, bytes({0, 0, 0}),
         true},
        {"broadcast, count beyond the bytes", decodes<fsp::BroadcastRequest>,
         bytes({0, 0, 3, 0, 1}), false},
        {"broadcast, count over 1024", decodes<fsp::BroadcastRequest>,
         [] {
             fsp::Bytes b = bytes({0, 0x04, 0x01});
             b.resize(3 + 2 * 1025, 1);
             return b;
         }(),
         false},
        {"address", decodes<fsp::IpxAddressPayload>, fsp::Bytes(10, 7), true},
        {"address, 9 bytes", decodes<fsp::IpxAddressPayload>, fsp::Bytes(9, 7), false},
        {"sealed address", decodes<fsp::SealedAddressPayload>, fsp::Bytes(42, 7), true},
        {"sealed address, no key", decodes<fsp::SealedAddressPayload>, fsp::Bytes(10, 7), false},
        {"sealed address, 41 bytes", decodes<fsp::SealedAddressPayload>, fsp::Bytes(41, 7), false},
        {"sealed address, 43 bytes", decodes<fsp::SealedAddressPayload>, fsp::Bytes(43, 7), false},
        {"scan reply, count beyond the bytes", decodes<fsp::ScanReply>,
         bytes({0xFF, 0xFF, 0, 0, 0, 0, 1, 1, 'a'}), false},
        {"scan reply, more not 0 or 1", decodes<fsp::ScanReply>, bytes({0, 0, 2}), false},
        {"broadcast reply, short", decodes<fsp::BroadcastReply>, bytes({0, 3, 0, 0}), false},
    };
    for (const PayloadCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.decode(c.payload), c.valid);
    }
}

TEST(Payload, EveryMessageSurvivesARoundTrip)
{
    fsp::LoginReply login{65535, 0x00010001, "alice", fsp::kFlagChosenNames};
    fsp::LoginReply loginBack;
    ASSERT_TRUE(fsp::decodePayload(fsp::encodePayload(login), loginBack));
    EXPECT_EQ(loginBack.connection, 65535);
    EXPECT_EQ(loginBack.objectId, 0x00010001u);
    EXPECT_EQ(loginBack.name, "alice");
    EXPECT_EQ(loginBack.flags, fsp::kFlagChosenNames);

    fsp::ScanReply scan;
    scan.objects = {{1, "a"}, {0xFFFFFFFE, std::string(47, 'z')}};
    scan.more = true;
    fsp::ScanReply scanBack;
    ASSERT_TRUE(fsp::decodePayload(fsp::encodePayload(scan), scanBack));
    ASSERT_EQ(scanBack.objects.size(), 2u);
    EXPECT_EQ(scanBack.objects[1].objectId, 0xFFFFFFFEu);
    EXPECT_EQ(scanBack.objects[1].name, std::string(47, 'z'));
    EXPECT_TRUE(scanBack.more);

    fsp::BroadcastRequest broadcast{std::string("\x01\x07\xB0\xFF", 4), {1, 65535}};
    fsp::BroadcastRequest broadcastBack;
    ASSERT_TRUE(fsp::decodePayload(fsp::encodePayload(broadcast), broadcastBack));
    EXPECT_EQ(broadcastBack.text, broadcast.text);
    EXPECT_EQ(broadcastBack.connections, broadcast.connections);

    fsp::ConnectionInfoReply info{7, "bob", 0x0102030405060708ull};
    fsp::ConnectionInfoReply infoBack;
    ASSERT_TRUE(fsp::decodePayload(fsp::encodePayload(info), infoBack));
    EXPECT_EQ(infoBack.loginTime, 0x0102030405060708ull);
    EXPECT_EQ(infoBack.name, "bob");

    fsp::IpxAddressPayload address{{0, 0, 0, 1}, {127, 0, 0, 1, 0x9C, 0x40}};
    EXPECT_EQ(fsp::encodePayload(address), bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40}));
    fsp::SealedAddressPayload sealed{{0, 0, 0, 1}, {127, 0, 0, 1, 0x9C, 0x40}, {}};
    for (std::size_t i = 0; i < sizeof sealed.publicKey; ++i)
        sealed.publicKey[i] = static_cast<uint8_t>(0xA0 + i);
    fsp::Bytes sealedBytes = bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40});
    sealedBytes.insert(sealedBytes.end(), sealed.publicKey, sealed.publicKey + 32);
    EXPECT_EQ(fsp::encodePayload(sealed), sealedBytes);

    fsp::BroadcastMessage message{3, "Chat request from: alice", "alice"};
    fsp::BroadcastMessage messageBack;
    ASSERT_TRUE(fsp::decodePayload(fsp::encodePayload(message), messageBack));
    EXPECT_EQ(messageBack.sender, 3);
    EXPECT_EQ(messageBack.text, message.text);
    EXPECT_EQ(messageBack.senderName, "alice");
}

TEST(Payload, StatusRepliesCarryEachStationAndTheDetailOnlyWhenFlagged)
{
    fsp::StationStatus alice;
    alice.connection = 2;
    alice.name = "alice";
    alice.loginTime = 0x0000000067000000ull;
    alice.hasAddress = true;
    const uint8_t net[4] = {0, 0, 0, 1}, node[6] = {127, 0, 0, 1, 0x9C, 0x40};
    std::copy(net, net + 4, alice.network);
    std::copy(node, node + 6, alice.node);
    alice.call = fsp::kCallActive;
    alice.peer = 3;
    alice.uid = 1001;
    alice.pid = 4242;
    fsp::StatusReply reply;
    reply.startTime = 0x66FFFFFFull;
    reply.connecting = 1;
    reply.stations = {alice};

    // Without the detail flag, no uid or pid goes out.
    fsp::Bytes plain = fsp::encodePayload(reply);
    EXPECT_EQ(plain,
              bytes({0, 0, 0, 0,   0x66, 0xFF, 0xFF, 0xFF, 0, 1, 0,    0,    0,    1,  // head
                     0, 2, 5, 'a', 'l',  'i',  'c',  'e',  0, 0, 0,    0,    0x67, 0, 0,
                     0, 1, 0, 0,   0,    1,    127,  0,    0, 1, 0x9C, 0x40, 2,    0, 3}));
    EXPECT_EQ(plain.size(), 14 + fsp::statusEntrySize(alice, false));
    fsp::StatusReply back;
    ASSERT_TRUE(fsp::decodePayload(plain, back));
    ASSERT_EQ(back.stations.size(), 1u);
    EXPECT_EQ(back.stations[0].name, "alice");
    EXPECT_EQ(back.stations[0].peer, 3);
    EXPECT_EQ(back.stations[0].uid, 0u);
    EXPECT_FALSE(back.more);

    reply.flags = fsp::kStatusDetail;
    reply.more = true;
    fsp::Bytes detailed = fsp::encodePayload(reply);
    EXPECT_EQ(detailed.size(), 14 + fsp::statusEntrySize(alice, true));
    ASSERT_TRUE(fsp::decodePayload(detailed, back));
    EXPECT_EQ(back.stations[0].uid, 1001u);
    EXPECT_EQ(back.stations[0].pid, 4242u);
    EXPECT_TRUE(back.more);

    auto spoilt = [&](size_t at, uint8_t value) {
        fsp::Bytes b = plain;
        b[at] = value;
        return fsp::decodePayload(b, back);
    };
    EXPECT_FALSE(spoilt(10, 0x02)) << "unknown flag";
    EXPECT_FALSE(spoilt(11, 2)) << "more not 0 or 1";
    EXPECT_FALSE(spoilt(13, 2)) << "count beyond the bytes";
    EXPECT_FALSE(spoilt(15, 0)) << "connection 0";
    EXPECT_FALSE(spoilt(41, 3)) << "unknown call state";
    EXPECT_FALSE(spoilt(30, 2)) << "address flag not 0 or 1";
    fsp::Bytes longer = plain;
    longer.push_back(0);
    EXPECT_FALSE(fsp::decodePayload(longer, back));

    fsp::StatusRequest request{7};
    fsp::StatusRequest requestBack;
    EXPECT_EQ(fsp::encodePayload(request), bytes({0, 7}));
    ASSERT_TRUE(fsp::decodePayload(bytes({0, 7}), requestBack));
    EXPECT_EQ(requestBack.firstConnection, 7);
    EXPECT_FALSE(fsp::decodePayload(bytes({0}), requestBack));
}

// A string field has a single byte for its length, so 255 characters are the most it can carry.
TEST(Payload, StrFieldsRefuseWhatTheyCannotCarry)
{
    fsp::Writer w;
    EXPECT_FALSE(fsp::putStr(w, std::string(256, 'x')));
    EXPECT_FALSE(fsp::putStr(w, std::string("a\0b", 3)));
    // A refused string leaves nothing behind, not even its length byte, so the writer can still be
    // used.
    EXPECT_TRUE(w.bytes.empty());
    EXPECT_TRUE(fsp::putStr(w, std::string(255, 'x')));
    // 256 is one length byte and 255 characters.
    EXPECT_EQ(w.bytes.size(), 256u);
}

// ---------------------------------------------------------------------------
// Names

TEST(Names, ValidNamesArePrintableWithoutBlanksOrWildcards)
{
    // The two long rows set the limit between 47 and 48 characters. The rest show what is refused:
    // an empty name, blanks and control characters, a byte outside ASCII, wildcards, and the
    // separators used in paths and lists.
    const std::pair<std::string, bool> cases[] = {
        {"alice", true},
        {"J.Smith_2-b", true},
        {std::string(47, 'a'), true},
        {std::string(48, 'a'), false},
        {"", false},
        {"two words", false},
        {"tab\there", false},
        {"bell\x07", false},
        {"caf\xE9", false},
        {"a*", false},
        {"a?", false},
        {"a/b", false},
        {"a\\b", false},
        {"a:b", false},
        {"a;b", false},
        {"a,b", false},
    };
    for (const auto &[name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fsp::isValidName(name), valid);
    }
}

TEST(Names, CompareWithoutRegardToCase)
{
    EXPECT_TRUE(fsp::sameName("Alice", "aLICE"));
    EXPECT_FALSE(fsp::sameName("alice", "alicia"));
    // A name that merely begins with the other one is not the same name.
    EXPECT_FALSE(fsp::sameName("alice", "alice_"));
    // The key has its letters in upper case; the dot, the hyphen and the digit stay as they are.
    EXPECT_EQ(fsp::nameKey("j.smith-2"), "J.SMITH-2");
}

}  // namespace
