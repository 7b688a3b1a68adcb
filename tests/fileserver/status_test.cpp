// STATUS on a real server: who is logged in, from any account and before
// login, the detail for root alone, a list that starts where it is asked
// to; and how --status prints it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cstdlib>
#include <ctime>
#include <string>

#include "fileserver/server_harness.h"
#include "fileserver/status.h"

namespace {

using harness::Server;
using harness::Station;

// Each test starts the server itself, with the arguments it needs. TearDown also runs after a
// failed ASSERT or a skip, so stopServer has to cope with a Server that was never started.
class StatusTest : public ::testing::Test {
protected:
    Server server;
    void TearDown() override { harness::stopServer(server); }
};

// Sends one STATUS request over a station's open connection, listing from connection number first;
// the default of 1 asks for the whole list. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value, so after a failure the caller still gets a reply, perhaps an
// unfilled one.
fsp::StatusReply askStatus(Station &s, uint16_t first = 1)
{
    fsp::Frame response;
    fsp::StatusReply reply;
    EXPECT_TRUE(s.request(fsp::kStatus, fsp::encodePayload(fsp::StatusRequest{first}), response));
    EXPECT_EQ(response.code, fsp::kOk);
    EXPECT_TRUE(fsp::decodePayload(response.payload, reply));
    return reply;
}

TEST_F(StatusTest, ListsTheStationsLoggedInToAnyoneWhoAsksBeforeLogin)
{
    // Taken before the server starts, so its start time can be equal but never earlier.
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    ASSERT_TRUE(harness::startServer(server, {"--chosen-names"})) << harness::serverLog(server);
    Station alice, bob, carol, waiting, asker;
    // Connecting and logging in both go in the order alice, bob, carol; the checks below count on
    // them being connections 1, 2 and 3.
    for (Station *s : {&alice, &bob, &carol, &waiting, &asker})
        ASSERT_TRUE(s->connect(server.socket));
    ASSERT_EQ(alice.login("alice"), fsp::kOk);
    ASSERT_EQ(bob.login("bob"), fsp::kOk);
    ASSERT_EQ(carol.login("carol"), fsp::kOk);
    fsp::Frame response;
    fsp::IpxAddressPayload address{{0, 0, 0, 1}, {127, 0, 0, 1, 0x9C, 0x40}};
    ASSERT_TRUE(alice.request(fsp::kRegisterIpxAddress, fsp::encodePayload(address), response));
    // Connection 3 is carol, so alice's entry must show an active call with peer 3, while bob, who
    // asked for nobody, shows no call and peer 0.
    ASSERT_TRUE(alice.request(fsp::kWatchConnection, fsp::encodePayload(fsp::ConnectionRequest{3}),
                              response));
    ASSERT_EQ(response.code, fsp::kOk);

    fsp::StatusReply all = askStatus(asker);
    EXPECT_GE(all.startTime, before);
    // Five stations are connected and three have logged in; of the other two the asker is left
    // out, which leaves 1.
    EXPECT_EQ(all.connecting, 1) << "the one waiting, not the one asking";
    EXPECT_FALSE(all.more);
    ASSERT_EQ(all.stations.size(), 3u);
    const char *names[] = {"alice", "bob", "carol"};
    for (size_t i = 0; i < 3; ++i) {
        const fsp::StationStatus &s = all.stations[i];
        EXPECT_EQ(s.connection, i + 1);
        EXPECT_EQ(s.name, names[i]);
        EXPECT_GE(s.loginTime, all.startTime);
        EXPECT_LE(s.loginTime, static_cast<uint64_t>(std::time(nullptr)));
    }
    EXPECT_TRUE(all.stations[0].hasAddress);
    // The node is raw bytes with zeros among them. Building the strings from a pair of pointers
    // compares all six bytes instead of stopping at the first zero.
    EXPECT_EQ(std::string(all.stations[0].node, all.stations[0].node + 6),
              std::string(address.node, address.node + 6));
    EXPECT_FALSE(all.stations[1].hasAddress);
    EXPECT_EQ(all.stations[0].call, fsp::kCallActive);
    EXPECT_EQ(all.stations[0].peer, 3);
    EXPECT_EQ(all.stations[1].call, fsp::kCallNone);
    EXPECT_EQ(all.stations[1].peer, 0);

    // Root is told each station's account and process.
    if (::geteuid() == 0) {
        EXPECT_EQ(all.flags, fsp::kStatusDetail);
        // The stations are objects inside this test process, so the account and process the server
        // reports for them are the test's own.
        EXPECT_EQ(all.stations[0].uid, 0u);
        EXPECT_EQ(all.stations[0].pid, static_cast<uint32_t>(::getpid()));
    }

    // From connection 2 on; and a station gone is gone from the list.
    fsp::StatusReply rest = askStatus(asker, 2);
    ASSERT_EQ(rest.stations.size(), 2u);
    EXPECT_EQ(rest.stations[0].name, "bob");
    bob.disconnect();
    // The server notices a closed connection in its own time, so this polls up to 100 times with
    // 10 ms between tries. The loop itself does not fail; the size check after it decides.
    for (int i = 0; i < 100 && askStatus(asker).stations.size() != 2; ++i)
        ::usleep(10000);
    fsp::StatusReply after = askStatus(asker);
    ASSERT_EQ(after.stations.size(), 2u);
    // carol moves up from index 2 to index 1 once bob is gone, so a place in the list is not a
    // connection number.
    EXPECT_EQ(after.stations[1].name, "carol");

    // The client of --status gets the same.
    fsp::StatusReply printed;
    std::string error;
    // Unlike askStatus, this needs only the socket's path and no Station; false asks for the
    // shared server, not the private one.
    ASSERT_TRUE(askServerStatus(server.socket, false, printed, error)) << error;
    EXPECT_EQ(printed.stations.size(), 2u);
    EXPECT_FALSE(askServerStatus(server.dir + "/nothing.sock", false, printed, error));
    EXPECT_EQ(error, "No such file or directory");
}

TEST_F(StatusTest, AnotherAccountIsNotToldAccountsOrProcesses)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another account";
    ASSERT_TRUE(harness::startServer(server, {"--chosen-names"})) << harness::serverLog(server);
    // Another account needs search permission on the directory to reach the socket. 0755 grants
    // that without letting it write there.
    ASSERT_EQ(::chmod(server.dir.c_str(), 0755), 0);
    Station alice;
    ASSERT_TRUE(alice.connect(server.socket));
    ASSERT_EQ(alice.login("alice"), fsp::kOk);
    // The parent stays root and keeps alice logged in while the child asks as uid 65534. The child
    // reports by exit code: 10 if it could not change account, 11 if asking failed, 12 for a wrong
    // reply, 0 if all was right. It leaves through _exit so that it never returns into the test
    // framework or stops the parent's server.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once setuid has given up root, setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        fsp::StatusReply reply;
        std::string error;
        if (!askServerStatus(server.socket, false, reply, error))
            ::_exit(11);
        // alice's real uid is 0 here, the same value as one held back, so it is the flags and the
        // pid that show the detail was left out.
        bool right = reply.flags == 0 && reply.stations.size() == 1 &&
                     reply.stations[0].name == "alice" && reply.stations[0].pid == 0 &&
                     reply.stations[0].uid == 0;
        ::_exit(right ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself, not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StatusText, OneLineAStationWithItsCallAndTheDetailForRoot)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    fsp::StatusReply reply;
    reply.startTime = 1798000000;  // 2026-12-23 04:26:40 UTC
    reply.connecting = 2;
    fsp::StationStatus alice, bob;
    alice.connection = 1;
    alice.name = "alice";
    alice.loginTime = 1798000060;
    alice.hasAddress = true;
    alice.network[3] = 1;
    const uint8_t node[6] = {127, 0, 0, 1, 0x9C, 0x40};
    std::copy(node, node + 6, alice.node);
    alice.call = fsp::kCallActive;
    alice.peer = 12;
    alice.uid = 1001;
    alice.pid = 4242;
    bob.connection = 12;
    bob.name = "bobby-the-long";
    bob.loginTime = 1798000120;
    bob.call = fsp::kCallNone;
    bob.uid = 1002;
    bob.pid = 77;
    reply.stations = {alice, bob};

