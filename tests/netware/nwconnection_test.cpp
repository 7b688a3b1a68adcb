// The NetWare client's connection against a server that answers the login
// and then whatever the test scripts, so the client can be shown replies no
// real server would give; and its connect to a server whose backlog is full.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netware/netware.h"
#include "netware_fixture.h"
#include "pc/pc.h"
#include "wire/uniquefd.h"

namespace {

using nwtest::Handle;
using nwtest::OwnConnection;
using nwtest::TempDir;

class FakeServer {
public:
    // Answers a request of this kind with these bytes, sent in one write.
    using Script = std::function<fsp::Bytes(const fsp::Frame &request)>;

    // The login is answered loginDelay after it came.
    FakeServer(const std::string &path, Script script,
               std::chrono::milliseconds loginDelay = std::chrono::milliseconds(0))
        : m_script(std::move(script)), m_loginDelay(loginDelay) {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 4);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeServer() {
        m_bStopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        int client = m_client.load();
        if (client >= 0) {
            ::shutdown(client, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listener);
    }

    // Static, so that scripts can build their replies without a server object.
    static fsp::Bytes Frame(uint8_t kind, uint32_t id, const fsp::Bytes &payload) {
        fsp::Bytes out;
        fsp::encodeFrame(kind, 0, id, payload, out, SIZE_MAX);
        return out;
    }

private:
    void Serve() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            m_client = fd;
            if (!m_bStopping) {
                ServeOne(fd);
            }
            m_client = -1;
            ::close(fd);
        }
    }
    void ServeOne(int fd) {
        fsp::Decoder decoder;
        fsp::decoderInit(decoder, fsp::kMaxRequestFrame);
        fsp::Frame request;
        for (;;) {
            while (fsp::decoderNext(decoder, request) == fsp::DecodeStatus::kFrame) {
                fsp::Bytes answer;
                uint8_t response = request.kind | fsp::kResponseBit;
                if (request.kind == fsp::kPing) {
                    answer = Frame(response, request.requestId,
                                   fsp::encodePayload(fsp::PingReply{fsp::kFlagChosenNames}));
                } else if (request.kind == fsp::kLogin) {
                    std::this_thread::sleep_for(m_loginDelay);
                    answer = Frame(response, request.requestId,
                                   fsp::encodePayload(fsp::LoginReply{1, 0x00010001, "alice", 1}));
                } else {
                    answer = m_script(request);
                }
                if (!answer.empty() && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
                    return;
                }
            }
            uint8_t chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            fsp::decoderFeed(decoder, std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
        }
    }

    int m_listener = -1;
    std::atomic<int> m_client{-1};
    std::atomic<bool> m_bStopping{false};
    Script m_script;
    std::chrono::milliseconds m_loginDelay;
    std::thread m_thread;
};

class OddServerTest : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override {
        PCHeadlessStart(PCHeadlessConfig{});
        m_socket = m_dir.Path() + "/odd.sock";
        ::setenv("QUILLOR_SERVER", m_socket.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("QUILLOR_SERVER"); }
    TempDir m_dir;
    std::string m_socket;
};

TEST_F(OddServerTest, ABroadcastReadInBehindAResponseIsShownAtOnce) {
    FakeServer server(m_socket, [](const fsp::Frame &request) {
        fsp::Bytes out = FakeServer::Frame(request.kind | fsp::kResponseBit, request.requestId,
                                           fsp::encodePayload(fsp::ConnectionNumberReply{1}));
        fsp::Bytes behind = FakeServer::Frame(
            fsp::kBroadcast, 0, fsp::encodePayload(fsp::BroadcastMessage{2, "behind", "bob"}));
        // Joined into one buffer and so sent in one write, which lets the client read the
        // broadcast in along with the response it is waiting for.
        out.insert(out.end(), behind.begin(), behind.end());
        return out;
    });
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    EXPECT_EQ(OwnConnection(), 1);
    // The watchers are never run, so the message must have been shown by the call itself. The 2
    // and the name come from the broadcast's own fields.
    EXPECT_EQ(PCHeadlessLastMessage(), "From bob[2]: behind");
}

TEST_F(OddServerTest, RepliesOutOfStepOrOutOfBoundsAreFailures) {
    struct Case {
        const char *what;
        std::function<fsp::Bytes(const fsp::Frame &)> reply;
    } cases[] = {
        {"another request's id",
         [](const fsp::Frame &r) {
             return FakeServer::Frame(r.kind | fsp::kResponseBit, r.requestId + 7,
                                      fsp::encodePayload(fsp::ConnectionNumberReply{1}));
         }},
        {"another kind",
         [](const fsp::Frame &r) {
             return FakeServer::Frame(fsp::kPing | fsp::kResponseBit, r.requestId,
                                      fsp::encodePayload(fsp::PingReply{0}));
         }},
        {"a payload too short",
         [](const fsp::Frame &r) {
             return FakeServer::Frame(r.kind | fsp::kResponseBit, r.requestId, {0});
         }},
        {"a frame past the limit",
         [](const fsp::Frame &r) {
             fsp::Bytes out = FakeServer::Frame(r.kind | fsp::kResponseBit, r.requestId, {0, 1});
             fsp::writeU32(out.data(), static_cast<uint32_t>(fsp::kMaxResponseFrame + 1));
             return out;
         }},
        {"no answer at all", [](const fsp::Frame &) { return fsp::Bytes{}; }},
    };
    for (const Case &c : cases) {
        FakeServer server(m_socket, c.reply);
        ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0) << c.what;
        uint16_t conn = 7;
        EXPECT_NE(NWGETCONNECTIONNUMBER(Handle(), &conn), 0) << c.what;
        EXPECT_EQ(conn, 0) << c.what;
        ::unlink(m_socket.c_str());
    }
}

