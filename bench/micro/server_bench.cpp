// quillor-server under load: request latency with 1,000 stations logged in,
// the server's memory, a 10,000-user scan, and broadcasts at 1,000 a second
// delivered without loss. Each benchmark runs a bounded number of times.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/micro/percentile.h"
#include "tests/fileserver/server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using harness::Server;
using harness::Station;

constexpr int kStations = 1000;
constexpr int kUsers = 10000;

void raiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// One server with 1,000 logged-in stations and 10,000 users, shared by the
// benchmarks and stopped when the program ends.
struct Load {
    Server server;
    std::vector<std::unique_ptr<Station>> stations;
    std::vector<uint16_t> numbers;
    long idleRssKiB = 0;
    bool ready = false;

    Load()
    {
        raiseDescriptorLimit();
        server.dir = harness::makeTempDir();
        std::string users = server.dir + "/users";
        {
            std::ofstream out(users);
            for (int i = 0; i < kUsers; ++i)
                out << "user" << i << "\n";
        }
        std::string socket = server.dir + "/server.sock";
        // No broadcast limit: the figures are what the server can carry, and
        // one sender stands in for a thousand.
        if (!harness::startServerAt(server,
                                    {"--socket", socket, "--chosen-names", "--users-file", users,
                                     "--broadcast-limit", "0"},
                                    socket))
            return;
        idleRssKiB = residentKiB(server.pid);
        for (int i = 0; i < kStations; ++i) {
            auto s = std::make_unique<Station>();
            fsp::LoginReply answer;
            if (!s->connect(socket) || s->login("user" + std::to_string(i), &answer) != fsp::kOk)
                return;
            numbers.push_back(answer.connection);
            stations.push_back(std::move(s));
        }
        ready = true;
    }

    ~Load()
    {
        stations.clear();
        harness::stopServer(server);
    }
};

Load &load()
{
    static Load instance;
    return instance;
}

bool checkReady(benchmark::State &state)
{
    if (!load().ready) {
        state.SkipWithError("server or stations did not start");
        return false;
    }
    return true;
}

