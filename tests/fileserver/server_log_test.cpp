// The real quillor-server's log: a line for each login, logout, refused
// login and dropped station with its reason; serving goes on while nobody
// reads the log; repeats are held back and counted; a private server logs
// to a file beside its socket; a socket handed over by systemd is used and
// left to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pwd.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileserver/logsink.h"
#include "fileserver/server_harness.h"

namespace {

using harness::Server;
using harness::Station;
using Clock = std::chrono::steady_clock;

// quillor-server started by hand, for what the harness does not set up:
// standard error on a given descriptor, a listening socket passed as
// systemd passes it, a low descriptor limit.
struct Launch {
    std::vector<std::string> args;
    int errFd = -1;  // standard error; -1: errPath
    std::string errPath;
    int listenFd = -1;   // passed as descriptor 3 with LISTEN_FDS=1
    rlim_t fdLimit = 0;  // 0: as inherited
};

pid_t launch(const Launch &what)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    int err = what.errFd >= 0 ? what.errFd
                              : ::open(what.errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(err, 2);
    if (what.listenFd >= 0) {
        if (what.listenFd == 3)
            ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        else
            ::dup2(what.listenFd, 3);
        ::close_range(4, ~0U, 0);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    } else {
        ::close_range(3, ~0U, 0);
    }
    if (what.fdLimit > 0) {
        rlimit limit{what.fdLimit, what.fdLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::string> argv{harness::serverBinary()};
    argv.insert(argv.end(), what.args.begin(), what.args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
}

bool waitAnswers(const std::string &path, int timeoutMs = 10000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (harness::canConnect(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until the log holds a line matching the pattern.
bool waitLog(const std::string &path, const std::string &pattern, int timeoutMs = 5000)
{
    std::regex wanted(pattern);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (std::regex_search(harness::readFile(path), wanted))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}

bool pings(Station &s, int timeoutMs = 3000)
{
    fsp::Frame response;
    return s.request(fsp::kPing, {}, response, timeoutMs) && response.code == fsp::kOk;
}

class ServerLogTest : public ::testing::Test {
protected:
    Server server;
    harness::ServerReaper reaper{server};
    void TearDown() override { harness::stopServer(server); }
};

TEST_F(ServerLogTest, EachLoginLogoutRefusedLoginAndDropIsOneLineWithItsReason)
{
    ASSERT_TRUE(harness::startServer(server, {"--users", "alice,bob"}))
        << harness::serverLog(server);
    std::string account = ::getpwuid(::geteuid())->pw_name;
    {
        Station own;
        ASSERT_TRUE(own.connect(server.socket));
        ASSERT_EQ(own.login(""), fsp::kOk);
        Station other;
        ASSERT_TRUE(other.connect(server.socket));
        EXPECT_EQ(other.login("alice"), fsp::kNotAllowed);
        fsp::Bytes junk = {0, 0, 0, 12, 9, fsp::kPing, 0, 0, 0, 0, 0, 1};  // version 9
        ASSERT_TRUE(other.sendRaw(junk));
        EXPECT_TRUE(other.waitClosed());
    }
    struct Want {
        const char *what;
        std::string pattern;
    } wants[] = {
        {"login",
         "quillor-server: login connection 1 \\(" + account + "\\), uid [0-9]+ pid [0-9]+\n"},
        {"refused login", "quillor-server: refused LOGIN from station pid [0-9]+ uid [0-9]+: "
                          "not allowed: chosen name alice\n"},
        {"drop", "quillor-server: dropped station pid [0-9]+ uid [0-9]+: bad frame: [^\n]+\n"},
        {"logout", "quillor-server: logout connection 1 \\(" + account +
                       "\\): connection closed without a logout\n"},
    };
    for (const Want &want : wants)
        EXPECT_TRUE(waitLog(server.logPath, want.pattern)) << want.what << "\n"
                                                           << harness::serverLog(server);

    // A station the server drops is logged out with the drop as the reason.
    Station doomed;
    ASSERT_TRUE(doomed.connect(server.socket));
    ASSERT_EQ(doomed.login(""), fsp::kOk);
    fsp::Bytes badLength = {0, 0, 0, 4, 1, fsp::kPing, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(doomed.sendRaw(badLength));
    EXPECT_TRUE(doomed.waitClosed());
    EXPECT_TRUE(waitLog(server.logPath, "dropped connection 1 \\(" + account +
                                            "\\): bad frame[^\n]*\nquillor-server: logout "
                                            "connection 1 \\(" +
                                            account + "\\): dropped\n"))
        << harness::serverLog(server);
}

// Refused logins under names that all differ, so that none is a repeat: each
// is a line of the log. Nobody reads the log; another station's PING must be
// answered all the same.
TEST(ServerLog, AStalledLogReaderDoesNotHoldUpAnswers)
{
    std::string dir = harness::makeTempDir();
    std::string socket = dir + "/server.sock";
    int logPipe[2];
    ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
    realserver::Process process;
    Launch what;
    what.args = {"--socket", socket};
    what.errFd = logPipe[1];
    process.pid = launch(what);
    ::close(logPipe[1]);
    ASSERT_TRUE(waitAnswers(socket));

    Station flooder;
    ASSERT_TRUE(flooder.connect(socket));
    const int refusals = 4000;  // some 400 KB of log
    fsp::Bytes requests;
    for (int i = 0; i < refusals; ++i) {
        std::string name = "n";
        for (int n = i; n > 0; n /= 26)
            name += static_cast<char>('a' + n % 26);
        fsp::encodeFrame(fsp::kLogin, 0, static_cast<uint32_t>(i + 1),
                         fsp::encodePayload(fsp::LoginRequest{name + std::string(40, 'x')}),
                         requests, fsp::kMaxRequestFrame);
    }
    timeval patience{10, 0};  // a server stuck behind its log stops reading too
    ::setsockopt(flooder.fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    std::thread sender([&] { flooder.sendRaw(requests); });
    int answered = 0;
    fsp::Frame frame;
    while (answered < refusals && flooder.readFrame(frame, 5000))
        answered +=
            frame.kind == (fsp::kLogin | fsp::kResponseBit) && frame.code == fsp::kNotAllowed;
    sender.join();
    EXPECT_EQ(answered, refusals) << "the server stopped answering behind its log";

    Station other;
    ASSERT_TRUE(other.connect(socket));
    EXPECT_TRUE(pings(other, 5000)) << "a PING went unanswered while the log was not read";

    // The reader comes back, and reads to the end: every line the server
    // logged (serving, the refusals, the signal) is there or counted lost.
    flooder.disconnect();
    other.disconnect();
    ::kill(process.pid, SIGTERM);
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(logPipe[0], buffer, sizeof buffer)) != 0;)
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(realserver::Wait(process), 0);
    std::regex lost("^quillor-server: ([0-9]+) log lines lost: the log was read too slowly$");
    size_t missed = 0, shown = 0, refusalsShown = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, lost)) {
            missed += std::stoul(match[1]);
        } else {
            ++shown;
            refusalsShown += line.find("refused LOGIN") != std::string::npos;
        }
    }
    EXPECT_GT(missed, 0u) << text.size() << " bytes of log";
    EXPECT_GT(refusalsShown, 0u);
    EXPECT_EQ(shown + missed, static_cast<size_t>(refusals) + 2) << text.substr(0, 300);
    ::close(logPipe[0]);
    harness::removeTree(dir);
}

// Out of descriptors, the server cannot accept and says so each time it
// tries again (four times a second): a few lines, then a count.
TEST(ServerLog, RepeatedLinesAreShownAFewTimesThenCounted)
{
    std::string dir = harness::makeTempDir();
    std::string socket = dir + "/server.sock";
    std::string log = dir + "/server.log";
    realserver::Process process;
    Launch what{{"--socket", socket, "--chosen-names"}, -1, log};
    what.fdLimit = 24;
    process.pid = launch(what);
    ASSERT_TRUE(waitAnswers(socket));
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < 40; ++i) {
        stations.push_back(std::make_unique<Station>());
        stations.back()->connect(socket);  // the backlog takes those it cannot accept
    }
    ASSERT_TRUE(waitLog(log, "cannot accept a station", 5000)) << harness::readFile(log);
    // Some forty tries in the first window: a burst shown, the rest counted.
    EXPECT_TRUE(waitLog(log,
                        "quillor-server: [0-9]+ more lines? like \"cannot accept a station: "
                        "[^\"]+\" in 10 s",
                        15000))
        << harness::readFile(log);
    std::map<std::string, int> kinds;
    std::istringstream lines(harness::readFile(log));
    for (std::string line; std::getline(lines, line);)
        ++kinds[repeatKey(line)];
    for (const auto &[kind, count] : kinds)
        EXPECT_LE(count, RepeatLimiter{}.burst) << kind;
    stations.clear();
    EXPECT_EQ(realserver::Signal(process, SIGTERM), 0);
    harness::removeTree(dir);
}

// Started with hardly a descriptor to spare, the server either says why it
// cannot serve or serves and ends cleanly; nothing it runs, its log writer
// included, may need a descriptor it cannot have. The limits run from too
// few to start up to some to spare, so that one of them leaves none free
// just as the writer begins.
TEST(ServerLog, AtTheTightestDescriptorLimitsTheServerServesOrSaysWhy)
{
    std::string dir = harness::makeTempDir();
    int served = 0;
    for (rlim_t limit = 4; limit <= 16; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        std::string socket = dir + "/server" + std::to_string(limit) + ".sock";
        std::string log = dir + "/server" + std::to_string(limit) + ".log";
        realserver::Process process;
        Launch what{{"--socket", socket, "--chosen-names"}, -1, log};
        what.fdLimit = limit;
        process.pid = launch(what);
        bool answers = false;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!answers && realserver::Wait(process, 0) == -1 && Clock::now() < deadline) {
            answers = harness::canConnect(socket);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (answers) {
            ++served;
            // Room for what a station's request takes, or not: either way
            // it ends as told.
            EXPECT_EQ(realserver::Signal(process, SIGTERM), 0) << harness::readFile(log);
        } else {
            if (process.pid > 0) {
                ADD_FAILURE() << "neither served nor ended\n" << harness::readFile(log);
                realserver::Kill(process);
                continue;
            }
            int status = process.status;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
                << "wait status " << status << "\n"
                << harness::readFile(log);
            EXPECT_NE(harness::readFile(log).find("quillor-server: "), std::string::npos);
        }
    }
    EXPECT_GT(served, 0);
    harness::removeTree(dir);
}

TEST(ServerLog, APrivateServerLogsToAFileBesideItsSocket)
{
    Server server;
    harness::ServerReaper reaper{server};
    server.dir = harness::makeTempDir();
    std::string runtime = server.dir + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    std::string socket = runtime + "/quillor/server.sock";
    ASSERT_TRUE(
        harness::startServerAt(server, {"--private"}, socket, {"XDG_RUNTIME_DIR=" + runtime}))
        << harness::serverLog(server);
    {
        Station s;
        ASSERT_TRUE(s.connect(socket));
        ASSERT_EQ(s.login("carol"), fsp::kOk);
    }
    std::string file = runtime + "/quillor/server.log";
    EXPECT_TRUE(waitLog(file, "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} quillor-server: serving"))
        << harness::readFile(file);
    EXPECT_TRUE(
        waitLog(file, "\n[0-9-]{10} [0-9:]{8} quillor-server: login connection 1 \\(carol\\)"))
        << harness::readFile(file);
    EXPECT_TRUE(
        waitLog(file, "logout connection 1 \\(carol\\): connection closed without a logout"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(harness::serverLog(server).find("login connection"), std::string::npos)
        << "the private server's log went to its standard error";
    harness::stopServer(server);
}

TEST(ServerLog, ASocketFromSystemdIsServedAndLeftInPlace)
{
    std::string dir = harness::makeTempDir();
    std::string socket = dir + "/server.sock";
    std::string log = dir + "/server.log";
    int listener = harness::boundUnixSocket(socket);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    realserver::Process process;
    Launch what{{"--users", "alice"}, -1, log};
    what.listenFd = listener;
    process.pid = launch(what);
    ::close(listener);
    ASSERT_TRUE(waitLog(log, "serving [0-9]+ users on " + socket + " \\(socket from systemd\\)"))
        << harness::readFile(log);
    {
        Station s;
        ASSERT_TRUE(s.connect(socket));
        EXPECT_EQ(s.login(""), fsp::kOk);
        EXPECT_TRUE(pings(s));
    }
    EXPECT_EQ(realserver::Signal(process, SIGTERM), 0);
    struct stat st;
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << "the server removed systemd's socket";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_NE(::access((socket + ".lock").c_str(), F_OK), 0) << "a lock beside systemd's socket";
    harness::removeTree(dir);
}

}  // namespace
