// The settings that name the server, the ssh:// form, and the link through
// ssh, with a stand-in ssh on PATH that runs the relay on this host.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "netware/nwlink.h"
#include "netware_fixture.h"

namespace {

using namespace std::chrono_literals;

// One configuration text and what parsing it must leave behind. An empty server or ipx means the
// setting stays unset; problems are compared in order and whole, with the file name and the line
// number counted from 1.
struct ConfigCase {
    const char *text;
    const char *server;
    const char *ipx;
    std::vector<std::string> problems;
};

TEST(NWConfigTest, ReadsKeysCommentsAndBlanksAndNamesEachProblem) {
    const ConfigCase cases[] = {
        {"", "", "", {}},
        {"server = /run/quillor/server.sock\n", "/run/quillor/server.sock", "", {}},
        {"# the LAN's server\n\n  server=ssh://fs.example:2222  # its sshd\n"
         "ipx-address = 10.0.0.5:4000\n",
         "ssh://fs.example:2222",
         "10.0.0.5:4000",
         {}},
        {"server = /a.sock\r\nserver = /b.sock\r\n", "/b.sock", "", {}},
        {"server = relative.sock\n",
         "",
         "",
         {"f:1: server is neither an absolute socket path nor "
          "ssh://[USER@]HOST[:PORT][/SOCKET]"}},
        {"server = ssh://-oProxyCommand=x\n",
         "",
         "",
         {"f:1: server is neither an absolute socket path nor ssh://[USER@]HOST[:PORT][/SOCKET]"}},
        {"sever = /x.sock\njust words\nipx-address =\n",
         "",
         "",
         {"f:1: unknown key \"sever\"", "f:2: not a line of the form key = value",
          "f:3: ipx-address needs HOST[:PORT]"}},
        {"server = /path#with-hash.sock\n", "/path#with-hash.sock", "", {}},
    };
    for (const ConfigCase &c : cases) {
        NWSettings settings;
        NWParseConfig(c.text, "f", settings);
        EXPECT_EQ(settings.server, c.server) << c.text;
        EXPECT_EQ(settings.ipxAddress, c.ipx) << c.text;
        EXPECT_EQ(settings.problems, c.problems) << c.text;
        EXPECT_EQ(settings.bServerFromFile, *c.server != '\0') << c.text;
    }
}

// Gives each test its own path for the configuration file and an environment without overrides.
// The file itself is not created here, so a test that doesn't call Write runs with none.
class NWSettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_dir.Path() + "/quillor.conf";
        ::setenv("QUILLOR_CONFIG", m_path.c_str(), 1);
        ::unsetenv("QUILLOR_SERVER");
        ::unsetenv("QUILLOR_IPX_ADDR");
    }
    void TearDown() override {
        ::unsetenv("QUILLOR_CONFIG");
        ::unsetenv("QUILLOR_SERVER");
        ::unsetenv("QUILLOR_IPX_ADDR");
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test calls NWLoadSettings.
    void Write(const std::string &text) { std::ofstream(m_path) << text; }
    nwtest::TempDir m_dir;
    std::string m_path;
};

TEST_F(NWSettingsFileTest, TheEnvironmentOverridesTheFile) {
    Write("server = ssh://fs/srv.sock\nipx-address = 10.1.1.1\n");
    NWSettings fromFile = NWLoadSettings();
    EXPECT_EQ(fromFile.server, "ssh://fs/srv.sock");
    EXPECT_TRUE(fromFile.bServerFromFile);
    EXPECT_EQ(fromFile.ipxAddress, "10.1.1.1");

    ::setenv("QUILLOR_SERVER", "/tmp/other.sock", 1);
    ::setenv("QUILLOR_IPX_ADDR", "127.0.0.1:5000", 1);
    // The file is still in place and still names a server, so this second load shows both the
    // override and that the environment is read anew on each call.
    NWSettings overridden = NWLoadSettings();
    EXPECT_EQ(overridden.server, "/tmp/other.sock");
    EXPECT_FALSE(overridden.bServerFromFile);
    EXPECT_EQ(overridden.ipxAddress, "127.0.0.1:5000");
}

