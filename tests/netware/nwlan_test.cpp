// The client with a server on another host: through ssh (a stand-in ssh on
// PATH that runs the real relay here, so no sshd is needed), a shared
// server named in the configuration file that is away, and the IPX address
// such a station binds. The real sshd and hosts are the LAN end-to-end
// scripts'.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netware/netware.h"
#include "netware/nwlink.h"
#include "netware_fixture.h"
#include "pc/pc.h"
#include "support/child.h"

namespace {

using nwtest::Eventually;
using nwtest::Handle;
using nwtest::OwnConnection;
using nwtest::RawClient;
using nwtest::Server;
using nwtest::TempDir;

constexpr const char *kNotice = "File server not answering; still trying.";
// How long a login through the stand-in ssh may take: each link starts a
// relay process of its own.
constexpr int kLinkWaitMs = 8000;

// The relays this process has started, through the stand-in ssh.
std::vector<pid_t> OurRelays() {
    std::vector<pid_t> found;
    DIR *proc = ::opendir("/proc");
    while (dirent *entry = proc != nullptr ? ::readdir(proc) : nullptr) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string text = nwtest::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = text.rfind(')');
        int ppid = -1;
        char state = 0;
        if (close == std::string::npos ||
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
            ppid != ::getpid() || state == 'Z') {
            continue;
        }
        const std::string args = nwtest::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (args.find("--relay") != std::string::npos) {
            found.push_back(pid);
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return found;
}

class NWLanTest : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override {
        PCHeadlessStart(PCHeadlessConfig{});
        m_oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (m_dir.Path() + ":" + m_oldPath).c_str(), 1);
        ::setenv("QUILLOR_LOGIN", "alice", 1);
        // An empty configuration of the test's own: nothing named in it.
        std::ofstream(m_dir.Path() + "/quillor.conf").flush();
        ::setenv("QUILLOR_CONFIG", (m_dir.Path() + "/quillor.conf").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_dir.Path() + "/xdg").c_str(), 1);
        ::unsetenv("QUILLOR_SERVER");
        ::unsetenv("QUILLOR_IPX_ADDR");
        m_socket = m_dir.Path() + "/server.sock";
    }
    void TearDown() override {
        m_server.reset();
        for (const char *name : {"QUILLOR_SERVER", "QUILLOR_LOGIN", "QUILLOR_CONFIG",
                                 "XDG_RUNTIME_DIR", "QUILLOR_IPX_ADDR"}) {
            ::unsetenv(name);
        }
        ::setenv("PATH", m_oldPath.c_str(), 1);
    }
    void StartServer() {
        m_server =
            std::make_unique<Server>(m_dir.Path(), std::vector<std::string>{"--chosen-names"});
        ASSERT_TRUE(m_server->Start());
    }
    // ssh that runs the command it is given here, and says for -G that the
    // host is at hostName.
    void RelayingSsh(const std::string &hostName = "127.0.0.1") {
        FakeSsh("if [ \"$1\" = -G ]; then echo 'hostname " + hostName +
                "'; exit 0; fi\n"
                "while [ \"$1\" != -- ]; do shift; done\nshift 2\n"
                "exec " +
                nwtest::BinDir() + "/\"$@\"");
    }
    void FakeSsh(const std::string &body) {
        std::string path = m_dir.Path() + "/ssh";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    bool LoggedIn(const char *name) {
        RawClient observer;
        return observer.Connect(m_socket) && observer.Login("observer") != 0 &&
               observer.ConnectionsOf(name).size() == 1;
    }
    // Started while its server is away, the station says so and logs in by
    // itself once the server starts, without making a private server.
    void ExpectLoginOnceTheServerStarts(const std::string &said = "") {
        EXPECT_EQ(OwnConnection(), 0);
        EXPECT_EQ(PCHeadlessNotice(), said.empty() ? std::string(kNotice) : kNotice + (" " + said));
        StartServer();
        EXPECT_TRUE(Eventually(
            [&] {
                PCRunWatchers();
                return LoggedIn("alice");
            },
            kLinkWaitMs));
        EXPECT_EQ(PCHeadlessNotice(), "");
        struct stat st;
        EXPECT_NE(::stat((m_dir.Path() + "/xdg/quillor").c_str(), &st), 0)
            << "a private server was made";
    }

    TempDir m_dir;
    std::string m_oldPath, m_socket;
    std::unique_ptr<Server> m_server;
};

