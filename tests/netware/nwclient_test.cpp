// The NetWare client against a real quillor-server on a temporary socket:
// login, scans, connection look-ups, broadcasts both ways, a server that
// dies, hangs or comes back. (The embedded default server is in
// nwdiscovery_test.cpp, replies no real server gives in nwconnection_test.cpp.)
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netware/netware.h"
#include "netware_fixture.h"
#include "pc/pc.h"

namespace {

using nwtest::Eventually;
using nwtest::Handle;
using nwtest::NameOn;
using nwtest::OwnConnection;
using nwtest::RawClient;
using nwtest::Server;
using nwtest::TempDir;

// The object type that the scans and look-ups here ask for. The server has users under it and
// gives nothing for 0x0200.
constexpr uint16_t kUser = 0x0100;

// A whole scan, as the user directory walks it.
std::vector<std::string> ScanNames(const char *pattern = "*", uint16_t type = kUser) {
    std::vector<std::string> names;
    uint32_t id = 0xFFFFFFFF;
    char name[51];
    while (names.size() < 100000 && NWSCANOBJECT(Handle(), pattern, type, &id, name, nullptr,
                                                 nullptr, nullptr, nullptr) == 0) {
        names.push_back(name);
    }
    return names;
}

// The name the server is expected to give a station when it does not accept chosen names. Looked
// up by the effective user ID; empty when the password database has no entry for it.
std::string AccountName() {
    passwd *pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

class NetWareClientTest : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override {
        PCHeadlessStart(PCHeadlessConfig{});
        // Comes before the environment is set, because the socket path is read from the running
        // server. With --chosen-names the name in QUILLOR_LOGIN counts.
        StartServer({"--chosen-names", "--users", "alice,bob,carol"});
        ::setenv("QUILLOR_SERVER", m_server->SocketPath().c_str(), 1);
        ::setenv("QUILLOR_LOGIN", "alice", 1);
        // Has to follow the two setenv calls, which decide where the client connects and under
        // which name.
        ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    }
    // The environment is shared by the whole test process, so the variables are removed before
    // another test can pick them up.
    void TearDown() override {
        m_server.reset();
        ::unsetenv("QUILLOR_SERVER");
        ::unsetenv("QUILLOR_LOGIN");
    }
    // Also replaces a running server: the assignment destroys the old Server before Start is
    // called on the new one. Both live in m_dir, and the tests that restart a server without
    // setting QUILLOR_SERVER again depend on the socket path staying the same.
    void StartServer(std::vector<std::string> options) {
        m_server = std::make_unique<Server>(m_dir.Path(), std::move(options));
        ASSERT_TRUE(m_server->Start());
    }
    // Logs in one more station that speaks to the server directly, past the client under test. The
    // station stays logged in only as long as the returned object lives, so callers must keep it
    // even when they never use it. The checks are EXPECTs because an ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<RawClient> RawStation(const std::string &name, uint16_t *pConn = nullptr) {
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(m_server->SocketPath()));
        uint16_t conn = client->Login(name);
        EXPECT_NE(conn, 0) << name;
        if (pConn != nullptr) {
            *pConn = conn;
        }
        return client;
    }

    // Declared before m_server so that it is destroyed after it: the server's socket is in this
    // directory.
    TempDir m_dir;
    std::unique_ptr<Server> m_server;
};

TEST_F(NetWareClientTest, ANewStationStartsWithAClientOfItsOwn) {
    const uint16_t own = OwnConnection();
    ASSERT_NE(own, 0);
    {
        NWStation fresh;
        uint16_t conn = 7;
        EXPECT_NE(NWGETCONNECTIONNUMBER(Handle(), &conn), 0) << "not initialised, nor logged in";
        ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
        EXPECT_NE(OwnConnection(), 0);
        EXPECT_NE(OwnConnection(), own) << "a login of its own";
    }
    // The first station's connection is as it was.
    EXPECT_EQ(OwnConnection(), own);
}

