// The user picker with 10,000 and 50,000 user objects on a real quillor-server: the
// time from Enter on "Make Call" (the call-type menu's callback taking the
// selection) until the picker's list is on the screen, that is until the
// program first waits for a key with the list drawn and the terminal's
// renderer has turned text memory into the bytes it would send. Esc then
// closes the picker outside the timed part.
//
// PickerOpen/8/N: N names of 8 characters ("u0000000"), the fewest round
// trips. PickerOpen/47/N: N names of 47 characters, the longest a name can
// be, the most round trips. Target: under 50 ms (see max_ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/callmenu.h"
#include "app/usermenu.h"
#include "bench/micro/screen_frame.h"
#include "netware/netware.h"
#include "pc/pc.h"
#include "pc/render.h"
#include "tests/support/real_server.h"
#include "velk/velk.h"

namespace {

using Clock = std::chrono::steady_clock;
using pcimpl::RenderFrame;
using pcimpl::RenderOptions;
using pcimpl::RenderState;

// A quillor-server of its own on a socket in a fresh directory, with the
// names in a users file; gone again with the object.
struct Server {
    std::string dir;
    std::string socketPath;
    realserver::Process process;

    Server(int iNameLength, int iUsers)
    {
        dir = realserver::MakeTempDir("picker-bench");
        if (dir.empty())
            return;
        socketPath = dir + "/server.sock";
        const std::string usersFile = dir + "/users";
        std::FILE *f = std::fopen(usersFile.c_str(), "w");
        if (f == nullptr)
            return;
        for (int i = 0; i < iUsers; ++i) {
            char sz[16];
            std::snprintf(sz, sizeof sz, "u%07d", i);
            std::string name = sz;
            name.resize(static_cast<std::size_t>(iNameLength), 'x');
            std::fprintf(f, "%s\n", name.c_str());
        }
        std::fclose(f);
        realserver::Start(process,
                          {"--socket", socketPath, "--chosen-names", "--users-file", usersFile},
                          socketPath, "", {}, 5000);
    }

    ~Server()
    {
        realserver::Stop(process);
        realserver::RemoveTree(dir);
    }

    // Logs this process in, once the server listens (at most 5 s).
    bool LogIn() const
    {
        if (process.pid <= 0)
            return false;
        ::setenv("QUILLOR_SERVER", socketPath.c_str(), 1);
        ::setenv("QUILLOR_LOGIN", "bench", 1);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            if (NWCALLSINIT(nullptr, nullptr) == 0)
                return true;
            ::usleep(20000);
        }
        return false;
    }
};

// What one opening saw, filled in at the picker's first wait for a key.
struct Probe {
    RenderState terminal;
    RenderOptions options;
    Clock::time_point shown{};
    bool bShown = false;
    std::size_t uBytes = 0;
    bool bListDrawn = false;
};

void PickerIdle(void *pContext)
{
    auto *p = static_cast<Probe *>(pContext);
    if (!p->bShown) {
        std::string out;
        pcimpl::RenderDiff(FrameOfScreen(), p->terminal, p->options, out);
        p->shown = Clock::now();
        p->bShown = true;
        p->uBytes = out.size();
        // On 80 x 25 the picker's title is on row 5 and its names from row 7
        // on: the host's own accounts first, then the file's.
        bool bFirstName = false;
        for (int y = 7; y < 23; ++y)
            bFirstName = bFirstName || PCHeadlessRowText(y).find("u0000000") != std::string::npos;
        p->bListDrawn = PCHeadlessRowText(5).find("Select User") != std::string::npos && bFirstName;
    }
    PCHeadlessQueueKeys("\x1b");
}

void PickerOpen(benchmark::State &state)
{
    const int iNameLength = static_cast<int>(state.range(0));
    Server server(iNameLength, static_cast<int>(state.range(1)));
    PCHeadlessConfig config;
    PCHeadlessStart(config);
    PCHeadlessCopyOutputTo(-1);
    if (!server.LogIn()) {
        state.SkipWithError("no quillor-server to log in to");
        return;
    }
    VELKInitScreen();
    VELKInitApplication(3, "Quillor", nullptr, nullptr);

    Probe probe;
    pcimpl::RenderForget(probe.terminal, iScnWidth, iScnHeight, iScnWidth);
    std::vector<double> ms;
    bool bAllDrawn = true;
    for (auto _ : state) {
        // The terminal shows the desktop the picker opens over.
        std::string out;
        pcimpl::RenderDiff(FrameOfScreen(), probe.terminal, probe.options, out);
        probe.bShown = false;
        PCHeadlessOnIdle(PickerIdle, &probe);
        const Clock::time_point start = Clock::now();
        CallMenuProc(VELKMSG_SELECT, 1, TypeList);
        PCHeadlessOnIdle(nullptr, nullptr);
        if (!probe.bShown) {
            state.SkipWithError("the picker never waited for a key");
            return;
        }
        bAllDrawn = bAllDrawn && probe.bListDrawn;
        const double seconds = std::chrono::duration<double>(probe.shown - start).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000.0);
    }
    if (!bAllDrawn) {
        state.SkipWithError("the list was not on the screen when the picker waited");
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["users"] = iUserItems;
    state.counters["min_ms"] = ms.front();
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["bytes"] = static_cast<double>(probe.uBytes);
    state.counters["under_50ms"] = ms.back() < 50.0 ? 1 : 0;
}
BENCHMARK(PickerOpen)
    ->Args({8, 10000})
    ->Args({47, 10000})
    ->Args({8, 50000})
    ->Args({47, 50000})
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
