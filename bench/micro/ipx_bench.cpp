// The round trip of one chat packet between two stations on loopback: two
// processes logged in to a real quillor-server, each with the chat link open
// to the other through the NetWare client and the IPX driver. The far
// station echoes every line it takes in; the near one sends a line and polls
// until the echo is back, as the conversation screen polls.
//
// Both stations poll without sleeping (Yield on every pass), so the figure
// is the cost of the stand-ins and the loopback path, not of a wake-up.
//
// bench/scripts/lan-latency runs it on hosts of a LAN made of network namespaces:
// QUILLOR_BENCH_ECHO_NETNS names the network namespace the echo station
// enters (under /run/netns), QUILLOR_BENCH_ECHO_IPX the address it binds
// there; QUILLOR_IPX_ADDR is the near station's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/ipxcode.h"
#include "netware/netware.h"
#include "tests/netware/netware_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t FirstConnectionOf(const char *name)
{
    NWCONN_HANDLE handle = 0;
    NWGETPRIMARYCONNECTIONID(&handle);
    uint16_t count = 0, list[20];
    for (int i = 0; i < 500; ++i) {
        if (NWGETOBJECTCONNECTIONNUMBERS(handle, name, 0x0100, &count, list, 20) == 0 &&
            count > 0) {
            NWINET_ADDR address;
            if (NWGETINETADDR(handle, list[0], &address) == 0) {
                return list[0];
            }
        }
        ::usleep(10000);
    }
    return 0;
}

bool LogIn(const char *name)
{
    ::setenv("QUILLOR_LOGIN", name, 1);
    return NWCALLSINIT(nullptr, nullptr) == 0 && (IPXInitialize() & 0xFF) == 0;
}

// The echo station's host, when the benchmark spans two.
bool EnterEchoHost()
{
    const char *pNetns = std::getenv("QUILLOR_BENCH_ECHO_NETNS");
    if (pNetns == nullptr || *pNetns == '\0') {
        return true;
    }
    int fd = ::open((std::string("/run/netns/") + pNetns).c_str(), O_RDONLY | O_CLOEXEC);
    bool bEntered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    const char *pAddress = std::getenv("QUILLOR_BENCH_ECHO_IPX");
    if (pAddress != nullptr) {
        ::setenv("QUILLOR_IPX_ADDR", pAddress, 1);
    }
    return bEntered;
}

[[noreturn]] void EchoStation(int readyFd)
{
    char ok = 'n';
    uint16_t peer = 0;
    if (EnterEchoHost() && LogIn("echo") && (peer = FirstConnectionOf("bench")) != 0 &&
        IPXSetup(peer) == 1) {
        ok = 'y';
    }
    ssize_t ignored = ::write(readyFd, &ok, 1);
    (void)ignored;
    if (ok != 'y') {
        ::_exit(1);
    }
    char line[CHAT_TEXT_SIZE];
    for (;;) {
        Yield();
        if (ReceivedData()) {
            ReceiveData(line);
            if (std::strcmp(line, szEndChatWord) == 0) {
                IPXShutDown();
                ::_exit(0);
            }
            SendData(line);
        }
    }
}

struct Link {
    nwtest::TempDir dir;
    std::unique_ptr<nwtest::Server> server;
    pid_t echo = -1;
    bool ready = false;

    Link()
    {
        server = std::make_unique<nwtest::Server>(
            dir.Path(), std::vector<std::string>{"--chosen-names", "--users", "bench,echo"});
        if (!server->Start()) {
            return;
        }
        ::setenv("QUILLOR_SERVER", server->SocketPath().c_str(), 1);
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return;
        }
        // Forked before either logs in, so the two share no descriptor.
        echo = ::fork();
        if (echo == 0) {
            ::close(pipeFds[0]);
            EchoStation(pipeFds[1]);
        }
        ::close(pipeFds[1]);
        if (!LogIn("bench")) {
            ::close(pipeFds[0]);
            return;
        }
        char ok = 'n';
        ssize_t got = ::read(pipeFds[0], &ok, 1);
        ::close(pipeFds[0]);
        uint16_t peer = FirstConnectionOf("echo");
        ready = got == 1 && ok == 'y' && peer != 0 && IPXSetup(peer) == 1;
    }
    ~Link()
    {
        if (ready) {
            SendData(szEndChatWord);
            while (!SentPacket()) {
                Yield();
            }
            IPXShutDown();
        }
        if (echo > 0) {
            for (int i = 0; i < 100 && ::waitpid(echo, nullptr, WNOHANG) == 0; ++i) {
                ::usleep(10000);
            }
            ::kill(echo, SIGKILL);
            ::waitpid(echo, nullptr, 0);
        }
    }
};

Link &TheLink()
{
    static Link link;
    return link;
}

double Percentile(std::vector<double> samples, double p)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

void BM_ChatPacketRoundTrip(benchmark::State &state)
{
    if (!TheLink().ready) {
        state.SkipWithError("the two stations did not link");
        return;
    }
    const char *pLine = "A line of chat typed at one station, echoed back by the other.";
    char back[CHAT_TEXT_SIZE];
    std::vector<double> micros;
    for (auto _ : state) {
        auto begin = Clock::now();
        SendData(pLine);
        for (;;) {
            Yield();
            if (ReceivedData()) {
                ReceiveData(back);
                break;
            }
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (std::strcmp(back, pLine) != 0) {
            state.SkipWithError("the echo differs from the line sent");
            break;
        }
    }
    state.counters["median_us"] = Percentile(micros, 0.5);
    state.counters["p99_us"] = Percentile(micros, 0.99);
    state.counters["packet_bytes"] = 110 + 24;  // the chat packet and its seal
}
BENCHMARK(BM_ChatPacketRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