// A file named on purpose that is not there, or one that cannot be read,
// is a problem that ends start-up; an empty one is none.
TEST_F(NWSettingsFileTest, ANamedFileMissingOrUnreadableEndsStartUpAnEmptyOneIsNoProblem) {
    NWSettings none = NWLoadSettings();
    EXPECT_EQ(none.server, "");
    ASSERT_EQ(none.problems.size(), 1u);
    EXPECT_EQ(none.problems[0], "QUILLOR_CONFIG names " + m_path + ": No such file or directory");
    EXPECT_EQ(none.fatal, none.problems[0]);

    Write("");
    NWSettings empty = NWLoadSettings();
    EXPECT_TRUE(empty.problems.empty());
    EXPECT_EQ(empty.fatal, "");
    ASSERT_EQ(::unlink(m_path.c_str()), 0);

    ASSERT_EQ(::mkdir(m_path.c_str(), 0700), 0);  // a directory cannot be read as text
    NWSettings unreadable = NWLoadSettings();
    ASSERT_EQ(unreadable.problems.size(), 1u);
    EXPECT_EQ(unreadable.problems[0], m_path + ": Is a directory");
    EXPECT_EQ(unreadable.fatal, unreadable.problems[0]);
}

// A bad server line ends start-up unless the environment names the server;
// a bad QUILLOR_SERVER always does; an unknown key never does.
TEST_F(NWSettingsFileTest, ABadServerEndsStartUpAnUnknownKeyDoesNot) {
    Write("colour = blue\nserver = relative.sock\n");
    NWSettings bad = NWLoadSettings();
    ASSERT_EQ(bad.problems.size(), 2u);
    EXPECT_EQ(bad.fatal, m_path + ":2: server is neither an absolute socket path nor "
                                  "ssh://[USER@]HOST[:PORT][/SOCKET]");

    ::setenv("QUILLOR_SERVER", "/tmp/other.sock", 1);
    EXPECT_EQ(NWLoadSettings().fatal, "");
    for (const char *value : {"tcp://host:1", "server.sock", "ssh://-oProxyCommand=x"}) {
        ::setenv("QUILLOR_SERVER", value, 1);
        EXPECT_EQ(NWLoadSettings().fatal,
                  std::string("QUILLOR_SERVER is neither an absolute socket path nor "
                              "ssh://[USER@]HOST[:PORT][/SOCKET]: ") +
                      value);
    }

    Write("colour = blue\n");
    ::unsetenv("QUILLOR_SERVER");
    NWSettings unknown = NWLoadSettings();
    EXPECT_EQ(unknown.problems.size(), 1u);
    EXPECT_EQ(unknown.fatal, "");
}

// A URL and the parts it must split into, empty where the URL leaves one out. For a refused URL
// the parts are not looked at.
struct UrlCase {
    const char *url;
    bool bValid;
    const char *user, *host, *port, *socket;
};

TEST(NWSshUrlTest, TakesEachPartAndRefusesWhatSshOrAShellWouldReadAsMore) {
    const UrlCase cases[] = {
        {"ssh://fs", true, "", "fs", "", ""},
        {"ssh://ann@fs.lan:2222/run/quillor/server.sock", true, "ann", "fs.lan", "2222",
         "/run/quillor/server.sock"},
        {"ssh://10.231.0.1/tmp/q-1/server.sock", true, "", "10.231.0.1", "",
         "/tmp/q-1/server.sock"},
        {"ssh://[fe80::1%eth0]:22", true, "", "fe80::1%eth0", "22", ""},
        {"ssh://", false, "", "", "", ""},
        {"ssh://fs:0", false, "", "", "", ""},
        {"ssh://fs:99999", false, "", "", "", ""},
        {"ssh://fs:22x", false, "", "", "", ""},
        {"ssh://-oProxyCommand=touch%20x", false, "", "", "", ""},
        {"ssh://-l@fs", false, "", "", "", ""},
        {"ssh://fs/sock;rm -rf ~", false, "", "", "", ""},
        {"ssh://fs/$(id)", false, "", "", "", ""},
        {"ssh://fs/", false, "", "", "", ""},
        {"ssh://fs/-x", false, "", "", "", ""},
        {"ssh://a b@fs", false, "", "", "", ""},
        {"/run/quillor/server.sock", false, "", "", "", ""},
    };
    for (const UrlCase &c : cases) {
        NWSshTarget target;
        ASSERT_EQ(NWParseSshUrl(c.url, target), c.bValid) << c.url;
        if (c.bValid) {
            EXPECT_EQ(target.user, c.user) << c.url;
            EXPECT_EQ(target.host, c.host) << c.url;
            EXPECT_EQ(target.port, c.port) << c.url;
            EXPECT_EQ(target.socket, c.socket) << c.url;
        }
    }
}

