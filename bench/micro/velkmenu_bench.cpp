// The popup menu on the headless display, with the terminal's own renderer
// turning text memory into bytes after every key, as the terminal back end
// does whenever the keyboard runs dry.
//
// MenuBarMoveBytes: the bytes one Down sends when the bar moves within the
// view, and when the view scrolls by one row, against the bytes of painting
// the two bar rows afresh. The benchmark fails if a move within the view
// sends more than that.
//
// Menu10000*: a menu of 10,000 items opened, scrolled, paged and searched,
// one key at a time with a render after each; the time per key is the
// figure to read against a visible pause (tens of milliseconds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/micro/screen_frame.h"
#include "pc/pc.h"
#include "pc/render.h"
#include "tests/support/key_bytes.h"
#include "velk/velk.h"

namespace {

using pcimpl::RenderCell;
using pcimpl::RenderFrame;
using pcimpl::RenderOptions;
using pcimpl::RenderState;

void StartDesktop()
{
    PCHeadlessConfig config;
    PCHeadlessStart(config);
    PCHeadlessCopyOutputTo(-1);
    VELKInitScreen();
    VELKInitApplication(3, "Quillor", nullptr, nullptr);
}

struct Menu {
    std::vector<std::string> texts;
    std::vector<tagMenuItem> items;
    tagMenu menu{};

    explicit Menu(int n)
    {
        char sz[16];
        for (int i = 0; i < n; ++i) {
            std::snprintf(sz, sizeof sz, "Item %04d", i);
            texts.emplace_back(sz);
        }
        for (const std::string &t : texts)
            items.push_back(tagMenuItem{0, t.c_str()});
        menu.iPosType = VELK_POS_CENTRED;
        menu.iSX = 30;
        menu.iSY = 20;  // 16 item rows
        menu.pTitle = "Users";
        menu.iNumItems = static_cast<VELKINDEX>(n);
        menu.pItems = items.data();
    }
};

// ---------------------------------------------------------------------------
// Bytes of one move.

struct MoveProbe {
    RenderState state;
    RenderOptions options;
    std::vector<VELKKEY> keys;  // one per idle; Esc after the last
    std::size_t uNext = 0;
    std::vector<std::size_t> bytes;  // sent after each key
    std::vector<RenderFrame> frames;
};

void MoveProbeIdle(void *pContext)
{
    auto *p = static_cast<MoveProbe *>(pContext);
    RenderFrame frame = FrameOfScreen();
    std::string out;
    pcimpl::RenderDiff(frame, p->state, p->options, out);
    p->bytes.push_back(out.size());
    p->frames.push_back(std::move(frame));
    const VELKKEY wKey = p->uNext < p->keys.size() ? p->keys[p->uNext] : VELKKEY{VELK_KEY_ESC};
    PCHeadlessQueueKeys(KeyBytes(wKey));
    ++p->uNext;
}

// The bytes of painting cells iSX..iDX of rows iY1 and iY2 afresh, the rest
// of the screen already shown.
std::size_t RepaintRowsBytes(const RenderFrame &before, const RenderFrame &after, int iSX, int iDX,
                             int iY1, int iY2)
{
    RenderState state;
    pcimpl::RenderForget(state, before.iColumns, before.iRows, before.iColumns);
    std::string out;
    RenderOptions options;
    pcimpl::RenderDiff(before, state, options, out);
    for (int y : {iY1, iY2})
        for (int x = iSX; x <= iDX; ++x)
            pcimpl::RenderForgetCell(state, x, y);
    out.clear();
    pcimpl::RenderDiff(after, state, options, out);
    return out.size();
}

int CellsChanged(const RenderFrame &a, const RenderFrame &b, int *pRows)
{
    int iCells = 0;
    std::vector<bool> rows(static_cast<std::size_t>(a.iRows), false);
    for (std::size_t i = 0; i < a.cells.size(); ++i) {
        if (a.cells[i] != b.cells[i]) {
            ++iCells;
            rows[i / static_cast<std::size_t>(a.iColumns)] = true;
        }
    }
    *pRows = 0;
    for (bool b2 : rows)
        *pRows += b2 ? 1 : 0;
    return iCells;
}

void MenuBarMoveBytes(benchmark::State &state)
{
    std::size_t uWithin = 0, uScroll = 0, uRepaint = 0;
    int iCellsWithin = 0, iRowsWithin = 0, iCellsScroll = 0, iRowsScroll = 0;
    for (auto _ : state) {
        StartDesktop();
        Menu m(40);
        m.menu.iCurrent = 14;  // the row above the bottom one
        MoveProbe probe;
        pcimpl::RenderForget(probe.state, iScnWidth, iScnHeight, iScnWidth);
        probe.keys = {VELK_KEY_DOWN, VELK_KEY_DOWN};  // within the view, then a scroll
        PCHeadlessOnIdle(MoveProbeIdle, &probe);
        VELKPopupMenu(&m.menu);
        PCHeadlessOnIdle(nullptr, nullptr);
        // frames: 0 opened, 1 after the move within the view, 2 after the scroll.
        uWithin = probe.bytes[1];
        uScroll = probe.bytes[2];
        iCellsWithin = CellsChanged(probe.frames[0], probe.frames[1], &iRowsWithin);
        iCellsScroll = CellsChanged(probe.frames[1], probe.frames[2], &iRowsScroll);
        // The bar rows: 21 and 22 of the screen, columns 28 to 53.
        uRepaint = RepaintRowsBytes(probe.frames[0], probe.frames[1], 28, 53, 21, 22);
    }
    state.counters["within_bytes"] = static_cast<double>(uWithin);
    state.counters["within_cells"] = iCellsWithin;
    state.counters["within_rows"] = iRowsWithin;
    state.counters["two_rows_repaint_bytes"] = static_cast<double>(uRepaint);
    state.counters["scroll_bytes"] = static_cast<double>(uScroll);
    state.counters["scroll_cells"] = iCellsScroll;
    state.counters["scroll_rows"] = iRowsScroll;
    if (uWithin > uRepaint || iRowsWithin != 2)
        state.SkipWithError("a move within the view sent more than the two rows' cells");
}
BENCHMARK(MenuBarMoveBytes)->Iterations(1);

// ---------------------------------------------------------------------------
// 10,000 items, one key per idle, rendered after each.

struct Driver {
    RenderState state;
    RenderOptions options;
    std::vector<std::string> round;  // the keys of one round, repeated
    std::size_t uKeys = 0;           // keys to send in all
    std::size_t uSent = 0;
    std::size_t uBytes = 0;
};

void DriverIdle(void *pContext)
{
    auto *d = static_cast<Driver *>(pContext);
    std::string out;
    pcimpl::RenderDiff(FrameOfScreen(), d->state, d->options, out);
    d->uBytes += out.size();
    if (d->uSent < d->uKeys)
        PCHeadlessQueueKeys(d->round[d->uSent++ % d->round.size()]);
    else
        PCHeadlessQueueKeys(KeyBytes(VELK_KEY_ESC));
}

// Each iteration opens the menu, sends the keys one idle at a time with a
// render after each, and closes it. Items processed: keys.
void RunBigMenu(benchmark::State &state, VELKNUM iOpenAt, std::vector<std::string> round,
                int iRounds)
{
    StartDesktop();
    Menu m(10000);
    m.menu.iCurrent = iOpenAt;
    Driver d;
    d.round = std::move(round);
    d.uKeys = d.round.size() * static_cast<std::size_t>(iRounds);
    std::size_t uRendered = 0;
    for (auto _ : state) {
        d.uSent = 0;
        d.uBytes = 0;
        pcimpl::RenderForget(d.state, iScnWidth, iScnHeight, iScnWidth);
        PCHeadlessOnIdle(DriverIdle, &d);
        benchmark::DoNotOptimize(VELKPopupMenu(&m.menu));
        PCHeadlessOnIdle(nullptr, nullptr);
        uRendered = d.uBytes;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.uKeys));
    state.counters["keys"] = static_cast<double>(d.uKeys);
    state.counters["bytes_per_key"] =
        d.uKeys > 0 ? static_cast<double>(uRendered) / static_cast<double>(d.uKeys) : 0.0;
    state.counters["first_paint_bytes"] = d.uKeys == 0 ? static_cast<double>(uRendered) : 0.0;
}

