// The embedded default server: with no QUILLOR_SERVER and no shared server
// on the host, the NetWare client starts this account's private server,
// detached from the program, in a directory of the account alone, and two
// stations starting at once share one.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "netware/netware.h"
#include "netware_fixture.h"
#include "pc/pc.h"

namespace {

using nwtest::Eventually;
using nwtest::NameOn;
using nwtest::OwnConnection;
using nwtest::RawClient;
using nwtest::TempDir;

// Gives the process ID of whoever listens on the socket, or -1 if nobody does. For a connected
// Unix socket the kernel reports the credentials the other side had when it called listen, so the
// server needs no part in this.
pid_t PeerPid(const std::string &socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    pid_t pid = -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
            pid = cred.pid;
        }
    }
    ::close(fd);
    return pid;
}

pid_t ParentOf(pid_t pid) {
    const std::string text = nwtest::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    char state;
    int ppid = -1;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

class EmbeddedServerTest : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override {
        // The client would use a shared server and start none of its own, leaving these tests
        // nothing to check.
        if (nwtest::SocketAnswers("/run/quillor/server.sock")) {
            GTEST_SKIP() << "a shared server runs on this host";
        }
        PCHeadlessStart(PCHeadlessConfig{});
        ::unsetenv("QUILLOR_SERVER");
        ::setenv("XDG_RUNTIME_DIR", m_dir.Path().c_str(), 1);
        m_socket = m_dir.Path() + "/quillor/server.sock";
    }
    void TearDown() override {
        // The server is detached and would outlive the test, and its process ID is known only
        // through the socket. The check for a positive ID matters: kill with -1 would signal every
        // process the account may signal.
        pid_t server = PeerPid(m_socket);
        if (server > 0) {
            ::kill(server, SIGTERM);
            Eventually([&] { return !nwtest::SocketAnswers(m_socket); }, 3000);
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("QUILLOR_LOGIN");
    }
    TempDir m_dir;
    std::string m_socket;
};

TEST_F(EmbeddedServerTest, StartsAPrivateServerDetachedFromTheProgram) {
    ::setenv("QUILLOR_LOGIN", "alice", 1);
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    EXPECT_EQ(NameOn(OwnConnection()), "alice");

    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is not followed.
    ASSERT_EQ(::lstat((m_dir.Path() + "/quillor").c_str(), &st), 0);
    // No bit for group or others may be set: 0700 & 0077 is 0, while 0755 & 0077 leaves 0055.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    pid_t server = PeerPid(m_socket);
    ASSERT_GT(server, 0);
    EXPECT_NE(ParentOf(server), ::getpid());
    // Being in another session keeps the server out of reach of a hang-up of the program's
    // terminal.
    EXPECT_NE(::getsid(server), ::getsid(0));
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child of ours, no zombie
}

TEST_F(EmbeddedServerTest, AnUntrustedPrivateDirectoryIsNotUsed) {
    ASSERT_EQ(::mkdir((m_dir.Path() + "/quillor").c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask; chmod makes it 0755 for certain, open to group and
    // others.
    ASSERT_EQ(::chmod((m_dir.Path() + "/quillor").c_str(), 0755), 0);
    EXPECT_NE(NWCALLSINIT(nullptr, nullptr), 0);
}

TEST_F(EmbeddedServerTest, TwoStationsStartingAtOnceShareOneServer) {
    // Each child reports its result through ready, then waits on release. Nothing is ever written
    // to release: closing its last write end gives both children an end of file at once.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> children;
    for (const char *name : {"one", "two"}) {
        // The stations have to be separate processes, as one process holds one login.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(release[1]);
            ::close(ready[0]);
            ::setenv("QUILLOR_LOGIN", name, 1);
            char ok = NWCALLSINIT(nullptr, nullptr) == 0 ? 'y' : 'n';
            ssize_t ignored = ::write(ready[1], &ok, 1);
            char go;
            // Keeps the station logged in while the parent counts. The child has closed its own
            // copy of the write end, which would otherwise keep this read from ever ending.
            ignored = ::read(release[0], &go, 1);
            (void)ignored;
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::string answers;
    // The children may answer in either order; "yy" is the same both ways.
    for (int i = 0; i < 2; ++i) {
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        answers += c;
    }
    EXPECT_EQ(answers, "yy");
    RawClient observer;
    ASSERT_TRUE(observer.Connect(m_socket));
    ASSERT_NE(observer.Login("observer"), 0);
    // One observer on one server sees both stations, so neither child ended up with a server of
    // its own.
    EXPECT_EQ(observer.ConnectionsOf("one").size(), 1u);
    EXPECT_EQ(observer.ConnectionsOf("two").size(), 1u);

    ::close(release[1]);
    // Waiting works only after the close above, since the children do not exit before it.
    for (pid_t pid : children) {
        ::waitpid(pid, nullptr, 0);
    }
    ::close(release[0]);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