TEST_F(NetWareClientTest, LogsInUnderTheChosenName) {
    uint16_t conn = OwnConnection();
    ASSERT_NE(conn, 0);
    char name[50];
    uint16_t type = 0;
    uint32_t id = 0;
    uint8_t loginTime[7] = {};
    ASSERT_EQ(NWGETCONNECTIONINFORMATION(Handle(), conn, name, &type, &id, loginTime), 0);
    EXPECT_STREQ(name, "alice");
    EXPECT_EQ(type, kUser);
    EXPECT_NE(id, 0u);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and the login time holds two digits: for 2031, tm_year is 131 and
    // 131 % 100 gives 31. The month is sent as 1 to 12, while tm_mon runs from 0 to 11.
    EXPECT_EQ(loginTime[0], local.tm_year % 100);
    EXPECT_EQ(loginTime[1], local.tm_mon + 1);

    // A second station asks the server itself, so the result does not rest on what the client says
    // about its own login. Comparing with a list of one also shows that alice is logged in just
    // once.
    RawClient observer;
    ASSERT_TRUE(observer.Connect(m_server->SocketPath()));
    ASSERT_NE(observer.Login("observer"), 0);
    EXPECT_EQ(observer.ConnectionsOf("alice"), std::vector<uint16_t>{conn});
}

// QUILLOR_LOGIN still says alice from SetUp; a server started without --chosen-names ignores it
// and uses the name of the account the client runs under.
TEST_F(NetWareClientTest, WithoutChosenNamesTheAccountIsTheName) {
    StartServer({"--users", "alice"});
    ::setenv("QUILLOR_SERVER", m_server->SocketPath().c_str(), 1);
    // The login made in SetUp went to the server that has just been replaced, so the client has to
    // start over.
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    EXPECT_EQ(NameOn(OwnConnection()), AccountName());
}

TEST_F(NetWareClientTest, ScanGivesEachUserOnceInCreationOrder) {
    std::vector<std::string> names = ScanNames();
    ASSERT_GE(names.size(), 3u);
    std::vector<std::string> last(names.end() - 3, names.end());
    EXPECT_EQ(last, (std::vector<std::string>{"alice", "bob", "carol"}));

    // Each call continues from the object ID the one before gave.
    std::vector<uint32_t> ids;
    uint32_t id = 0xFFFFFFFF;
    while (NWSCANOBJECT(Handle(), "*", kUser, &id, nullptr, nullptr, nullptr, nullptr, nullptr) ==
           0) {
        ids.push_back(id);
    }
    EXPECT_EQ(ids.size(), names.size());
    std::vector<uint32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());

    // A fresh scan reads the server afresh.
    std::unique_ptr<RawClient> dave = RawStation("dave");
    names = ScanNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "dave");

    EXPECT_EQ(ScanNames("B*"), std::vector<std::string>{"bob"});
    EXPECT_EQ(ScanNames("?AVE"), std::vector<std::string>{"dave"});
    EXPECT_TRUE(ScanNames("*", 0x0200).empty());
}

// The position is taken from the ID passed in, not from how far an earlier scan got: this one has
// already run to its end when the test goes back to alice.
TEST_F(NetWareClientTest, ScanContinuesFromAnyObjectIdItGave) {
    std::vector<uint32_t> ids;
    uint32_t id = 0xFFFFFFFF;
    char name[51];
    while (NWSCANOBJECT(Handle(), "*", kUser, &id, name, nullptr, nullptr, nullptr, nullptr) == 0) {
        ids.push_back(id);
    }
    // The three named users are at the end of the scan. With five IDs, alice would be at index 2
    // and bob at index 3.
    ASSERT_GE(ids.size(), 3u);
    id = ids[ids.size() - 3];  // alice's: bob comes next
    ASSERT_EQ(NWSCANOBJECT(Handle(), "*", kUser, &id, name, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "bob");
    EXPECT_EQ(id, ids[ids.size() - 2]);
}

TEST_F(NetWareClientTest, ConnectionNumbersOfAUser) {
    // 99 is a value the call would not give here, so a count that was never written shows up. The
    // later look-ups set it again for the same reason.
    uint16_t count = 99, list[20];
    ASSERT_EQ(NWGETOBJECTCONNECTIONNUMBERS(Handle(), "alice", kUser, &count, list, 20), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0], OwnConnection());

    count = 99;
    // A known user with no station is a success with a count of 0. An unknown user, further down,
    // is a failure.
    EXPECT_EQ(NWGETOBJECTCONNECTIONNUMBERS(Handle(), "bob", kUser, &count, list, 20), 0);
    EXPECT_EQ(count, 0);

    uint16_t first = 0, second = 0;
    std::unique_ptr<RawClient> bob1 = RawStation("bob", &first);
    // BOB is the same user as bob, so his look-up has to give both connections.
    std::unique_ptr<RawClient> bob2 = RawStation("BOB", &second);
    ASSERT_EQ(NWGETOBJECTCONNECTIONNUMBERS(Handle(), "bob", kUser, &count, list, 20), 0);
    ASSERT_EQ(count, 2);
    // The list is in ascending order, whichever of the two stations got the lower number.
    EXPECT_EQ(list[0], std::min(first, second));
    EXPECT_EQ(list[1], std::max(first, second));
    // With room for one entry the call still succeeds, and count is the number of entries written,
    // not the 2 that exist.
    ASSERT_EQ(NWGETOBJECTCONNECTIONNUMBERS(Handle(), "bob", kUser, &count, list, 1), 0);
    EXPECT_EQ(count, 1);

    // A failure is never taken for a connection.
    count = 99;
    EXPECT_NE(NWGETOBJECTCONNECTIONNUMBERS(Handle(), "nobody", kUser, &count, list, 20), 0);
    EXPECT_EQ(count, 0);
    count = 99;
    EXPECT_NE(NWGETOBJECTCONNECTIONNUMBERS(Handle(), "bad name", kUser, &count, list, 20), 0);
    EXPECT_EQ(count, 0);
}