TEST(NWSshUrlTest, TheCommandNeverPromptsKeepsAliveAndRunsOnlyTheRelay) {
    NWSshTarget target;
    ASSERT_TRUE(NWParseSshUrl("ssh://ann@fs:2222/srv/q.sock", target));
    std::vector<std::string> want = {"ssh",
                                     "-T",
                                     "-x",
                                     "-a",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "ServerAliveInterval=5",
                                     "-o",
                                     "ServerAliveCountMax=3",
                                     "-o",
                                     "ConnectTimeout=10",
                                     "-o",
                                     "ClearAllForwardings=yes",
                                     "-o",
                                     "ControlMaster=no",
                                     "-o",
                                     "RemoteCommand=none",
                                     "-o",
                                     "PermitLocalCommand=no",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-p",
                                     "2222",
                                     "-l",
                                     "ann",
                                     "--",
                                     "fs",
                                     "quillor-server",
                                     "--relay",
                                     "/srv/q.sock"};
    EXPECT_EQ(NWSshArguments(target), want);
    ASSERT_TRUE(NWParseSshUrl("ssh://fs", target));
    std::vector<std::string> args = NWSshArguments(target);
    std::vector<std::string> tail(args.end() - 4, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--", "fs", "quillor-server", "--relay"}));
}

TEST(NWAddressTest, TheRouteTowardAHostGivesTheAddressItWouldSeeAndALanAddressIsNeverLoopback) {
    in_addr toward{};
    ASSERT_TRUE(NWLocalAddressToward("127.0.0.1", &toward));
    EXPECT_EQ(toward.s_addr, htonl(INADDR_LOOPBACK));
    in_addr lan{};
    // A host with nothing but loopback has no such address, and the checks inside are then passed
    // over.
    if (NWLanAddress(&lan)) {
        EXPECT_FALSE(NWIsLoopback(lan.s_addr));
        EXPECT_NE(lan.s_addr, htonl(INADDR_ANY));
        in_addr back{};
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &lan, text, sizeof text);
        // Traffic to one of the host's own addresses leaves from that same address, so getting it
        // back proves that it is local.
        ASSERT_TRUE(NWLocalAddressToward(text, &back));
        EXPECT_EQ(back.s_addr, lan.s_addr) << "the LAN address is not one of this host's";
    }
    // The .invalid domain is reserved and never resolves, so this fails on any network.
    EXPECT_FALSE(NWLocalAddressToward("no-such-host.invalid", &toward));
}

// A stand-in ssh first on PATH: it runs the given shell text, with the
// command line ssh was given in "$@".
class NWSshLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value stays behind the test's directory, so the scripts still find tools such as
        // sleep, and TearDown can put it back.
        m_oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (m_dir.Path() + ":" + m_oldPath).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_oldPath.c_str(), 1); }
    // Calling it again replaces the script, which lets one test go through several behaviours of
    // ssh.
    void FakeSsh(const std::string &body) {
        std::string path = m_dir.Path() + "/ssh";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // Collects what arrives until the stream ends, a read fails or 5 seconds pass in silence. The
    // caller can't tell these apart; the limit holds for each wait, not for the whole, and keeps a
    // stuck link from hanging the test.
    static std::string ReadAll(int fd) {
        std::string got;
        char buffer[256];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) {
                return got;
            }
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    nwtest::TempDir m_dir;
    std::string m_oldPath;
};

TEST_F(NWSshLinkTest, TheLinkIsTheRemoteCommandsInputAndOutput) {
    // The far side echoes a line back and names the command it was asked
    // to run.
    FakeSsh("read line; shift $(($# - 2)); echo \"$line from $*\"");
    NWSshTarget target;
    ASSERT_TRUE(NWParseSshUrl("ssh://fs/x.sock", target));
    UniqueFd stream;
    NWSshChild child;
    ASSERT_TRUE(NWOpenSshLink(target, stream, child));
    ASSERT_EQ(::write(stream.get(), "hello\n", 6), 6);
    EXPECT_EQ(ReadAll(stream.get()), "hello from --relay /x.sock\n");
    stream.reset();
    EXPECT_EQ(NWEndSshChild(child, 2000ms), NWLinkFate::kEnded);
}

