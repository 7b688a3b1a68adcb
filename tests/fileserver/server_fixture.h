// The server tests' fixture: a real quillor-server started by each test
// that asks for one, and stopped and cleaned away at its end.
#ifndef TESTS_FILESERVER_SERVER_FIXTURE_H
#define TESTS_FILESERVER_SERVER_FIXTURE_H

#include <gtest/gtest.h>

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

}  // namespace harness

#endif
