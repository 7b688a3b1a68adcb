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

#include <pthread.h>
#include <signal.h>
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

namespace {

// The server's view of a stand-in: its four calls through the table.
template <typename Directory>
DirectorySource tableOf(Directory &directory)
{
    DirectorySource table;
    table.context = &directory;
    table.enumerateAccounts = [](void *self, std::vector<DirectoryAccount> &accounts) {
        return static_cast<Directory *>(self)->enumerateAccounts(accounts);
    };
    table.groupMembers = [](void *self, const std::string &group,
                            std::vector<std::string> &members) {
        return static_cast<Directory *>(self)->groupMembers(group, members);
    };
    table.accountByName = [](void *self, const std::string &name, DirectoryAccount &account) {
        return static_cast<Directory *>(self)->accountByName(name, account);
    };
    table.accountByUid = [](void *self, uid_t uid, std::string &name) {
        return static_cast<Directory *>(self)->accountByUid(uid, name);
    };
    return table;
}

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
    size_t count = 0;
    fsp::ScanRequest request;
    for (;;) {
        fsp::Frame response;
        fsp::ScanReply reply;
        if (!station.request(fsp::kScanUsers, fsp::encodePayload(request), response) ||
            response.code != fsp::kOk || !fsp::decodePayload(response.payload, reply))
            return count;
        count += reply.objects.size();
        if (!reply.more || reply.objects.empty())
            return count;
        request.lastObjectId = reply.objects.back().objectId;
    }
}

void BM_ListFromALargeGroup(benchmark::State &state)
{
    const size_t members = static_cast<size_t>(state.range(0));
    std::string dir = harness::makeTempDir();
    double builtMs = 0, perThousand = 0;
    for (auto _ : state) {
        auto group = std::make_unique<BigGroup>(members);
        DirectorySource source = tableOf(*group);
        ServerOptions options;
        options.socketPath = dir + "/server.sock";
        options.usersGroups = {"site"};
        long before = residentKiB();
        auto start = std::chrono::steady_clock::now();
        int status = -1;
        std::thread run([&] { status = runServer(options, source); });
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
        ::pthread_kill(run.native_handle(), SIGTERM);
        run.join();
        benchmark::DoNotOptimize(status);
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
    DirectorySource source = tableOf(hanging);
    ServerOptions options;
    options.socketPath = dir + "/server.sock";
    int status = -1;
    std::thread run([&] { status = runServer(options, source); });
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
    ::pthread_kill(run.native_handle(), SIGTERM);
    run.join();
    benchmark::DoNotOptimize(status);
    harness::removeTree(dir);
}
BENCHMARK(BM_PingWhileTheDirectoryHangs)->Iterations(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