// One request-response round trip from a random station of the thousand,
// for another's connection information.
void BM_RequestLatency1000Stations(benchmark::State &state)
{
    if (!checkReady(state))
        return;
    Load &l = load();
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    uint32_t seed = 12345;
    for (auto _ : state) {
        seed = seed * 1103515245u + 12345u;
        Station &s = *l.stations[(seed >> 8) % kStations];
        uint16_t target = l.numbers[(seed >> 4) % kStations];
        fsp::Frame response;
        auto begin = Clock::now();
        bool ok = s.request(fsp::kGetConnectionInformation,
                            fsp::encodePayload(fsp::ConnectionRequest{target}), response);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (!ok || response.code != fsp::kOk) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["stations"] = kStations;
    state.counters["server_rss_KiB"] = static_cast<double>(residentKiB(l.server.pid));
    state.counters["server_rss_KiB_before_logins"] = static_cast<double>(l.idleRssKiB);
}
BENCHMARK(BM_RequestLatency1000Stations)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The floor: unix-echo (bench/floors) answers each frame with itself, and 1,000
// stations of its own are connected to it. Each pass of one loop takes a
// request to the server and one to the echo, from random stations of
// each, so that the machine's load falls on both alike.
struct Echo {
    realserver::Process process;
    std::string dir;
    std::vector<std::unique_ptr<Station>> stations;
    bool ready = false;

    Echo()
    {
        dir = harness::makeTempDir();
        const std::string socket = dir + "/echo.sock";
        process.pid =
            realserver::Spawn({{realserver::BinDir() + "/unix-echo", socket}, {}, -1, -1, ""});
        for (int i = 0; i < 500 && !realserver::Answers(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < kStations; ++i) {
            auto s = std::make_unique<Station>();
            if (!s->connect(socket))
                return;
            stations.push_back(std::move(s));
        }
        ready = true;
    }
    ~Echo()
    {
        stations.clear();
        if (process.pid > 0) {
            ::kill(process.pid, SIGTERM);
            realserver::Wait(process);
        }
        harness::removeTree(dir);
    }
};

void BM_RequestLatencyAgainstEcho(benchmark::State &state)
{
    if (!checkReady(state))
        return;
    static Echo echo;
    if (!echo.ready) {
        state.SkipWithError("unix-echo did not start");
        return;
    }
    Load &l = load();
    std::vector<double> server, floor;
    server.reserve(static_cast<size_t>(state.max_iterations));
    floor.reserve(static_cast<size_t>(state.max_iterations));
    uint32_t seed = 54321;
    for (auto _ : state) {
        seed = seed * 1103515245u + 12345u;
        const fsp::Bytes payload =
            fsp::encodePayload(fsp::ConnectionRequest{l.numbers[(seed >> 4) % kStations]});
        fsp::Frame response;
        auto begin = Clock::now();
        bool ok = l.stations[(seed >> 8) % kStations]->request(fsp::kGetConnectionInformation,
                                                               payload, response);
        server.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        ok = ok && response.code == fsp::kOk;
        begin = Clock::now();
        ok = ok && echo.stations[(seed >> 12) % kStations]->request(fsp::kGetConnectionInformation,
                                                                    payload, response);
        floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    const double serverMedian = percentile(server, 0.5), floorMedian = percentile(floor, 0.5);
    state.counters["server_median_us"] = serverMedian;
    state.counters["echo_median_us"] = floorMedian;
    state.counters["server_p99_us"] = percentile(server, 0.99);
    state.counters["echo_p99_us"] = percentile(floor, 0.99);
    state.counters["ratio"] = floorMedian > 0 ? serverMedian / floorMedian : 0;
}
BENCHMARK(BM_RequestLatencyAgainstEcho)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A whole scan of the 10,000 users (and the 1,000 that logged in), page by
// page as the client does it.
void BM_Scan10000Users(benchmark::State &state)
{
    if (!checkReady(state))
        return;
    Station &s = *load().stations[0];
    std::vector<fsp::ObjectEntry> objects;
    int trips = 0;
    for (auto _ : state) {
        if (harness::scanAll(s, objects, 0, &trips) != fsp::kOk) {
            state.SkipWithError("scan failed");
            return;
        }
    }
    state.counters["objects"] = static_cast<double>(objects.size());
    state.counters["round_trips"] = trips;
}
BENCHMARK(BM_Scan10000Users)->Iterations(200)->Unit(benchmark::kMillisecond);

// 1,000 call requests in one second, each to one station as the chat sends
// them, paced a millisecond apart; every one must arrive.
void BM_Broadcasts1000PerSecond(benchmark::State &state)
{
    if (!checkReady(state))
        return;
    Load &l = load();
    Station &sender = *l.stations[0];
    const std::string text = "Chat request from: user0";
    long lost = 0, refused = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * i));
            std::vector<uint16_t> to{l.numbers[1 + i % (kStations - 1)]};
            fsp::Frame response;
            fsp::BroadcastReply answer;
            if (!sender.request(fsp::kSendBroadcast,
                                fsp::encodePayload(fsp::BroadcastRequest{text, to}), response) ||
                !fsp::decodePayload(response.payload, answer) || answer.results.size() != 1 ||
                answer.results[0] != fsp::kDelivered)
                ++refused;
        }
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i) {
            fsp::BroadcastMessage message;
            Station &receiver = *l.stations[1 + i % (kStations - 1)];
            if (!receiver.waitBroadcast(message, 2000) || message.text != text)
                ++lost;
        }
        state.ResumeTiming();
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["per_second"] = seconds > 0 ? 1000.0 / seconds : 0;
}
BENCHMARK(BM_Broadcasts1000PerSecond)->Iterations(3)->Unit(benchmark::kMillisecond);

// Broadcasts as fast as one station can send them, one target each.
void BM_BroadcastThroughput(benchmark::State &state)
{
    if (!checkReady(state))
        return;
    Load &l = load();
    Station &sender = *l.stations[0];
    Station &receiver = *l.stations[1];
    const std::string text(255, 'x');
    long lost = 0;
    for (auto _ : state) {
        fsp::Frame response;
        if (!sender.request(fsp::kSendBroadcast,
                            fsp::encodePayload(fsp::BroadcastRequest{text, {l.numbers[1]}}),
                            response)) {
            state.SkipWithError("broadcast failed");
            return;
        }
        fsp::BroadcastMessage message;
        if (!receiver.waitBroadcast(message, 2000))
            ++lost;
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastThroughput)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
