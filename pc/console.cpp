// The DOS console: the queue of key bytes, the waiting-byte test, the read
// without echo, teletype output into text memory, the message over the
// bottom row and the clock. Its idle wait sleeps in the run loop
// (runloop.cpp).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "pc/pcinternal.h"
#include "pc/termsignals.h"

namespace pcimpl {

Backend g_backend = Backend::kNone;

namespace {

ConsoleState &Con() { return Machine().console; }

// The size the terminal has, and the least the program can be drawn in (0:
// no least).
int g_iWantedColumns = 0;
int g_iWantedRows = 0;
uint16_t g_wMinColumns = 0;
uint16_t g_wMinRows = 0;
// The resize key's two bytes still to be read. They come before any key
// waiting, and, being no key the user typed, take no message down.
int g_iResizeBytesLeft = 0;

// The program follows the terminal's size once it has said how small it
// can go; until then the display keeps the size it started with.
bool g_bFollowsSize = false;

bool WantedFits() { return g_iWantedColumns >= g_wMinColumns && g_iWantedRows >= g_wMinRows; }

bool WantedIsNew()
{
    return g_iWantedColumns > 0 && g_iWantedRows > 0 &&
           (g_iWantedColumns != DisplayColumns() || g_iWantedRows != DisplayRows());
}

bool g_bLineConsole = false;
// The line console's output ends with a newline (or there is none yet): a
// message after a prompt starts a line of its own.
bool g_bAtLineStart = true;

// A flood of messages must not become a flood of bells: at most one bell in
// this long, however many messages come.
constexpr int64_t kBellGapMs = 2000;

// The message over the bottom row goes down with the first key typed after
// it; the key itself is passed on and does its job, so that no key is ever
// lost to a message. The row it covered shows again at the next flush, as
// the message was never in text memory.
void DismissMessageOnNewKey()
{
    if (!Con().bMessageUp || Con().keys.size() <= Con().uKeysBeforeMessage)
        return;
    Con().bMessageUp = false;
    Con().uKeysBeforeMessage = 0;
}

// Milliseconds of the clock the backend runs on: the set clock headless.
int64_t MessageClockMs()
{
    if (g_backend == Backend::kHeadless)
        return static_cast<int64_t>(HeadlessClock()) * 1000;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Scrolls the active page up by one row; the new bottom row is blank in the
// attribute of the cell the cursor stands on, as the BIOS teletype does.
void ScrollPageUp(uint8_t *pPage, int iColumns, int iRows, uint8_t uAttr)
{
    const std::size_t uRow = 2u * static_cast<std::size_t>(iColumns);
    for (std::size_t y = 1; y < static_cast<std::size_t>(iRows); ++y)
        std::copy_n(pPage + y * uRow, uRow, pPage + (y - 1) * uRow);
    uint8_t *pLast = pPage + static_cast<std::size_t>(iRows - 1) * uRow;
    for (int x = 0; x < iColumns; ++x) {
        pLast[2 * x] = kBlankChar;
        pLast[2 * x + 1] = uAttr;
    }
}

// The stream that stands in for standard output: every write goes to the
// console, at once.
ssize_t StdoutCookieWrite(void *, const char *p, std::size_t u)
{
    PCConsoleWrite(std::string_view(p, u));
    return static_cast<ssize_t>(u);
}

}  // namespace

bool LineConsoleWanted() { return g_bLineConsole; }

// A message or notice on the line console: a line of its own, each byte
// its glyph (no control byte acts on the terminal).
void WriteLineOfText(std::string_view cp437Text)
{
    std::string s;
    for (char c : cp437Text) {
        const auto u = static_cast<uint8_t>(c);
        if (u < 0x20 || u == 0x7F) {
            s.push_back('^');
            s.push_back(static_cast<char>(u ^ 0x40));
        } else {
            s.push_back(c);
        }
    }
    s.push_back('\n');
    if (!g_bAtLineStart)
        s.insert(s.begin(), '\n');
    g_bAtLineStart = true;
    TerminalWrite(s);
}

void NoteWantedSize(int iColumns, int iRows)
{
    g_iWantedColumns = iColumns;
    g_iWantedRows = iRows;
    if (!g_bFollowsSize || g_iResizeBytesLeft > 0 || !WantedFits() || !WantedIsNew())
        return;
    g_iResizeBytesLeft = 2;
}

bool BelowMinimum() { return g_bFollowsSize && g_iWantedColumns > 0 && !WantedFits(); }
uint16_t MinimumColumns() { return g_wMinColumns; }
uint16_t MinimumRows() { return g_wMinRows; }

void ResetConsole()
{
    g_iWantedColumns = 0;
    g_iWantedRows = 0;
    g_wMinColumns = 0;
    g_wMinRows = 0;
    g_bFollowsSize = false;
    g_iResizeBytesLeft = 0;
    g_bAtLineStart = true;
    Con() = ConsoleState{};
    ResetLoop();
}

void QueueKeyBytes(std::string_view bytes)
{
    for (char c : bytes)
        Con().keys.push_back(static_cast<uint8_t>(c));
}

bool KeyWaiting()
{
    DismissMessageOnNewKey();
    return g_iResizeBytesLeft > 0 || !Con().keys.empty();
}

bool TakeClockReadFlag()
{
    const bool b = Con().bClockRead;
    Con().bClockRead = false;
    return b;
}

void NoteClockRead() { Con().bClockRead = true; }

bool MessageShowing() { return Con().bMessageUp; }
const std::string &MessageText() { return Con().sMessage; }
const std::string &NoticeText() { return Con().sNotice; }

bool TakeMessageBell()
{
    const bool b = Con().bMessageBell;
    Con().bMessageBell = false;
    return b;
}

uint32_t BellsRung() { return Con().uBells; }

void TeletypeWrite(std::string_view text)
{
    const int iColumns = DisplayColumns();
    const int iRows = DisplayRows();
    uint8_t *pPage = ActivePage();
    tagCursor &cursor = ActiveCursor();
    int x = std::min<int>(cursor.uX, iColumns - 1);
    int y = std::min<int>(cursor.uY, iRows - 1);
    const int yFirst = y;
    auto newLine = [&] {
        x = 0;
        if (++y == iRows) {
            y = iRows - 1;
            ScrollPageUp(pPage, iColumns, iRows, pPage[2 * (y * iColumns + x) + 1]);
            MarkAllTextRows();
        }
    };
    for (char c : text) {
        const auto u = static_cast<uint8_t>(c);
        switch (u) {
        case '\a': break;
        case '\b':
            if (x > 0)
                --x;
            break;
        case '\t':
            // Spaces to the next tab stop, eight columns apart.
            do {
                pPage[2 * (y * iColumns + x)] = ' ';
                if (++x == iColumns)
                    newLine();
            } while (x % 8 != 0);
            break;
        case '\r': x = 0; break;
        // The C run time sent CR LF for a newline on the PC; LF alone
        // therefore starts the next row.
        case '\n': newLine(); break;
        default:
            // The character goes in, the cell keeps its attribute.
            pPage[2 * (y * iColumns + x)] = u;
            if (++x == iColumns)
                newLine();
            break;
        }
    }
    cursor.uX = static_cast<uint8_t>(x);
    cursor.uY = static_cast<uint8_t>(y);
    MarkTextRows(yFirst, y);
}

void RouteStdout()
{
    static bool bRouted = false;
    if (bRouted)
        return;
    bRouted = true;
    std::fflush(stdout);
    cookie_io_functions_t io{};
    io.write = StdoutCookieWrite;
    if (FILE *f = fopencookie(nullptr, "w", io)) {
        setvbuf(f, nullptr, _IONBF, 0);
        stdout = f;
    }
}

}  // namespace pcimpl

using namespace pcimpl;

uint8_t PCConsoleInputStatus()
{
    EnsureStarted();
    if (KeyWaiting())
        return 0xFF;
    switch (g_backend) {
    case Backend::kHeadless:
        if (!HeadlessIdle()) {
            std::fputs("scripted keyboard ran dry\n", stderr);
            std::abort();
        }
        break;
    case Backend::kTerminal:
    case Backend::kPlain: TerminalIdleWait(); break;
    case Backend::kNone: break;
    }
    return KeyWaiting() ? 0xFF : 0;
}

uint8_t PCConsoleReadByte()
{
    while (PCConsoleInputStatus() == 0) {}
    if (g_iResizeBytesLeft > 0)
        return --g_iResizeBytesLeft == 1 ? 0x00 : kPCResizeScan;
    const uint8_t u = Con().keys.front();
    Con().keys.pop_front();
    if (Con().uKeysBeforeMessage > 0)
        --Con().uKeysBeforeMessage;
    return u;
}

void PCConsoleWrite(std::string_view text)
{
    EnsureStarted();
    if (text.empty())
        return;
    if (g_bLineConsole)
        g_bAtLineStart = text.back() == '\n';
    if (g_backend == Backend::kHeadless)
        HeadlessWrite(text);
    else
        TerminalWrite(text);
}

void PCConsoleFlush()
{
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}

std::string PCDisplayFault()
{
    EnsureStarted();
    return g_backend == Backend::kPlain ? TerminalDisplayFault() : std::string();
}

int16_t PCConsoleRefusesMessages()
{
    EnsureStarted();
    if (g_backend == Backend::kHeadless)
        return HeadlessRefusesMessages() ? 1 : 0;
    return g_backend == Backend::kTerminal && TerminalRefusesMessages() ? 1 : 0;
}

void PCConsoleShowMessage(std::string_view cp437Text)
{
    EnsureStarted();
    // The same text again while it shows (a caller's repeated request, a
    // flood) changes nothing on the screen and rings nothing.
    if (Con().bMessageUp && Con().sMessage == cp437Text)
        return;
    if (g_bLineConsole) {
        WriteLineOfText(cp437Text);
        return;
    }
    Con().sMessage.assign(cp437Text);
    if (!Con().bMessageUp)
        Con().uKeysBeforeMessage = Con().keys.size();
    Con().bMessageUp = true;
    const int64_t iNow = MessageClockMs();
    if (!Con().bRungBell || iNow - Con().iLastBellMs >= kBellGapMs) {
        Con().bRungBell = true;
        Con().iLastBellMs = iNow;
        Con().bMessageBell = true;
        ++Con().uBells;
    }
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}

// A notice may come before the screen is up (the server is away at
// start-up): it waits, unshown, for the terminal.
void PCConsoleShowNotice(std::string_view cp437Text)
{
    if (Con().sNotice == cp437Text)
        return;
    Con().sNotice.assign(cp437Text);
    if (g_bLineConsole) {
        EnsureStarted();
        WriteLineOfText(cp437Text);
        return;
    }
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}

void PCConsoleWithdrawNotice()
{
    if (Con().sNotice.empty())
        return;
    Con().sNotice.clear();
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}

void PCUseLineConsole()
{
    g_bLineConsole = true;
    EnsureStarted();
}

void PCSetDisplayMinimum(uint16_t wColumns, uint16_t wRows)
{
    EnsureStarted();
    g_wMinColumns = wColumns;
    g_wMinRows = wRows;
    g_bFollowsSize = true;
    if (g_iWantedColumns > 0)
        NoteWantedSize(g_iWantedColumns, g_iWantedRows);
}

bool PCResizeDisplay()
{
    EnsureStarted();
    if (!g_bFollowsSize || !IsTextMode(VideoData().uMode) || !WantedFits() || !WantedIsNew())
        return false;
    ResizeAdapter(static_cast<uint16_t>(g_iWantedColumns), static_cast<uint16_t>(g_iWantedRows));
    return true;
}

int32_t PCClockSeconds()
{
    EnsureStarted();
    NoteClockRead();
    return g_backend == Backend::kHeadless ? HeadlessClock() : TerminalClock();
}
