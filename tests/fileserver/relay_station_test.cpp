// Stations that come through the relay (from another host, over SSH): when
// the link drops, the server holds the station's connection for its return
// instead of telling its watchers it has gone; the station back on a new
// link, on the same address, keeps its watchers; one that does not come
// back is told gone when the hold is over.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_harness.h"

namespace {

using harness::Server;
using harness::Station;
using harness::watch;

// A station whose stream is a real relay's standard input and output.
struct RelayStation {
    Station station;
    pid_t relay = -1;

    bool start(const std::string &socket)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        std::string program = harness::serverBinary();
        relay = ::fork();
        if (relay == 0) {
            ::dup2(pair[1], 0);
            ::dup2(pair[1], 1);
            ::execl(program.c_str(), "quillor-server", "--relay", socket.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pair[1]);
        station.fd = pair[0];
        return relay > 0;
    }
    // The link drops: the relay is killed, as when SSH goes.
    void cut()
    {
        if (relay > 0) {
            ::kill(relay, SIGKILL);
            ::waitpid(relay, nullptr, 0);
        }
        relay = -1;
        station.disconnect();
    }
    ~RelayStation() { cut(); }
};

uint8_t registerAddress(Station &s, uint8_t last)
{
    fsp::IpxAddressPayload address;
    const uint8_t network[4] = {0, 0, 0, 1}, node[6] = {10, 231, 0, 2, 0x40, last};
    std::memcpy(address.network, network, 4);
    std::memcpy(address.node, node, 6);
    fsp::Frame response;
    if (!s.request(fsp::kRegisterIpxAddress, fsp::encodePayload(address), response))
        return fsp::kFailure;
    return response.code;
}

// The next LOGGED OUT frame within timeoutMs: the connection it names, or 0.
uint16_t loggedOutFrame(Station &s, int timeoutMs)
{
    fsp::Frame frame;
    fsp::ConnectionRequest gone;
    while (s.readFrame(frame, timeoutMs)) {
        if (frame.kind == fsp::kLoggedOut && fsp::decodePayload(frame.payload, gone))
            return gone.connection;
    }
    return 0;
}

class RelayStationTest : public ::testing::Test {
protected:
    Server server;
    void SetUp() override
    {
        ASSERT_TRUE(harness::startServer(server, {"--chosen-names"})) << harness::serverLog(server);
    }
    void TearDown() override { harness::stopServer(server); }

    uint16_t logIn(Station &s, const std::string &name)
    {
        fsp::LoginReply answer;
        EXPECT_EQ(s.login(name, &answer), fsp::kOk) << name;
        return answer.connection;
    }
};

TEST_F(RelayStationTest, AStationBackOnTheSameAddressKeepsItsWatchersOneNotBackIsToldGone)
{
    Station ben;
    ASSERT_TRUE(ben.connect(server.socket));
    logIn(ben, "ben");

    auto ann = std::make_unique<RelayStation>();
    ASSERT_TRUE(ann->start(server.socket));
    uint16_t first = logIn(ann->station, "ann");
    ASSERT_EQ(registerAddress(ann->station, 7), fsp::kOk);
    ASSERT_EQ(watch(ben, first), fsp::kOk);

    ann->cut();
    EXPECT_EQ(loggedOutFrame(ben, 1500), 0) << "told while the link may come back";

    // Back on a new link, the same account and address.
    ann = std::make_unique<RelayStation>();
    ASSERT_TRUE(ann->start(server.socket));
    uint16_t second = logIn(ann->station, "ann");
    EXPECT_NE(second, first);  // the old number was still held
    ASSERT_EQ(registerAddress(ann->station, 7), fsp::kOk);
    const std::string held = "link lost connection " + std::to_string(first) + " (ann): held 10 s";
    const std::string back = "connection " + std::to_string(first) + " is back as connection " +
                             std::to_string(second) + " (ann)";
    std::string log = harness::serverLogOnce(server, {held, back});
    EXPECT_NE(log.find(held), std::string::npos) << log;
    EXPECT_NE(log.find(back), std::string::npos) << log;

    // The watch went with it: this time it does not come back, and ben is
    // told when the hold is over, of the number the station had last.
    ann->cut();
    EXPECT_EQ(loggedOutFrame(ben, 13000), second);
    const std::string gone =
        "logout connection " + std::to_string(second) + ": its link did not come back";
    log = harness::serverLogOnce(server, {gone});
    EXPECT_NE(log.find(gone), std::string::npos) << log;
    EXPECT_EQ(loggedOutFrame(ben, 300), 0);  // once
}

TEST_F(RelayStationTest, AStationOnThisHostOrWithoutAnAddressIsNotHeld)
{
    Station ben;
    ASSERT_TRUE(ben.connect(server.socket));
    logIn(ben, "ben");

    // Dropped on this host (no relay): told at once, as ever.
    Station cat;
    ASSERT_TRUE(cat.connect(server.socket));
    uint16_t catConn = logIn(cat, "cat");
    ASSERT_EQ(registerAddress(cat, 9), fsp::kOk);
    ASSERT_EQ(watch(ben, catConn), fsp::kOk);
    cat.disconnect();
    EXPECT_EQ(loggedOutFrame(ben, 3000), catConn);

    // Through a relay that never registered an address: nothing to come
    // back on, told at once.
    RelayStation dan;
    ASSERT_TRUE(dan.start(server.socket));
    uint16_t danConn = logIn(dan.station, "dan");
    ASSERT_EQ(watch(ben, danConn), fsp::kOk);
    dan.cut();
    EXPECT_EQ(loggedOutFrame(ben, 3000), danConn);
}

}  // namespace