std::vector<std::string> Typed(const std::string &text)
{
    std::vector<std::string> v;
    for (char c : text)
        v.emplace_back(1, c);
    return v;
}

void Menu10000Open(benchmark::State &state) { RunBigMenu(state, 5000, {}, 0); }
BENCHMARK(Menu10000Open)->Unit(benchmark::kMicrosecond);

void Menu10000ScrollDown(benchmark::State &state)
{
    RunBigMenu(state, 15, {KeyBytes(VELK_KEY_DOWN)}, 1000);  // every Down scrolls
}
BENCHMARK(Menu10000ScrollDown)->Unit(benchmark::kMillisecond);

void Menu10000PageDown(benchmark::State &state)
{
    RunBigMenu(state, 0, {KeyBytes(VELK_KEY_PGDN)}, 500);
}
BENCHMARK(Menu10000PageDown)->Unit(benchmark::kMillisecond);

void Menu10000JumpEnds(benchmark::State &state)
{
    RunBigMenu(state, 0, {KeyBytes(VELK_KEY_CTRL_PGDN), KeyBytes(VELK_KEY_CTRL_PGUP)}, 500);
}
BENCHMARK(Menu10000JumpEnds)->Unit(benchmark::kMillisecond);

// The worst search: the last item, each character searched from item 0.
void Menu10000SearchLast(benchmark::State &state)
{
    std::vector<std::string> round = Typed("Item 9999");
    round.push_back(KeyBytes(VELK_KEY_F3));
    RunBigMenu(state, 0, round, 100);
}
BENCHMARK(Menu10000SearchLast)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
