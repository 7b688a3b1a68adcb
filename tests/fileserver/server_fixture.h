// The server tests' fixture: a real quillor-server started by each test
// that asks for one, and stopped and cleaned away at its end.
#ifndef TESTS_FILESERVER_SERVER_FIXTURE_H
#define TESTS_FILESERVER_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fileserver/server_harness.h"

namespace harness {

// A running server, stopped and cleaned away at the end of the test.
class ServerTest : public ::testing::Test {
protected:
    Server server;

    void TearDown() override { harness::stopServer(server); }

    void start(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(harness::startServer(server, args)) << harness::serverLog(server);
    }

    std::unique_ptr<Station> station()
    {
        auto s = std::make_unique<Station>();
        EXPECT_TRUE(s->connect(server.socket));
        return s;
    }

    // A station logged in under a chosen name (or the account: "").
    std::unique_ptr<Station> loggedIn(const std::string &name, uint16_t *connection = nullptr)
    {
        auto s = station();
        fsp::LoginReply answer;
        EXPECT_EQ(s->login(name, &answer), fsp::kOk) << name;
        if (connection)
            *connection = answer.connection;
        return s;
    }
};

// Whether the server answers a PING on the station's connection.
inline bool pings(Station &s)
{
    fsp::Frame response;
    return s.request(fsp::kPing, {}, response) && response.code == fsp::kOk;
}

// GET OBJECT CONNECTION NUMBERS, GET CONNECTION INFORMATION and SEND
// BROADCAST from a station; the completion code (kFailure: no answer).
inline uint8_t connectionsOf(Station &s, const std::string &name, std::vector<uint16_t> &numbers)
{
    fsp::Frame response;
    numbers.clear();
    if (!s.request(fsp::kGetObjectConnectionNumbers,
                   fsp::encodePayload(fsp::ConnectionNumbersRequest{name}), response))
        return fsp::kFailure;
    fsp::ConnectionNumbersReply answer;
    if (response.code == fsp::kOk && fsp::decodePayload(response.payload, answer))
        numbers = answer.connections;
    return response.code;
}

inline uint8_t connectionInfo(Station &s, uint16_t number, fsp::ConnectionInfoReply *info = nullptr)
{
    fsp::Frame response;
    if (!s.request(fsp::kGetConnectionInformation,
                   fsp::encodePayload(fsp::ConnectionRequest{number}), response))
        return fsp::kFailure;
    if (response.code == fsp::kOk && info && !fsp::decodePayload(response.payload, *info))
        return fsp::kFailure;
    return response.code;
}

inline uint8_t broadcast(Station &s, const std::string &text, const std::vector<uint16_t> &to,
                         std::vector<uint8_t> &results)
{
    fsp::Frame response;
    results.clear();
    if (!s.request(fsp::kSendBroadcast, fsp::encodePayload(fsp::BroadcastRequest{text, to}),
                   response))
        return fsp::kFailure;
    fsp::BroadcastReply answer;
    if (response.code == fsp::kOk && fsp::decodePayload(response.payload, answer))
        results = answer.results;
    return response.code;
}

// Waits, within 3 s, until no station is logged in on the number: the
// server sees a closed socket on its next pass.
inline bool becomesFree(Station &observer, uint16_t number)
{
    for (int i = 0; i < 300; ++i) {
        if (connectionInfo(observer, number) == fsp::kNoSuchConnection)
            return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace harness

#endif