    std::string path = "/run/quillor/server.sock";
    EXPECT_EQ(
        formatServerStatus(path, reply),
        "quillor-server on /run/quillor/server.sock, up since 2026-12-23 04:26:40: 2 stations "
        "logged in, 2 connecting\n"
        "CONN  LOGIN           SINCE                ADDRESS                CALL\n"
        "   1  alice           2026-12-23 04:27:40  00000001:7F0000019C40  with bobby-the-long "
        "(12)\n"
        "  12  bobby-the-long  2026-12-23 04:28:40  -                      -\n");
    reply.flags = fsp::kStatusDetail;
    reply.stations[1].call = fsp::kCallNotKnown;
    EXPECT_EQ(
        formatServerStatus(path, reply),
        "quillor-server on /run/quillor/server.sock, up since 2026-12-23 04:26:40: 2 stations "
        "logged in, 2 connecting\n"
        "CONN  LOGIN           UID     PID      SINCE                ADDRESS                CALL\n"
        "   1  alice           1001    4242     2026-12-23 04:27:40  00000001:7F0000019C40  with "
        "bobby-the-long (12)\n"
        "  12  bobby-the-long  1002    77       2026-12-23 04:28:40  -                      not "
        "known\n");
    reply.stations.clear();
    EXPECT_EQ(
        formatServerStatus(path, reply),
        "quillor-server on /run/quillor/server.sock, up since 2026-12-23 04:26:40: 0 stations "
        "logged in, 2 connecting\n");
}