// With the client on connection 1, bob gets 2 and carol 3. Once bob has left, dave gets 2 and not
// 4.
TEST_F(NetWareClientTest, ConnectionNumbersAreReusedLowestFirst) {
    uint16_t own = OwnConnection();
    uint16_t bobConn = 0, carolConn = 0;
    std::unique_ptr<RawClient> bob = RawStation("bob", &bobConn);
    std::unique_ptr<RawClient> carol = RawStation("carol", &carolConn);
    EXPECT_EQ(bobConn, own + 1);
    EXPECT_EQ(carolConn, own + 2);
    EXPECT_EQ(NameOn(bobConn), "bob");
    bob.reset();
    // The server notices the closed socket in its own time. If dave logged in before that, bob's
    // number would still be taken.
    ASSERT_TRUE(Eventually([&] { return NameOn(bobConn).empty(); }));
    uint16_t daveConn = 0;
    std::unique_ptr<RawClient> dave = RawStation("dave", &daveConn);
    EXPECT_EQ(daveConn, bobConn);
    EXPECT_EQ(NameOn(daveConn), "dave");
}

TEST_F(NetWareClientTest, NoStationOnAConnectionIsAFailure) {
    // Starts non-empty to show that a failed look-up clears the name instead of leaving the old
    // text.
    char name[50] = "x";
    EXPECT_NE(NWGETCONNECTIONINFORMATION(Handle(), 999, name, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "");
    NWINET_ADDR address{};
    EXPECT_NE(NWGETINETADDR(Handle(), 999, &address), 0);
    // A wrong handle is refused before anything is asked.
    uint16_t conn = 7;
    EXPECT_NE(NWGETCONNECTIONNUMBER(static_cast<NWCONN_HANDLE>(Handle() + 1), &conn), 0);
    EXPECT_EQ(conn, 0);
}

// OwnConnection is asked before the message goes out, so no later NetWare call reads the socket:
// only the watchers can bring the text to the screen.
TEST_F(NetWareClientTest, ABroadcastThatArrivesWhileIdleIsShown) {
    uint16_t bobConn = 0;
    std::unique_ptr<RawClient> bob = RawStation("bob", &bobConn);
    // The control bytes and the escape sequence must reach the message unchanged, as the
    // comparison below is exact. They also keep the text from being a plain call request.
    const std::string text = "Chat request from: bob \x01\xB0\xDB\x1B[2J";
    ASSERT_EQ(bob->Broadcast(text, OwnConnection()), 0);
    // Not exactly bob's own request: shown after his name and connection.
    const std::string shown = "From bob[" + std::to_string(bobConn) + "]: " + text;
    EXPECT_TRUE(Eventually([&] {
        PCRunWatchers();
        return PCHeadlessLastMessage() == shown;
    }));
}

TEST_F(NetWareClientTest, ABroadcastShowsItsRealSenderUnlessItIsTheSendersOwnCallRequest) {
    uint16_t bobConn = 0;
    std::unique_ptr<RawClient> bob = RawStation("bob", &bobConn);
    const std::string from = "From bob[" + std::to_string(bobConn) + "]: ";
    const struct {
        std::string sent, shown;
    } cases[] = {
        {"Chat request from: bob", "Chat request from: bob"},
        {"Chat request from: BOB", "Chat request from: BOB"},
        {"Chat request from: alice", from + "Chat request from: alice"},
        {"Chat request from: bobby", from + "Chat request from: bobby"},
        {"lunch?", from + "lunch?"},
    };  // five: what one account may send one station at once
    for (const auto &c : cases) {
        ASSERT_EQ(bob->Broadcast(c.sent, OwnConnection()), 0) << c.sent;
        EXPECT_TRUE(Eventually([&] {
            PCRunWatchers();
            return PCHeadlessLastMessage() == c.shown;
        })) << c.sent
            << " shown as " << PCHeadlessLastMessage();
    }
}

TEST_F(NetWareClientTest, ABroadcastThatArrivesDuringACallIsShown) {
    uint16_t bobConn = 0;
    std::unique_ptr<RawClient> bob = RawStation("bob", &bobConn);
    ASSERT_EQ(bob->Broadcast("first", OwnConnection()), 0);
    ASSERT_EQ(bob->Broadcast("second", OwnConnection()), 0);
    // Gives both messages time to reach the client's socket. The watchers are not run here, so the
    // next call has to be what shows them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(OwnConnection(), 0);  // reads the socket: both come in on the way
    EXPECT_EQ(PCHeadlessLastMessage(), "From bob[" + std::to_string(bobConn) + "]: second");
}

// The call succeeds although no station is on 999: a target that cannot be reached shows only in
// its own entry of results, 0xFD against 0x00 for bob. Both entries start as 0xAA, so one left
// unwritten would fail.
TEST_F(NetWareClientTest, SendsABroadcastWithAResultPerConnection) {
    uint16_t bobConn = 0;
    std::unique_ptr<RawClient> bob = RawStation("bob", &bobConn);
    const uint16_t targets[2] = {bobConn, 999};
    uint8_t results[2] = {0xAA, 0xAA};
    ASSERT_EQ(NWSENDBROADCASTMESSAGE(Handle(), "Chat request from: alice", 2, targets, results), 0);
    EXPECT_EQ(results[0], 0x00);
    EXPECT_EQ(results[1], 0xFD);
    fsp::BroadcastMessage message;
    ASSERT_TRUE(bob->NextBroadcast(2000, message));
    EXPECT_EQ(message.text, "Chat request from: alice");
    EXPECT_EQ(message.sender, OwnConnection());

    // One text of 256 characters makes the whole call fail, even though bob's connection is a
    // valid target.
    std::string tooLong(256, 'x');
    EXPECT_NE(NWSENDBROADCASTMESSAGE(Handle(), tooLong.c_str(), 1, targets, results), 0);
}

TEST_F(NetWareClientTest, TheStationsIPXAddressIsRegistered) {
    // Only the low byte of the result tells success, so the rest is masked off.
    ASSERT_EQ(IPXInitialize() & 0xFF, 0);
    NWINET_ADDR address{};
    ASSERT_EQ(NWGETINETADDR(Handle(), OwnConnection(), &address), 0);
    const uint8_t network[4] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(address.networkAddr, network, 4), 0);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(address.netNodeAddr, loopback, 4), 0);
    EXPECT_NE(address.netNodeAddr[4] | address.netNodeAddr[5], 0);

    // A login that starts over registers it again.
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    NWINET_ADDR again{};
    ASSERT_EQ(NWGETINETADDR(Handle(), OwnConnection(), &again), 0);
    EXPECT_EQ(std::memcmp(again.netNodeAddr, address.netNodeAddr, 6), 0);
}

