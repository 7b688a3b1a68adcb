// quillor-server's start and end: bad command lines, signals, one server
// per socket, a stale socket, and the private server's directory and idle
// end, each against the real program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fileserver/server_fixture.h"

namespace {

using harness::pings;
using harness::Server;
using harness::ServerTest;
using harness::Station;

// One command line that must not start a server. The args follow a fixed --socket pair, message is
// a piece of text searched for in the server's log, and exitCode tells two kinds of failure apart:
// in the table below, 2 goes with a bad argument and 1 with a users file that cannot be used.
struct StartFailureCase {
    const char *what;
    std::vector<std::string> args;  // after --socket
    int exitCode;
    const char *message;
};

// The cases run one after another in the same directory, each with its own Server record.
TEST(ServerStart, BadUserListsStopTheServerWithAMessage)
{
    std::string dir = harness::makeTempDir();
    {
        std::ofstream out(dir + "/bad");
        // The bad name is on the second line, so the message must count to it: "/bad:2:".
        out << "carol\nno good\n";
    }
    const StartFailureCase cases[] = {
        {"bad --users name", {"--users", "ok,not ok"}, 2, "not a valid user name"},
        {"unknown option", {"--frobnicate"}, 2, "unknown option"},
        {"bad line in the users file", {"--users-file", dir + "/bad"}, 1, "/bad:2:"},
        {"missing users file", {"--users-file", dir + "/none"}, 1, "/none:"},
        {"bad idle time", {"--idle-exit", "soon"}, 2, "--idle-exit"},
    };
    for (const StartFailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        harness::ServerReaper reaper{server};
        server.dir = dir;
        std::vector<std::string> args{"--socket", dir + "/server.sock"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ::unlink((dir + "/server.log").c_str());
        // The log was removed just above, so a message found below comes from this case and not
        // from an earlier one.
        EXPECT_FALSE(harness::startServerAt(server, args, dir + "/server.sock"));
        // WEXITSTATUS has a meaning only after a normal exit, so a server killed by a signal has
        // to fail here first.
        ASSERT_TRUE(WIFEXITED(server.status));
        EXPECT_EQ(WEXITSTATUS(server.status), c.exitCode);
        EXPECT_NE(harness::serverLog(server).find(c.message), std::string::npos)
            << harness::serverLog(server);
        EXPECT_FALSE(harness::canConnect(dir + "/server.sock"));
    }
    harness::removeTree(dir);
}

TEST_F(ServerTest, SigtermAndSigintEndCleanlyAndRemoveTheSocket)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // The second round still holds the first round's server, which is stopped before the
        // assignment below overwrites its record.
        harness::stopServer(server);
        server = Server();
        start({"--chosen-names"});
        // This station stays logged in while the signal arrives, so the server ends with a
        // connection open and has to close it.
        auto s = loggedIn("x");
        int status = harness::signalServer(server, signal);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        struct stat st;
        // lstat looks at the name itself, so it succeeds on whatever is left there, even a
        // dangling link.
        EXPECT_NE(::lstat(server.socket.c_str(), &st), 0) << "socket left behind";
        EXPECT_TRUE(s->waitClosed());
    }
}

TEST_F(ServerTest, ASecondServerOnTheSameSocketRefusesToStart)
{
    start();
    Server second;
    harness::ServerReaper reaper{second};
    second.dir = server.dir;  // shares the log file
    // The path to wait on is one that nobody serves. With server.socket here, the first server's
    // answer could pass for the second's.
    EXPECT_FALSE(harness::startServerAt(second, {"--socket", server.socket}, server.dir + "/nope"));
    ASSERT_TRUE(WIFEXITED(second.status));
    EXPECT_NE(WEXITSTATUS(second.status), 0);
    EXPECT_NE(harness::serverLog(second).find("already running"), std::string::npos);
    // A new station has to connect, which also shows that the refused server did not take the
    // socket file away.
    auto s = station();
    EXPECT_TRUE(pings(*s)) << "the first one still serves";
}

TEST(ServerStart, AStaleSocketIsReplacedButAnythingElseIsLeftAlone)
{
    std::string dir = harness::makeTempDir();
    std::string path = dir + "/server.sock";
    {
        int fd = harness::boundUnixSocket(path);
        ASSERT_GE(fd, 0);
        ::close(fd);  // left behind, as by a server that was killed
    }
    Server server;
    harness::ServerReaper reaper{server};
    server.dir = dir;
    ASSERT_TRUE(harness::startServerAt(server, {"--socket", path}, path))
        << harness::serverLog(server);
    harness::signalServer(server, SIGTERM);

    {
        std::ofstream out(path);
        out << "precious\n";
    }
    EXPECT_FALSE(harness::startServerAt(server, {"--socket", path}, path));
    EXPECT_EQ(harness::readFile(path), "precious\n");
    EXPECT_NE(harness::serverLog(server).find("not a socket"), std::string::npos);
    harness::removeTree(dir);
}

TEST(ServerStart, PrivateServerUsesAnOwnDirectoryAllowsChosenNamesAndEndsWhenIdle)
{
    Server server;
    harness::ServerReaper reaper{server};
    server.dir = harness::makeTempDir();
    const std::string runtime = server.dir + "/run";
    // Only the runtime directory is made here; the quillor directory inside it is left for the
    // server to create.
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string path = runtime + "/quillor/server.sock";
    ASSERT_TRUE(harness::startServerAt(server, {"--private", "--idle-exit", "1"}, path,
                                       {"XDG_RUNTIME_DIR=" + runtime}))
        << harness::serverLog(server);
    struct stat st;
    ASSERT_EQ(::lstat((runtime + "/quillor").c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be 0700 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        Station s;
        ASSERT_TRUE(s.connect(path));
        fsp::LoginReply answer;
        // No --users list names this user, so the login succeeds only because --private allows
        // chosen names.
        ASSERT_EQ(s.login("QUILLOR_LOGIN_NAME", &answer), fsp::kOk);
        EXPECT_EQ(answer.flags, fsp::kFlagChosenNames);
        ::sleep(2);  // longer than the idle time: a station keeps it running
        EXPECT_TRUE(pings(s));
    }
    // The station closed at the end of the block above. One second without stations should end the
    // server, and five leave room for a slow machine.
    int status = harness::waitServer(server, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << "still running after its last station went";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    harness::removeTree(server.dir);
}

TEST(ServerStart, PrivateServerRefusesADirectoryOthersCanEnter)
{
    Server server;
    harness::ServerReaper reaper{server};
    server.dir = harness::makeTempDir();
    const std::string runtime = server.dir + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((runtime + "/quillor").c_str(), 0700), 0);
    // mkdir's mode is cut by the umask: under 077, asking for 0755 would give 0700 and the server
    // would rightly start. chmod sets the bits whatever the umask.
    ASSERT_EQ(::chmod((runtime + "/quillor").c_str(), 0755), 0);
    EXPECT_FALSE(harness::startServerAt(server, {"--private"}, runtime + "/quillor/server.sock",
                                        {"XDG_RUNTIME_DIR=" + runtime}));
    ASSERT_TRUE(WIFEXITED(server.status));
    // The command line is good and the directory is not, hence 1 and not 2.
    EXPECT_EQ(WEXITSTATUS(server.status), 1);
    EXPECT_NE(harness::serverLog(server).find("not a directory of this account alone"),
              std::string::npos)
        << harness::serverLog(server);
    harness::removeTree(server.dir);
}

}  // namespace