// A listener of another account (neither root nor the directory's owner)
// in a directory of ours: whatever answers there, --status does not ask it.
TEST(StatusClient, RefusesAServerOfAnotherAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another account";
    std::string dir = harness::makeTempDir();
    std::string socket = dir + "/server.sock";
    int listener = harness::boundUnixSocket(socket);
    ASSERT_GE(listener, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The peer credentials are those of whoever called listen().
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0)
            ::_exit(10);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(11);
        ::sleep(30);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    for (bool privateServer : {false, true}) {
        fsp::StatusReply reply;
        std::string error;
        EXPECT_FALSE(askServerStatus(socket, privateServer, reply, error));
        EXPECT_EQ(error, "refusing the server: it runs as another account (uid 65534)")
            << (privateServer ? "private" : "shared");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(listener);
    harness::removeTree(dir);
}

// Asked of the private server, --status looks where one would be and makes
// no directory where none is.
TEST(StatusClient, MakesNoPrivateDirectory)
{
    std::string dir = harness::makeTempDir();
    std::string runtime = dir + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    realserver::Process process;
    realserver::Spawned what;
    what.argv = {harness::serverBinary(), "--status", "--private"};
    // Both places looked at below lie inside the temporary directory, so the account's real ones
    // play no part.
    what.environment = {"XDG_RUNTIME_DIR=" + runtime, "HOME=" + dir};
    what.errPath = dir + "/err";
    process.pid = realserver::Spawn(what);
    ASSERT_GT(process.pid, 0);
    // The process gets its time to finish first; looking earlier could miss a directory it was
    // still about to make.
    realserver::Wait(process, 10000);
    EXPECT_NE(::access((runtime + "/quillor").c_str(), F_OK), 0) << harness::readFile(dir + "/err");
    EXPECT_NE(::access((dir + "/.quillor").c_str(), F_OK), 0);
    harness::removeTree(dir);
}

}  // namespace