TEST_F(NWLanTest, ThroughSshTheStationLogsInAndLogsInAgainWhenTheLinkDies) {
    StartServer();
    RelayingSsh();
    ::setenv("QUILLOR_SERVER", ("ssh://fs" + m_socket).c_str(), 1);
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    uint16_t first = OwnConnection();
    ASSERT_NE(first, 0);
    EXPECT_TRUE(LoggedIn("alice"));
    EXPECT_EQ(PCHeadlessNotice(), "");

    std::vector<pid_t> relays = OurRelays();
    ASSERT_EQ(relays.size(), 1u);
    ::kill(relays[0], SIGKILL);
    // Only the console's idle wait runs: the client notices, says so, and
    // logs in again through a new link by itself.
    EXPECT_TRUE(Eventually(
        [&] {
            PCRunWatchers();
            return PCHeadlessNotice() == kNotice;
        },
        kLinkWaitMs));
    EXPECT_TRUE(Eventually(
        [&] {
            PCRunWatchers();
            return PCHeadlessNotice().empty() && LoggedIn("alice");
        },
        kLinkWaitMs));
    EXPECT_NE(OwnConnection(), 0);
    relays = OurRelays();
    ASSERT_EQ(relays.size(), 1u);
}

TEST_F(NWLanTest, ThroughSshAServerThatIsAwayIsTriedUntilItAnswers) {
    RelayingSsh();
    ::setenv("QUILLOR_SERVER", ("ssh://fs" + m_socket).c_str(), 1);
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);  // the relay found no server
    // What the relay said is on the notice, and was said at start-up.
    const std::string said =
        "no file server answers on " + m_socket + ": No such file or directory";
    EXPECT_EQ(std::string(NWStartUpNotes()), "quillor-server: " + said + "; still trying\n");
    ExpectLoginOnceTheServerStarts(said);
}

TEST_F(NWLanTest, AServerNamedInTheConfigurationFileIsTriedUntilItAnswers) {
    std::ofstream(m_dir.Path() + "/quillor.conf") << "server = " << m_socket << "\n";
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    ExpectLoginOnceTheServerStarts();
}

TEST_F(NWLanTest, SshsOwnFailureEndsStartUpWithTheOneLineSshWrote) {
    FakeSsh("echo 'debug noise' >&2; echo 'ann@fs: Permission denied (publickey).' >&2; exit 255");
    ::setenv("QUILLOR_SERVER", "ssh://ann@fs", 1);
    // The layer says nothing itself: the cause is the program's to print.
    auto start = [] {
        NWCCODE code = NWCALLSINIT(nullptr, nullptr);
        std::fputs(NWFailureCause(), stdout);
        std::exit(code == 0 ? 0 : 3);
    };
    ChildResult result = RunInChild(start);
    EXPECT_TRUE(result.bExited);
    EXPECT_EQ(result.iExitStatus, 3);
    EXPECT_EQ(result.sOutput, "ann@fs: Permission denied (publickey).");
    EXPECT_EQ(result.sError, "");

    FakeSsh("echo 'bash: line 1: quillor-server: command not found' >&2; exit 127");
    result = RunInChild(start);
    EXPECT_EQ(result.iExitStatus, 3);
    EXPECT_EQ(result.sOutput, "bash: line 1: quillor-server: command not found");
    EXPECT_EQ(result.sError, "");
}

TEST_F(NWLanTest, ThroughSshTheStationBindsTheAddressOfTheRouteToTheServersHost) {
    in_addr lan{};
    if (!NWLanAddress(&lan)) {
        GTEST_SKIP() << "this host has no address but loopback";
    }
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &lan, text, sizeof text);
    StartServer();
    RelayingSsh(text);  // ~/.ssh/config would say where "fs" is
    ::setenv("QUILLOR_SERVER", ("ssh://fs" + m_socket).c_str(), 1);
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    ASSERT_EQ(IPXInitialize() & 0xFF, 0);
    NWINET_ADDR address{};
    ASSERT_EQ(NWGETINETADDR(Handle(), OwnConnection(), &address), 0);
    EXPECT_EQ(std::memcmp(address.netNodeAddr, &lan.s_addr, 4), 0);

    // Such a station cannot reach a station that registered loopback.
    uint8_t target[12] = {0, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39, 0x53, 0x4B};
    uint8_t immediate[6];
    EXPECT_NE(IPXGetLocalTarget(target, immediate, nullptr), 0);
    std::memcpy(target + 4, address.netNodeAddr, 6);
    EXPECT_EQ(IPXGetLocalTarget(target, immediate, nullptr), 0);
}

TEST_F(NWLanTest, AStationOnLoopbackCannotReachOneOnTheLan) {
    StartServer();
    ::setenv("QUILLOR_SERVER", m_socket.c_str(), 1);  // a one-off server: loopback
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    ASSERT_EQ(IPXInitialize() & 0xFF, 0);
    uint8_t target[12] = {0, 0, 0, 1, 10, 231, 0, 2, 0x30, 0x39, 0x53, 0x4B};
    uint8_t immediate[6];
    EXPECT_NE(IPXGetLocalTarget(target, immediate, nullptr), 0);
}

}  // namespace
