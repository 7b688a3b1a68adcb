// The user directory's walk through the NetWare client: a whole
// NWSCANOBJECT scan of a server with 10,000 users, one call per user as the
// directory makes them, against a real quillor-server on loopback.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netware/netware.h"
#include "tests/netware/netware_fixture.h"

namespace {

constexpr int kUsers = 10000;

struct Directory {
    nwtest::TempDir dir;
    std::unique_ptr<nwtest::Server> server;
    bool ready = false;

    Directory()
    {
        std::string users = dir.Path() + "/users";
        {
            std::ofstream out(users);
            for (int i = 0; i < kUsers; ++i) {
                out << "user" << i << "\n";
            }
        }
        server = std::make_unique<nwtest::Server>(
            dir.Path(), std::vector<std::string>{"--chosen-names", "--users-file", users});
        if (!server->Start()) {
            return;
        }
        ::setenv("QUILLOR_SERVER", server->SocketPath().c_str(), 1);
        ::setenv("QUILLOR_LOGIN", "user0", 1);
        ready = NWCALLSINIT(nullptr, nullptr) == 0;
    }
};

Directory &TheDirectory()
{
    static Directory directory;
    return directory;
}

void BM_ScanTenThousandUsers(benchmark::State &state)
{
    if (!TheDirectory().ready) {
        state.SkipWithError("the server did not start");
        return;
    }
    NWCONN_HANDLE handle = 0;
    NWGETPRIMARYCONNECTIONID(&handle);
    int found = 0;
    for (auto _ : state) {
        found = 0;
        uint32_t id = 0xFFFFFFFF;
        char name[51];
        while (NWSCANOBJECT(handle, "*", 0x0100, &id, name, nullptr, nullptr, nullptr, nullptr) ==
               0) {
            ++found;
        }
        benchmark::DoNotOptimize(name);
    }
    if (found < kUsers) {
        state.SkipWithError("the scan gave fewer users than the server holds");
    }
    state.counters["users"] = found;
}
BENCHMARK(BM_ScanTenThousandUsers)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
