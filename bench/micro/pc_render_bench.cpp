// Bytes and time of the terminal renderer on an 80 x 25 screen: a whole
// repaint of the chat's desktop, one changed cell, a pane scrolled by a
// row, and the flushes of a conversation in a full pane (a received line,
// a typed character, an own line) on tmux (bce, ECH, synchronized output,
// a tty that sends a newline as CR LF) and on a terminal without bce. The
// bytes sent go into the "bytes" counter; a newline counts as the two
// bytes the tty makes of it, as tmux pipe-pane would see them.
//
// The idle key wait's CPU time and wake-ups are measured on a real terminal
// by bench/micro/pc_idle_wait.sh (30 s each way; not part of the test run).
#include <benchmark/benchmark.h>

#include <algorithm>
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

RenderOptions TmuxOptions()
{
    RenderOptions o;
    o.bSync = true;
    o.bBackColourErase = true;
    o.bEraseChars = true;
    o.bNewlineReturns = true;
    o.bSaveRestoreCursor = true;  // sc and rc of tmux's terminfo
    return o;
}

RenderOptions NoBceOptions()
{
    RenderOptions o = TmuxOptions();
    o.bBackColourErase = false;
    o.bEraseChars = false;
    return o;
}

// The bytes as the terminal gets them, after the tty's CR before each LF.
double TerminalBytes(const std::string &out, const RenderOptions &o)
{
    const auto n = static_cast<double>(out.size());
    return o.bNewlineReturns ? n + static_cast<double>(std::count(out.begin(), out.end(), '\n'))
                             : n;
}

void BM_FullRepaint(benchmark::State &state, const RenderOptions &o)
{
    const RenderFrame f = DesktopFrame();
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
// xterm's terminfo has rep: the shade's runs go out as a glyph and a count.
RenderOptions XtermRepOptions()
{
    RenderOptions o = TmuxOptions();
    o.bRepeatChar = true;
    return o;
}

BENCHMARK_CAPTURE(BM_FullRepaint, defaults, RenderOptions{});
BENCHMARK_CAPTURE(BM_FullRepaint, tmux, TmuxOptions());
BENCHMARK_CAPTURE(BM_FullRepaint, xterm_rep, XtermRepOptions());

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

// ---------------------------------------------------------------------------
// The conversation: the frame from row 3 in yellow on blue, the upper pane
// on rows 4-11 and the lower on 13-21 full of lines, the input line on 23.

constexpr uint8_t kBorder = 0x1E;
constexpr uint8_t kText = 0x1F;
constexpr uint8_t kPaneBlank = 0x10;
constexpr int kLineLength = 26;

void PaneLine(RenderFrame &f, int y, int iSeed)
{
    for (int x = 1; x < 79; ++x)
        f.cells[y * 80 + x] = x <= kLineLength
                                  ? MakeCell(static_cast<uint8_t>('a' + (x + iSeed) % 26), kText)
                                  : MakeCell(' ', kPaneBlank);
}

RenderFrame ConversationFrame()
{
    RenderFrame f;
    f.iColumns = 80;
    f.iRows = 25;
    f.cells.assign(80 * 25, MakeCell(0xB0, 0x13));
    for (int y = 3; y < 25; ++y) {
        const bool bRule = y == 3 || y == 12 || y == 22 || y == 24;
        for (int x = 0; x < 80; ++x)
            f.cells[y * 80 + x] = bRule ? MakeCell(0xCD, kBorder) : MakeCell(0x00, kPaneBlank);
        if (!bRule) {
            f.cells[y * 80] = MakeCell(0xBA, kBorder);
            f.cells[y * 80 + 79] = MakeCell(0xBA, kBorder);
        }
    }
    for (int y : {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21})
        PaneLine(f, y, y);
    for (int x = 1; x < 79; ++x)
        f.cells[23 * 80 + x] = MakeCell(' ', kText);
    f.iCursorX = 1;
    f.iCursorY = 23;
    return f;
}

void AddLine(RenderFrame &f, int iTop, int iBottom, int iSeed)
{
    for (int y = iTop; y < iBottom; ++y)
        std::copy_n(&f.cells[(y + 1) * 80 + 1], 78, &f.cells[y * 80 + 1]);
    PaneLine(f, iBottom, iSeed);
}

void TypeChar(RenderFrame &f, int iSeed)
{
    f.cells[23 * 80 + f.iCursorX] = MakeCell(static_cast<uint8_t>('a' + iSeed % 26), kText);
    ++f.iCursorX;
}

void Enter(RenderFrame &f, int iSeed)
{
    AddLine(f, 13, 21, iSeed);
    for (int x = 1; x < f.iCursorX; ++x)
        f.cells[23 * 80 + x] = MakeCell(' ', kText);
    f.iCursorX = 1;
}

// Flushes the conversation after each step; counts the bytes of the
// measured ones, over the text they show.
template <class Step>
void RunConversation(benchmark::State &state, const RenderOptions &o, Step step, double dTextBytes)
{
    RenderFrame f = ConversationFrame();
    RenderState st;
    RenderForget(st, 80, 25, 80);
    std::string out;
    RenderDiff(f, st, o, out);
    double dBytes = 0;
    int64_t iFlushes = 0;
    int iSeed = 0;
    for (auto _ : state) {
        out.clear();
        step(f, st, out, ++iSeed);
        dBytes += TerminalBytes(out, o);
        ++iFlushes;
    }
    state.counters["bytes"] = dBytes / static_cast<double>(iFlushes);
    state.counters["over_text"] = dBytes / static_cast<double>(iFlushes) - dTextBytes;
}

void BM_ReceivedLine(benchmark::State &state, const RenderOptions &o)
{
    RunConversation(
        state, o,
        [&](RenderFrame &f, RenderState &st, std::string &out, int iSeed) {
            AddLine(f, 4, 11, iSeed);
            RenderDiff(f, st, o, out);
        },
        kLineLength);
}
BENCHMARK_CAPTURE(BM_ReceivedLine, tmux, TmuxOptions());
BENCHMARK_CAPTURE(BM_ReceivedLine, no_bce, NoBceOptions());

void BM_TypedChar(benchmark::State &state, const RenderOptions &o)
{
    RunConversation(
        state, o,
        [&](RenderFrame &f, RenderState &st, std::string &out, int iSeed) {
            if (f.iCursorX >= 40) {
                // A line sent now and then, not counted.
                Enter(f, iSeed);
                std::string sEnter;
                RenderDiff(f, st, o, sEnter);
            }
            TypeChar(f, iSeed);
            RenderDiff(f, st, o, out);
        },
        1);
}
BENCHMARK_CAPTURE(BM_TypedChar, tmux, TmuxOptions());

// A line typed key by key and sent with Enter, in the lower pane; the
// bytes over the text count the echo and the pane line, the text once.
void BM_OwnLine(benchmark::State &state, const RenderOptions &o)
{
    RunConversation(
        state, o,
        [&](RenderFrame &f, RenderState &st, std::string &out, int iSeed) {
            for (int i = 0; i < kLineLength; ++i) {
                TypeChar(f, iSeed + i);
                RenderDiff(f, st, o, out);
            }
            Enter(f, iSeed);
            RenderDiff(f, st, o, out);
        },
        kLineLength);
}
BENCHMARK_CAPTURE(BM_OwnLine, tmux, TmuxOptions());
BENCHMARK_CAPTURE(BM_OwnLine, no_bce, NoBceOptions());

}  // namespace

BENCHMARK_MAIN();
