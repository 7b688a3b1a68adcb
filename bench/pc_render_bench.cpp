// Bytes and time of the terminal renderer on an 80 x 25 screen: a whole
// repaint of the chat's desktop, one changed cell, and a pane scrolled by a
// row. The bytes sent go into the "bytes" counter.
//
// The idle key wait's CPU time and wake-ups are measured on a real terminal
// by bench/pc_idle_wait.sh (30 s each way; not part of the test run).
#include <benchmark/benchmark.h>

#include <string>

#include "pc/render.h"

namespace {

using namespace pcimpl;

// What the chat shows: a title bar, the shaded desktop, a window with text.
RenderFrame DesktopFrame()
{
    RenderFrame f;
    f.iColumns = 80;
    f.iRows = 25;
    f.cells.assign(80 * 25, MakeCell(0xB0, 0x13));
    for (int x = 0; x < 80; ++x)
        for (int y = 0; y < 3; ++y)
            f.cells[y * 80 + x] = MakeCell(y == 1 ? ' ' : 0xC4, 0x31);
    for (int y = 5; y < 20; ++y)
        for (int x = 10; x < 70; ++x)
            f.cells[y * 80 + x] = MakeCell(static_cast<uint8_t>('a' + (x * 7 + y) % 26), 0x1F);
    f.iCursorX = 12;
    f.iCursorY = 18;
    return f;
}

void BM_FullRepaint(benchmark::State &state)
{
    const RenderFrame f = DesktopFrame();
    const RenderOptions o;
    std::string out;
    for (auto _ : state) {
        RenderState st;
        RenderForget(st, 80, 25, 80);
        out.clear();
        RenderDiff(f, st, o, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullRepaint);

void BM_OneCellChange(benchmark::State &state)
{
    RenderFrame f = DesktopFrame();
    const RenderOptions o;
    RenderState st;
    RenderForget(st, 80, 25, 80);
    std::string out;
    RenderDiff(f, st, o, out);
    uint8_t u = 'A';
    for (auto _ : state) {
        f.cells[12 * 80 + 40] = MakeCell(u, 0x1F);
        u = u == 'A' ? 'B' : 'A';
        out.clear();
        RenderDiff(f, st, o, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OneCellChange);

void BM_PaneScrolledByARow(benchmark::State &state)
{
    const RenderOptions o;
    std::string out;
    for (auto _ : state) {
        state.PauseTiming();
        RenderFrame f = DesktopFrame();
        RenderState st;
        RenderForget(st, 80, 25, 80);
        RenderDiff(f, st, o, out);
        for (int y = 5; y < 19; ++y)
            for (int x = 10; x < 70; ++x)
                f.cells[y * 80 + x] = f.cells[(y + 1) * 80 + x];
        for (int x = 10; x < 70; ++x)
            f.cells[19 * 80 + x] = MakeCell(' ', 0x1F);
        out.clear();
        state.ResumeTiming();
        RenderDiff(f, st, o, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PaneScrolledByARow);

}  // namespace

BENCHMARK_MAIN();
