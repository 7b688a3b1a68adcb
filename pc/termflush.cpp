// The flush: brings the terminal up to date with text memory. The display
// is up while text memory (or the cursor) differs from the start-up
// screen: the first flush that finds it so enters the alternate screen,
// and the first after the program has put the start-up screen back leaves
// it. While a resize settles nothing is drawn; while the window is smaller
// than the program's minimum a notice takes the screen's place. Otherwise
// the frame (text memory's rows written since the last flush, the message
// over the bottom row) goes to the renderer, a whole repaint inside
// synchronized output and with its fill pattern held back (termquery.cpp).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "pc/frame.h"
#include "pc/pcinternal.h"
#include "pc/render.h"
#include "pc/terminal.h"
#include "pc/termsignals.h"

namespace pcimpl {
namespace {

constexpr char kSyncStart[] = "\x1b[?2026h";
constexpr char kClearScreen[] = "\x1b[0m\x1b[2J";

// The notice that takes the screen's place while the window is too small:
// two lines centred, each cut to the window's width.
void MakeNotice(RenderFrame &f)
{
    const TerminalState &t = Term();
    f.iColumns = t.iTermColumns;
    f.iRows = t.iTermRows;
    f.cells.assign(CellCount(f.iColumns, f.iRows), MakeCell(' ', kBlankAttr));
    f.rowsChanged.clear();
    f.bCursorVisible = false;
    f.iCursorX = 0;
    f.iCursorY = 0;
    char szFirst[64];
    char szSecond[64];
    std::snprintf(szFirst, sizeof szFirst, "This window is %d x %d.", t.iTermColumns, t.iTermRows);
    std::snprintf(szSecond, sizeof szSecond, "It needs to be at least %u x %u.",
                  static_cast<unsigned>(MinimumColumns()), static_cast<unsigned>(MinimumRows()));
    const char *lines[2] = {szFirst, szSecond};
    const int iTop = std::max(0, f.iRows / 2 - 1);
    for (int i = 0; i < 2 && iTop + i < f.iRows; ++i) {
        const int iLength = std::min(static_cast<int>(std::strlen(lines[i])), f.iColumns);
        const int iLeft = (f.iColumns - iLength) / 2;
        for (int x = 0; x < iLength; ++x)
            f.cells[CellIndex(f.iColumns, iLeft + x, iTop + i)] =
                MakeCell(static_cast<uint8_t>(lines[i][x]), kBlankAttr);
    }
}

void EnterAlternateScreen(TerminalState &t, std::string &out)
{
    out += kEnterAlternate;
    out += t.sEnableAlternateChars;
    g_bAlternate = 1;
    g_bTouched = 1;
}

// Draws the notice instead of the screen; the screen is sent whole again
// once the window is large enough.
void FlushNotice(TerminalState &t)
{
    std::string &out = t.sOut;
    out.clear();
    if (!g_bAlternate)
        EnterAlternateScreen(t, out);
    if (!t.bNoticeShown || t.bRepaintAll) {
        out += kClearScreen;
        RenderForget(t.render, 0, 0, t.iTermColumns);
        t.bRepaintAll = false;
    }
    t.bNoticeShown = true;
    t.render.iTermColumns = t.iTermColumns;
    MakeNotice(t.notice);
    RenderDiff(t.notice, t.render, t.options, out);
    if (!out.empty())
        WriteAll(t.fdOut, out);
}

// The alternate screen entered, or cleared for a whole repaint, into out.
// A clear goes inside the repaint's synchronized output (which the renderer
// gives every flush that big), so the blank screen never shows. True when
// the screen starts blank.
bool ClearForRepaint(TerminalState &t, std::string &out)
{
    const char *pSyncStart = t.options.bSync ? kSyncStart : "";
    const bool bCleared = !g_bAlternate || t.bRepaintAll;
    if (!g_bAlternate) {
        out += pSyncStart;
        EnterAlternateScreen(t, out);
        t.bRepaintAll = false;
        RenderForget(t.render, 0, 0, t.iTermColumns);
    }
    if (t.bRepaintAll) {
        // The renderer resets the scroll region, homing the cursor.
        out += pSyncStart;
        out += kClearScreen;
        t.bRepaintAll = false;
        RenderForget(t.render, 0, 0, t.iTermColumns);
    }
    return bCleared;
}

// The screen itself: what changed in text memory, or all of it after a
// clear, then the message's bell.
void FlushScreen(TerminalState &t)
{
    if (std::exchange(t.bNoticeShown, false))
        t.bRepaintAll = true;
    std::string &out = t.sOut;
    out.clear();
    const bool bCleared = ClearForRepaint(t, out);
    t.render.iTermColumns = t.iTermColumns;
    RenderFrame &frame = ComposeFrame(t.composer, t.iTermColumns, t.iTermRows);
    bool bSyncOpen = bCleared && t.options.bSync;
    if (bCleared && DeferFill(frame, t.composer.firstPass))
        PaintFillDeferred(t, frame, bSyncOpen, out);
    else
        RenderDiff(frame, t.render, t.options, out);
    EndSync(bSyncOpen, out);
    if (TakeMessageBell())
        out += "\a";
    if (!out.empty())
        WriteAll(t.fdOut, out);
}

}  // namespace

bool DisplayUp()
{
    const int n = DisplayColumns() * DisplayRows();
    const uint8_t *p = ActivePage();
    for (int i = 0; i < n; ++i)
        if (p[2 * i] != kBlankChar || p[2 * i + 1] != kBlankAttr)
            return true;
    const tagCursor &c = ActiveCursor();
    return c.uX != Term().startCursor.uX || c.uY != Term().startCursor.uY;
}

void LeaveAlternateScreen()
{
    WriteAll(Term().fdOut, kRestoreFromAlternate, sizeof kRestoreFromAlternate - 1);
    g_bAlternate = 0;
}

// The renderer brackets only a flush big enough to tear.
void EndSync(bool &bOpen, std::string &out)
{
    constexpr std::string_view kSyncEnd = "\x1b[?2026l";
    if (bOpen && !std::string_view(out).ends_with(kSyncEnd))
        out += kSyncEnd;
    bOpen = false;
}

void TerminalFlush()
{
    if (g_backend != Backend::kTerminal)
        return;
    TerminalState &t = Term();
    // A handler run while this flush awaits the terminal's answer may ask
    // for a flush again: the next one shows what it changed.
    if (t.bInFlush)
        return;
    t.bInFlush = true;
    struct FlushDone {
        TerminalState &t;
        ~FlushDone() { t.bInFlush = false; }
    } done{t};
    if (!DisplayUp()) {
        if (g_bAlternate) {
            LeaveAlternateScreen();
            t.sShownOutput.clear();
        }
        return;
    }
    // Half way through a drag nothing is drawn: the size it ends at is.
    if (t.bResizeSettling)
        return;
    if (BelowMinimum())
        FlushNotice(t);
    else
        FlushScreen(t);
}

}  // namespace pcimpl
