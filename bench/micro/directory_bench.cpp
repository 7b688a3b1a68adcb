// The list of users from a large group of a directory that is not
// enumerated: the server run in this process with an account database of
// the benchmark's own behind DirectorySource, whose group of N members
// (uids far above UID_MAX) answers at once, so that what is timed is the
// server's own work: the read on its directory thread (each member looked
// up by name), the merge into the bindery on the loop, and the scan.
//
//   list_built_ms   from the start of the run until a station's scan holds
//                   every member
//   rss_KiB_per_1000_users  the process's resident memory after the list,
//                   less before the run, per thousand users
//
// And a directory that hangs: while a login waits on it, another station's
// PING is answered (its round trip timed), and the login is answered at
// the end of the server's wait under the uid's number.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fileserver/directory.h"
#include "fileserver/server.h"
#include "tests/fileserver/server_harness.h"
#include "tests/fileserver/server_thread.h"

namespace {

class BigGroup {
public:
    explicit BigGroup(size_t members)
    {
        for (size_t i = 0; i < members; ++i) {
            std::string name = "member" + std::to_string(i);
            uid_t uid = static_cast<uid_t>(3000000 + i);
            names_.push_back(name);
            uids_.emplace(std::move(name), uid);
        }
    }
    LookupResult enumerateAccounts(std::vector<DirectoryAccount> &)
    {
        return LookupResult::kFound;  // a directory that does not enumerate
    }
    LookupResult groupMembers(const std::string &, std::vector<std::string> &members)
    {
        members = names_;
        return LookupResult::kFound;
    }
    LookupResult accountByName(const std::string &name, DirectoryAccount &account)
    {
        auto it = uids_.find(name);
        if (it == uids_.end())
            return LookupResult::kNotFound;
        account = DirectoryAccount{it->first, it->second};
        return LookupResult::kFound;
    }
    LookupResult accountByUid(uid_t uid, std::string &name)
    {
        name = "bench" + std::to_string(uid);
        return LookupResult::kFound;
    }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, uid_t> uids_;
};

long residentKiB()
{
    std::FILE *status = std::fopen("/proc/self/status", "re");
    long kib = 0;
    char line[256];
    while (status && std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atol(line + 6);
    if (status)
        std::fclose(status);
    return kib;
}

size_t scanCount(harness::Station &station)
{
    std::vector<fsp::ObjectEntry> objects;
    harness::scanAll(station, objects);
    return objects.size();
}

void BM_ListFromALargeGroup(benchmark::State &state)
{
    const size_t members = static_cast<size_t>(state.range(0));
    std::string dir = harness::makeTempDir();
    double builtMs = 0, perThousand = 0;
    for (auto _ : state) {
        auto group = std::make_unique<BigGroup>(members);
        ServerOptions options;
        options.socketPath = dir + "/server.sock";
        options.usersGroups = {"site"};
        long before = residentKiB();
        auto start = std::chrono::steady_clock::now();
        harness::InProcessRun run(options, harness::directoryTable(*group));
        harness::Station station;
        while (!station.connect(options.socketPath))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        station.login("");
        while (scanCount(station) < members)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        builtMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        perThousand =
            static_cast<double>(residentKiB() - before) * 1000.0 / static_cast<double>(members);
        benchmark::DoNotOptimize(run.stop());
    }
    harness::removeTree(dir);
    state.counters["list_built_ms"] = builtMs;
    state.counters["rss_KiB_per_1000_users"] = perThousand;
}
BENCHMARK(BM_ListFromALargeGroup)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every look-up by uid waits until the benchmark ends.
class HangingDirectory {
public:
    LookupResult enumerateAccounts(std::vector<DirectoryAccount> &) { return LookupResult::kFound; }
    LookupResult groupMembers(const std::string &, std::vector<std::string> &)
    {
        return LookupResult::kNotFound;
    }
    LookupResult accountByName(const std::string &, DirectoryAccount &)
    {
        return LookupResult::kNotFound;
    }
    LookupResult accountByUid(uid_t, std::string &)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        moved_.wait(lock, [&] { return released_; });
        return LookupResult::kFailed;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        moved_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable moved_;
    bool released_ = false;
};

void BM_PingWhileTheDirectoryHangs(benchmark::State &state)
{
    std::string dir = harness::makeTempDir();
    HangingDirectory hanging;
    ServerOptions options;
    options.socketPath = dir + "/server.sock";
    harness::InProcessRun run(options, harness::directoryTable(hanging));
    harness::Station waiting, other;
    while (!waiting.connect(options.socketPath))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fsp::Bytes login;
    fsp::encodeFrame(fsp::kLogin, 0, 1, fsp::encodePayload(fsp::LoginRequest{""}), login, SIZE_MAX);
    waiting.sendRaw(login);
    auto loginSent = std::chrono::steady_clock::now();
    other.connect(options.socketPath);
    double worstMs = 0;
    for (auto _ : state) {
        fsp::Frame response;
        auto start = std::chrono::steady_clock::now();
        if (!other.request(fsp::kPing, {}, response, 1000)) {
            state.SkipWithError("PING not answered within 1 s");
            break;
        }
        worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    }
    fsp::Frame answer;
    bool answered = waiting.readFrame(answer, 5000);
    state.counters["ping_worst_ms"] = worstMs;
    state.counters["login_answered_after_ms"] =
        answered ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             loginSent)
                       .count()
                 : -1;
    hanging.release();
    benchmark::DoNotOptimize(run.stop());
    harness::removeTree(dir);
}
BENCHMARK(BM_PingWhileTheDirectoryHangs)->Iterations(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
