// quillor-server while nobody reads its log: one station has logins refused
// under names that all differ (each a line of the log, none a repeat) as
// fast as the server answers, the log's pipe is never read, and another
// station's PING round trip is timed. A server that wrote its log inline
// would stop answering once the pipe is full.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/micro/percentile.h"
#include "tests/fileserver/server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using harness::Station;

void BM_PingWhileTheLogIsNotRead(benchmark::State &state)
{
    std::string dir = harness::makeTempDir();
    std::string socket = dir + "/server.sock";
    int logPipe[2];
    if (::pipe2(logPipe, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    realserver::Spawned what;
    what.argv = {realserver::Binary(), "--socket", socket};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(logPipe[1], 2);
        ::close_range(3, ~0U, 0);
        ::execv(what.argv[0].c_str(), std::vector<char *>{what.argv[0].data(), what.argv[1].data(),
                                                          what.argv[2].data(), nullptr}
                                          .data());
        ::_exit(127);
    }
    ::close(logPipe[1]);
    realserver::Process server;
    server.pid = pid;
    auto up = Clock::now() + std::chrono::seconds(10);
    while (!realserver::Answers(socket) && Clock::now() < up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::thread flood([&] {
        Station s;
        if (!s.connect(socket))
            return;
        for (long i = 0; !stop; ++i) {
            std::string name = "n";
            for (long n = i; n > 0; n /= 26)
                name += static_cast<char>('a' + n % 26);
            if (s.login(name + std::string(40, 'x')) != fsp::kNotAllowed)
                return;
            ++refused;
        }
    });
    Station pinger;
    pinger.connect(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe is full by now
    std::vector<double> micros;
    for (auto _ : state) {
        fsp::Frame response;
        auto begin = Clock::now();
        bool ok = pinger.request(fsp::kPing, {}, response, 5000);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (!ok) {
            state.SkipWithError("a PING went unanswered");
            break;
        }
    }
    stop = true;
    flood.join();
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["max_us"] = percentile(micros, 1.0);
    state.counters["refused_logins"] = static_cast<double>(refused.load());
    ::kill(server.pid, SIGKILL);
    realserver::Wait(server);
    ::close(logPipe[0]);
    harness::removeTree(dir);
}
BENCHMARK(BM_PingWhileTheLogIsNotRead)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