TEST_F(NWSshLinkTest, EachWayOfEndingIsToldApartAndSshsLastLineKept) {
    struct Case {
        const char *body;
        NWLinkFate fate;
        const char *complaint;
    };
    // The exit status picks the fate: 255 is ssh's own failure, 127 the shell's for a command it
    // can't find, 69 the relay's when no server answers, and others such as 1 just mean ended. Of
    // several lines the last is kept, so "warning" is dropped, and the escape byte \033 comes back
    // as a question mark.
    const Case cases[] = {
        {"echo 'ssh: Could not resolve hostname fs: Name or service not known' >&2; exit 255",
         NWLinkFate::kSshFailed, "ssh: Could not resolve hostname fs: Name or service not known"},
        {"echo 'warning' >&2; echo 'qtl@fs: Permission denied (publickey).' >&2; exit 255",
         NWLinkFate::kSshFailed, "qtl@fs: Permission denied (publickey)."},
        {"echo 'bash: line 1: quillor-server: command not found' >&2; exit 127",
         NWLinkFate::kNoRelay, "bash: line 1: quillor-server: command not found"},
        {"echo 'quillor-server: no file server answers on /x: Connection refused' >&2; exit 69",
         NWLinkFate::kNoServer, "quillor-server: no file server answers on /x: Connection refused"},
        {"printf 'bad \\033[2J bytes\\n' >&2; exit 1", NWLinkFate::kEnded, "bad ?[2J bytes"},
    };
    for (const Case &c : cases) {
        FakeSsh(c.body);
        NWSshTarget target;
        ASSERT_TRUE(NWParseSshUrl("ssh://fs", target));
        UniqueFd stream;
        NWSshChild child;
        ASSERT_TRUE(NWOpenSshLink(target, stream, child));
        // The scripts write to standard error alone, so text here would mean that complaints leak
        // into the link's data.
        EXPECT_EQ(ReadAll(stream.get()), "") << c.body;  // the stream ends
        stream.reset();
        EXPECT_EQ(NWEndSshChild(child, 2000ms), c.fate) << c.body;
        // Asked after the child has been ended, so what ssh wrote must outlive the process.
        EXPECT_EQ(NWSshComplaint(child), c.complaint) << c.body;
    }
}

TEST_F(NWSshLinkTest, ALinkStillRunningIsEndedWhenClosed) {
    // With exec the sleep takes over the shell's process, so child.pid is the sleep itself. It
    // never reads its input, so closing the stream does not end it.
    FakeSsh("exec sleep 30");
    NWSshTarget target;
    ASSERT_TRUE(NWParseSshUrl("ssh://fs", target));
    UniqueFd stream;
    NWSshChild child;
    ASSERT_TRUE(NWOpenSshLink(target, stream, child));
    // Taken beforehand, so the last check does not depend on what NWEndSshChild leaves in child.
    pid_t pid = child.pid;
    stream.reset();
    EXPECT_EQ(NWEndSshChild(child, 0ms), NWLinkFate::kRunning);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still does, so -1 shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1) << "the ssh child was left running";
}

TEST_F(NWSshLinkTest, SshsConfigurationNamesTheHostToRouteToward) {
    // The script answers only when -G comes first, then puts the remaining arguments into the
    // name. The expected "real--p 2200 -- alias" thus shows both the arguments passed and that the
    // user line is skipped.
    FakeSsh("[ \"$1\" = -G ] || exit 1; shift; echo 'user x'; echo \"hostname real-$*\"");
    NWSshTarget target;
    ASSERT_TRUE(NWParseSshUrl("ssh://alias:2200", target));
    EXPECT_EQ(NWSshHostName(target), "real--p 2200 -- alias");
    // When ssh can't say, the host from the URL is used as it stands.
    FakeSsh("exit 255");
    EXPECT_EQ(NWSshHostName(target), "alias");
}

}  // namespace