TEST_F(NetWareClientTest, WhenTheServerDiesCallsFailAndTheClientLogsInAgainWhenItIsBack) {
    ASSERT_EQ(IPXInitialize() & 0xFF, 0);
    NWINET_ADDR before{};
    ASSERT_EQ(NWGETINETADDR(Handle(), OwnConnection(), &before), 0);
    m_server->Kill();

    uint16_t conn = 7, count = 7, list[20];
    uint32_t id = 0xFFFFFFFF;
    uint8_t result = 0;
    NWINET_ADDR address{};
    const uint16_t target = 1;
    EXPECT_NE(NWGETCONNECTIONNUMBER(Handle(), &conn), 0);
    EXPECT_EQ(conn, 0);
    EXPECT_NE(NWSCANOBJECT(Handle(), "*", kUser, &id, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_NE(NWGETOBJECTCONNECTIONNUMBERS(Handle(), "alice", kUser, &count, list, 20), 0);
    EXPECT_EQ(count, 0);
    EXPECT_NE(NWSENDBROADCASTMESSAGE(Handle(), "hello", 1, &target, &result), 0);
    EXPECT_NE(NWGETINETADDR(Handle(), 1, &address), 0);
    NWCONN_HANDLE handle = 0;
    EXPECT_NE(NWGETPRIMARYCONNECTIONID(&handle), 0);
    EXPECT_NE(handle, 0);

    StartServer({"--chosen-names"});
    ASSERT_TRUE(Eventually([] { return OwnConnection() != 0; }));
    EXPECT_EQ(NameOn(OwnConnection()), "alice");
    NWINET_ADDR after{};
    ASSERT_EQ(NWGETINETADDR(Handle(), OwnConnection(), &after), 0);
    EXPECT_EQ(std::memcmp(after.netNodeAddr, before.netNodeAddr, 6), 0);
}

// Calls turned off hold across a restart of the server, and also when they
// were turned off while the server was away: the client sets them again
// when it logs in afresh.
TEST_F(NetWareClientTest, CallsOffAreSetAgainAtEveryFreshLogin) {
    ASSERT_EQ(NWSETCALLS(Handle(), NW_CALLS_OFF), 0);
    uint8_t state = 9;
    ASSERT_EQ(NWGETCALLS(Handle(), &state), 0);
    EXPECT_EQ(state, NW_CALLS_OFF);
    m_server->Kill();
    StartServer({"--chosen-names"});
    ASSERT_TRUE(Eventually([] { return OwnConnection() != 0; }));
    ASSERT_EQ(NWGETCALLS(Handle(), &state), 0);
    EXPECT_EQ(state, NW_CALLS_OFF);

    ASSERT_EQ(NWSETCALLS(Handle(), NW_CALLS_ON), 0);
    m_server->Kill();
    EXPECT_EQ(NWSETCALLS(Handle(), NW_CALLS_OFF) & 0xFF00, 0x8800);
    StartServer({"--chosen-names"});
    ASSERT_TRUE(Eventually([] { return OwnConnection() != 0; }));
    ASSERT_EQ(NWGETCALLS(Handle(), &state), 0);
    EXPECT_EQ(state, NW_CALLS_OFF);
}

TEST_F(NetWareClientTest, TheClientLogsInAgainWhileTheProgramIdles) {
    m_server->Kill();
    EXPECT_EQ(OwnConnection(), 0);
    StartServer({"--chosen-names"});
    RawClient observer;
    ASSERT_TRUE(observer.Connect(m_server->SocketPath()));
    ASSERT_NE(observer.Login("observer"), 0);
    // No NetWare call from here on: only the console's idle wait runs.
    EXPECT_TRUE(Eventually(
        [&] {
            PCRunWatchers();
            return observer.ConnectionsOf("alice").size() == 1;
        },
        6000));
}

TEST_F(NetWareClientTest, AServerThatStopsAnsweringDoesNotHoldACall) {
    // A stopped process keeps its socket open, so the client sees neither an end nor an error,
    // unlike after Kill. Only its own time limit can end the call.
    m_server->Signal(SIGSTOP);
    uint16_t conn = 7;
    EXPECT_NE(NWGETCONNECTIONNUMBER(Handle(), &conn), 0);  // returns: the call's time ran out
    EXPECT_EQ(conn, 0);
    // A stopped process answers nothing and handles no ordinary signal, so it is woken before
    // TearDown destroys the Server.
    m_server->Signal(SIGCONT);
}

TEST_F(NetWareClientTest, InitialisingFailsWithoutAServerOrWithARefusedLogin) {
    ::setenv("QUILLOR_SERVER", (m_dir.Path() + "/nothing.sock").c_str(), 1);
    // SetUp had logged in successfully, so the 0 below shows that a failed start leaves no earlier
    // login in use.
    EXPECT_NE(NWCALLSINIT(nullptr, nullptr), 0);
    EXPECT_EQ(OwnConnection(), 0);

    ::setenv("QUILLOR_SERVER", m_server->SocketPath().c_str(), 1);
    ::setenv("QUILLOR_LOGIN", "no spaces allowed", 1);
    // The server can be reached this time; the name alone makes the login fail.
    EXPECT_NE(NWCALLSINIT(nullptr, nullptr), 0);
}

}  // namespace
