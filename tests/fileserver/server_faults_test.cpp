// Stations that misbehave against the real quillor-server: malformed and
// oversized frames, and a station that stops reading. Each is dropped
// alone, and the server goes on serving the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileserver/server_fixture.h"

namespace {

using harness::becomesFree;
using harness::broadcast;
using harness::connectionInfo;
using harness::connectionsOf;
using harness::pings;
using harness::ServerTest;

// ---------------------------------------------------------------------------
// Bad stations

struct BadFrameCase {
    const char *what;
    fsp::Bytes bytes;
};

// Builds a frame with request id 1, leaving kind, code and payload to the caller so that each can
// be wrong on its own.
fsp::Bytes frame(uint8_t kind, uint8_t code, const fsp::Bytes &payload)
{
    fsp::Bytes out;
    fsp::encodeFrame(kind, code, 1, payload, out, SIZE_MAX);
    return out;
}

TEST_F(ServerTest, AMalformedOrOversizedFrameDropsOnlyThatStation)
{
    start({"--chosen-names"});
    uint16_t bystanderNumber;
    auto bystander = loggedIn("bystander", &bystanderNumber);
    // The hand-written frames start with a big-endian length that counts the whole frame, header
    // included: 0, 0, 0, 12 is a bare 12-byte header. Then come version, kind, code, a reserved
    // byte and the 4-byte request id. The first case sends only a length, 0x00100000 or 1 MiB, so
    // the server has to refuse it without waiting for the rest.
    const BadFrameCase cases[] = {
        {"oversized: length over 4 KiB", fsp::Bytes{0x00, 0x10, 0x00, 0x00}},
        {"oversized: whole frame", frame(fsp::kPing, 0, fsp::Bytes(5000, 0))},
        {"length under the header", fsp::Bytes{0, 0, 0, 3, 1, 2, 0, 0, 0, 0, 0, 1}},
        {"version 9", fsp::Bytes{0, 0, 0, 12, 9, 2, 0, 0, 0, 0, 0, 1}},
        {"reserved byte set", fsp::Bytes{0, 0, 0, 12, 1, 2, 0, 5, 0, 0, 0, 1}},
        {"code in a request", frame(fsp::kPing, 0xFC, {})},
        {"a response sent to the server", frame(fsp::kPing | fsp::kResponseBit, 0, {1})},
        {"a broadcast sent to the server", frame(fsp::kBroadcast, 0, {0, 1, 0})},
        {"payload on a ping", frame(fsp::kPing, 0, {1})},
        {"short scan", frame(fsp::kScanUsers, 0, {0xFF, 0xFF})},
        {"trailing bytes", frame(fsp::kGetConnectionInformation, 0, {0, 1, 0})},
        {"0 byte in a broadcast text", frame(fsp::kSendBroadcast, 0, {3, 'a', 0, 'b', 0, 1, 0, 1})},
        {"broadcast count past the payload", frame(fsp::kSendBroadcast, 0, {0, 0, 9, 0, 1})},
        {"login name past the payload", frame(fsp::kLogin, 0, {40, 'x'})},
    };
    for (const BadFrameCase &c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t number;
        // Every case logs in afresh, since the one before has lost its connection. The bad bytes
        // thus come from a station that is already logged in.
        auto bad = loggedIn("bad", &number);
        ASSERT_TRUE(bad->sendRaw(c.bytes));
        EXPECT_TRUE(bad->waitClosed());
        // The bystander asks, because the dropped station can't. Its number has to come free,
        // which shows the login ended along with the socket.
        EXPECT_TRUE(becomesFree(*bystander, number));
        EXPECT_TRUE(pings(*bystander));
    }
    std::vector<uint16_t> numbers;
    ASSERT_EQ(connectionsOf(*bystander, "bystander", numbers), fsp::kOk);
    // Exactly one number, the one from its login: the bystander was neither dropped nor logged in
    // again during the cases.
    EXPECT_EQ(numbers, std::vector<uint16_t>{bystanderNumber});
    std::string log =
        harness::serverLogOnce(server, {"bad frame: frame too long", "malformed frame (kind 0x07"});
    EXPECT_NE(log.find("bad frame: frame too long"), std::string::npos) << log;
    EXPECT_NE(log.find("malformed frame (kind 0x07"), std::string::npos) << log;

    // Before login too; and a request the server doesn't know is answered.
    auto anonymous = station();
    fsp::Frame response;
    // An unknown kind in a well-formed frame gets an answer and leaves the connection open, which
    // the next send relies on.
    ASSERT_TRUE(anonymous->request(0x42, {1, 2, 3}, response));
    EXPECT_EQ(response.code, fsp::kUnknownRequest);
    EXPECT_TRUE(response.payload.empty());
    ASSERT_TRUE(anonymous->sendRaw({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(anonymous->waitClosed());
    EXPECT_TRUE(pings(*bystander));
}

TEST_F(ServerTest, AStationThatStopsReadingKeepsItsPlaceAndTheOthersGoOn)
{
    start({"--chosen-names", "--broadcast-limit", "0"});
    uint16_t sleeperNumber, senderNumber;
    auto sleeper = loggedIn("sleeper", &sleeperNumber);  // stops reading for a while
    auto sender = loggedIn("sender", &senderNumber);
    auto bystander = loggedIn("bystander");

    // Each request queues 1024 broadcasts of 255 bytes for the sleeper,
    // about 275 KB: past its socket's room and 64 KiB of buffer, the rest
    // are answered "not delivered", and nothing more is queued for it.
    const std::string text(255, 'z');
    // The same number fills every target place, so one request queues as many messages for the
    // sleeper as a request may carry.
    const std::vector<uint16_t> targets(fsp::kMaxBroadcastTargets, sleeperNumber);
    bool refused = false;
    // Stops at the first refusal. How much the socket takes depends on the system, so up to ten
    // requests, about 2.75 MB, are allowed to reach it.
    for (int i = 0; i < 10 && !refused; ++i) {
        std::vector<uint8_t> results;
        ASSERT_EQ(broadcast(*sender, text, targets, results), fsp::kOk);
        ASSERT_EQ(results.size(), targets.size());
        auto full = std::find(results.begin(), results.end(), fsp::kBufferFull);
        refused = full != results.end();
        if (refused) {
            // Once one message is refused, each later one in the request must be refused too. A
            // delivery after a refusal would leave the sleeper with a gap in the middle of its
            // messages.
            EXPECT_TRUE(std::all_of(full + 1, results.end(),
                                    [](uint8_t r) { return r == fsp::kBufferFull; }));
        }
        ASSERT_TRUE(pings(*bystander)) << "the server stays responsive";
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(connectionInfo(*bystander, sleeperNumber), fsp::kOk) << "still logged in";

    // Once it reads again, it gets what was queued and new messages too.
    fsp::BroadcastMessage message;
    int queued = 0;
    // Nothing has read the sleeper's socket since its login. The loop drains it until 300 ms pass
    // without a broadcast, which makes room again and ensures that the next message read is the
    // new one.
    while (sleeper->waitBroadcast(message, 300))
        ++queued;
    EXPECT_GT(queued, 0);
    std::vector<uint8_t> results;
    ASSERT_EQ(broadcast(*bystander, "still here", {sleeperNumber}, results), fsp::kOk);
    EXPECT_EQ(results, std::vector<uint8_t>{fsp::kDelivered});
    ASSERT_TRUE(sleeper->waitBroadcast(message));
    EXPECT_EQ(message.text, "still here");
    EXPECT_EQ(message.senderName, "bystander");
    // The log is checked as well, so that a full buffer is shown not to have been treated as a
    // reason to drop a station.
    EXPECT_EQ(harness::serverLog(server).find("dropped"), std::string::npos)
        << harness::serverLog(server);
}

}  // namespace