// While a call waits for the server's answer, the station's other
// descriptors are served: a datagram or a key that comes meanwhile is
// taken in then, not only once the answer is in.
struct Arrivals {
    int iDuringCall = 0;
};

void TakeArrival(int fd, void *pContext) {
    char c;
    while (::read(fd, &c, 1) == 1) {
        ++static_cast<Arrivals *>(pContext)->iDuringCall;
    }
}

TEST_F(OddServerTest, WhatArrivesWhileACallWaitsIsTakenInMeanwhile) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    Arrivals arrivals;
    int iSeenByAnswer = -1;
    // The answer goes only once the byte has arrived and had time to be
    // taken in; the byte is written once the request is in.
    FakeServer server(m_socket, [&](const fsp::Frame &r) {
        EXPECT_EQ(::write(fds[1], "k", 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        iSeenByAnswer = arrivals.iDuringCall;
        return FakeServer::Frame(r.kind | fsp::kResponseBit, r.requestId,
                                 fsp::encodePayload(fsp::ConnectionNumberReply{1}));
    });
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    PCWatchDescriptor(fds[0], TakeArrival, &arrivals);
    uint16_t conn = 0;
    EXPECT_EQ(NWGETCONNECTIONNUMBER(Handle(), &conn), 0);
    EXPECT_EQ(conn, 1);
    EXPECT_EQ(iSeenByAnswer, 1) << "the byte waited for the answer";
    PCUnwatchDescriptor(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A server from before calls were kept answers their requests as unknown:
// each call says so (0x89FB) and tells no state, and the link stays.
TEST_F(OddServerTest, AServerThatKeepsNoCallsRefusesThemClearly) {
    FakeServer server(m_socket, [](const fsp::Frame &r) {
        if (r.kind == fsp::kGetConnectionNumber) {
            return FakeServer::Frame(r.kind | fsp::kResponseBit, r.requestId,
                                     fsp::encodePayload(fsp::ConnectionNumberReply{1}));
        }
        fsp::Bytes out;
        fsp::encodeFrame(r.kind | fsp::kResponseBit, fsp::kUnknownRequest, r.requestId, {}, out,
                         SIZE_MAX);
        return out;
    });
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    constexpr NWCCODE kUnknown = 0x89FB;
    EXPECT_EQ(NWSETCALLS(Handle(), NW_CALLS_OFF), kUnknown);
    uint8_t state = 9;
    EXPECT_EQ(NWGETCALLS(Handle(), &state), kUnknown);
    const uint32_t ids[2] = {0x00010001, 0x00010002};
    uint8_t states[2] = {0, 0};
    EXPECT_EQ(NWGETUSERPRESENCE(Handle(), ids, 2, states), kUnknown);
    EXPECT_EQ(states[0], NW_USER_UNKNOWN);
    EXPECT_EQ(states[1], NW_USER_UNKNOWN);
    uint8_t noted = 1;
    EXPECT_EQ(NWGETUSERSTATE(Handle(), "bob", NW_NOTE_MISSED, &state, &noted), kUnknown);
    EXPECT_EQ(state, NW_USER_UNKNOWN);
    EXPECT_EQ(noted, 0);
    NWMISSED_CALL calls[2];
    uint16_t count = 5;
    uint32_t mark = 0;
    EXPECT_EQ(NWGETMISSEDCALLS(Handle(), calls, 2, &count, &mark), kUnknown);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(OwnConnection(), 1) << "the link did not stay";
}

// The user's calls turned off on another station: the frame read in behind
// a response reaches the handler, and the link stays.
uint8_t g_toldState = 0xFF;
TEST_F(OddServerTest, CallsTurnedOffElsewhereAreToldToTheHandler) {
    FakeServer server(m_socket, [](const fsp::Frame &r) {
        fsp::Bytes out = FakeServer::Frame(r.kind | fsp::kResponseBit, r.requestId,
                                           fsp::encodePayload(fsp::ConnectionNumberReply{1}));
        fsp::Bytes behind = FakeServer::Frame(
            fsp::kCallsState, 0, fsp::encodePayload(fsp::CallsPayload{fsp::kCallsOff}));
        out.insert(out.end(), behind.begin(), behind.end());
        return out;
    });
    ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    g_toldState = 0xFF;
    NWSETCALLSHANDLER([](uint8_t s) { g_toldState = s; });
    EXPECT_EQ(OwnConnection(), 1);
    EXPECT_EQ(g_toldState, NW_CALLS_OFF);
    EXPECT_EQ(OwnConnection(), 1);
    NWSETCALLSHANDLER(nullptr);
}

// The reconnect timer ticks while the connection is down. A login that
// takes longer than a tick (a slow server, a link through SSH) is left to
// finish: the tick does not close the link it is made on.
TEST_F(OddServerTest, ALoginLongerThanATickOfTheReconnectTimerIsLetEnd) {
    auto answer = [](const fsp::Frame &r) {
        return FakeServer::Frame(r.kind | fsp::kResponseBit, r.requestId,
                                 fsp::encodePayload(fsp::ConnectionNumberReply{1}));
    };
    {
        FakeServer first(m_socket, answer);
        ASSERT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    }
    ::unlink(m_socket.c_str());
    ASSERT_TRUE(nwtest::Eventually(
        [] {
            PCRunWatchers();
            return !PCHeadlessNotice().empty();
        },
        2000))
        << "the end of the link went unnoticed";
    // Longer than a tick of the timer, well within the call's own limit.
    FakeServer slow(m_socket, answer, std::chrono::milliseconds(1200));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the reconnect spacing
    uint16_t conn = 0;
    EXPECT_EQ(NWGETCONNECTIONNUMBER(Handle(), &conn), 0);
    EXPECT_EQ(conn, 1);
    EXPECT_EQ(PCHeadlessNotice(), "");
}

// ---------------------------------------------------------------------------
// A server whose backlog is full

// Non-blocking connects to path until one finds no room; the ones that got
// in. Empty when room never ran out.
std::vector<fsp::UniqueFd> FillBacklog(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::vector<fsp::UniqueFd> fillers;
    for (int i = 0; i < 4096; ++i) {
        fsp::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (errno == EAGAIN) {
                return fillers;
            }
            break;
        }
        fillers.push_back(std::move(fd));
    }
    return {};
}

class FullBacklogTest : public ::testing::Test {
protected:
    NWStation m_station;
    void SetUp() override {
        PCHeadlessStart(PCHeadlessConfig{});
        ::setenv("QUILLOR_LOGIN", "alice", 1);
    }
    void TearDown() override {
        ::unsetenv("QUILLOR_SERVER");
        ::unsetenv("QUILLOR_LOGIN");
    }
    TempDir m_dir;
};

void CountFired(void *pCount) { ++*static_cast<int *>(pCount); }

// The connect to a listener that never makes room waits in the station's
// loop: a key typed meanwhile is read and a timer fires; and it gives up
// at the call's deadline, saying why.
TEST_F(FullBacklogTest, AConnectThatFindsNoRoomWaitsInTheLoopUntilTheDeadline) {
    const std::string path = m_dir.Path() + "/full.sock";
    fsp::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const std::vector<fsp::UniqueFd> fillers = FillBacklog(path);
    ASSERT_FALSE(fillers.empty());
    ::setenv("QUILLOR_SERVER", path.c_str(), 1);

    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC | O_NONBLOCK), 0);
    Arrivals arrivals;
    PCWatchDescriptor(keys[0], TakeArrival, &arrivals);
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(::write(keys[1], "k", 1), 1);
    });
    int iFired = 0;
    PCStartTimer(300, 0, CountFired, &iFired);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(NWCALLSINIT(nullptr, nullptr), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    typist.join();
    EXPECT_EQ(arrivals.iDuringCall, 1) << "the key waited for the connect";
    EXPECT_EQ(iFired, 1) << "the timer waited for the connect";
    EXPECT_LT(waited, std::chrono::milliseconds(3000)) << "the connect outlasted its deadline";
    EXPECT_EQ(std::string(NWFailureCause()),
              "cannot connect to " + path + ": " + std::strerror(EAGAIN));
    PCUnwatchDescriptor(keys[0]);
    ::close(keys[0]);
    ::close(keys[1]);
}

// A server that makes room before the deadline (it was stopped, and goes
// on) takes the station in: the connect tried again gets in, and the login
// follows.
TEST_F(FullBacklogTest, AConnectWaitingForRoomGoesOnOnceTheServerMakesIt) {
    nwtest::Server server(m_dir.Path(), {"--chosen-names"});
    ASSERT_TRUE(server.Start());
    ::setenv("QUILLOR_SERVER", server.SocketPath().c_str(), 1);
    server.Signal(SIGSTOP);
    const std::vector<fsp::UniqueFd> fillers = FillBacklog(server.SocketPath());
    ASSERT_FALSE(fillers.empty());
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        server.Signal(SIGCONT);
    });
    EXPECT_EQ(NWCALLSINIT(nullptr, nullptr), 0);
    resume.join();
    EXPECT_NE(OwnConnection(), 0);
}

}  // namespace
