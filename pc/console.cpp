// The DOS console: the queue of key bytes, the waiting-byte test, the read
// without echo, teletype output into text memory, the descriptors the idle
// wait listens on, the message over the bottom row and the clock.
#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <vector>

#include "pc/pcinternal.h"
#include "pc/termsignals.h"

namespace pcimpl {

Backend g_backend = Backend::kNone;

namespace {

std::deque<uint8_t> g_keys;
bool g_bClockRead = false;
bool g_bWakeNext = false;

struct Watch {
    int fd;
    PCWatchHandler fnHandler;
    void *pContext;
};
std::vector<Watch> g_watches;
int g_iWaitDepth = 0;

// The idle wait sleeps on one epoll set that holds the terminal and the
// watched descriptors: a wait then costs what became ready, not a visit to
// every descriptor and back. The set follows what the outermost wait is
// asked to watch; a nested wait (a handler that waits again) or a
// descriptor epoll refuses falls back to a poll of its own list.
int g_fdEpoll = -1;
bool g_bEpollRefused = false;
std::vector<int> g_inEpoll;  // the descriptors the set holds
std::vector<int> g_wanted;   // those the wait in hand asks for
// The set holds g_wanted, which the watches have not changed since: a wait
// for the same extras then costs no bookkeeping.
bool g_bSetCurrent = false;
std::vector<pollfd> g_pollFds;

bool InEpoll(int fd) { return std::find(g_inEpoll.begin(), g_inEpoll.end(), fd) != g_inEpoll.end(); }

void LeaveEpoll(int fd)
{
    const auto it = std::find(g_inEpoll.begin(), g_inEpoll.end(), fd);
    if (it == g_inEpoll.end())
        return;
    // Fails harmlessly when the descriptor is already closed (closing
    // took it out of the set).
    epoll_ctl(g_fdEpoll, EPOLL_CTL_DEL, fd, nullptr);
    g_inEpoll.erase(it);
    g_bSetCurrent = false;
}

void CloseEpoll()
{
    if (g_fdEpoll >= 0)
        close(g_fdEpoll);
    g_fdEpoll = -1;
    g_bEpollRefused = false;
    g_inEpoll.clear();
    g_bSetCurrent = false;
}

// Brings the set to the wanted list: only what changed since the last wait
// costs a call. False when epoll cannot serve this wait.
bool SyncEpoll()
{
    if (g_bEpollRefused)
        return false;
    if (g_fdEpoll < 0) {
        g_fdEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (g_fdEpoll < 0) {
            g_bEpollRefused = true;
            return false;
        }
    }
    for (std::size_t i = 0; i < g_inEpoll.size();) {
        const int fd = g_inEpoll[i];
        if (std::find(g_wanted.begin(), g_wanted.end(), fd) == g_wanted.end())
            LeaveEpoll(fd);
        else
            ++i;
    }
    for (int fd : g_wanted) {
        if (InEpoll(fd))
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(g_fdEpoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST) {
            g_bEpollRefused = true;  // a plain file, say: poll from now on
            return false;
        }
        g_inEpoll.push_back(fd);
    }
    return true;
}

// The extras are those the set was last brought to.
bool SameExtras(const ExtraFd *pExtra, std::size_t uExtra)
{
    if (g_wanted.size() != uExtra + g_watches.size())
        return false;
    for (std::size_t i = 0; i < uExtra; ++i)
        if (g_wanted[i] != pExtra[i].fd)
            return false;
    return true;
}

void MarkExtra(int fd, ExtraFd *pExtra, std::size_t uExtra)
{
    for (std::size_t i = 0; i < uExtra; ++i)
        if (pExtra[i].fd == fd)
            pExtra[i].bReadable = true;
}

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

bool g_bMessageUp = false;
// Key bytes already waiting when the message went up: they were typed before
// it and do not count as having seen it; the first key after them takes it
// down.
std::size_t g_uKeysBeforeMessage = 0;
bool g_bMessageBell = false;
std::string g_sMessage;
// The station's own word on the bottom row (its server is away): under any
// message, taking no key, until withdrawn.
std::string g_sNotice;
// A flood of messages must not become a flood of bells: at most one bell in
// this long, however many messages come.
constexpr int64_t kBellGapMs = 2000;
int64_t g_iLastBellMs = 0;
bool g_bRungBell = false;
uint32_t g_uBells = 0;

// The message over the bottom row goes down with the first key typed after
// it; the key itself is passed on and does its job, so that no key is ever
// lost to a message. The row it covered shows again at the next flush, as
// the message was never in text memory.
void DismissMessageOnNewKey()
{
    if (!g_bMessageUp || g_keys.size() <= g_uKeysBeforeMessage)
        return;
    g_bMessageUp = false;
    g_uKeysBeforeMessage = 0;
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

const Watch *FindWatch(int fd)
{
    for (const Watch &w : g_watches)
        if (w.fd == fd)
            return &w;
    return nullptr;
}

// Runs the handler of a watched descriptor found readable. A handler may
// watch or unwatch descriptors, so each is looked up again before it runs.
void RunWatchHandler(int fd)
{
    if (const Watch *w = FindWatch(fd)) {
        const Watch copy = *w;
        copy.fnHandler(copy.fd, copy.pContext);
    }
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
    g_keys.clear();
    g_bClockRead = false;
    g_bWakeNext = false;
    g_watches.clear();
    g_bSetCurrent = false;
    g_bMessageUp = false;
    g_uKeysBeforeMessage = 0;
    g_bMessageBell = false;
    g_sMessage.clear();
    g_sNotice.clear();
    g_iLastBellMs = 0;
    g_bRungBell = false;
    g_uBells = 0;
    CloseEpoll();
}

void QueueKeyBytes(std::string_view bytes)
{
    for (char c : bytes)
        g_keys.push_back(static_cast<uint8_t>(c));
}

bool KeyWaiting()
{
    DismissMessageOnNewKey();
    return g_iResizeBytesLeft > 0 || !g_keys.empty();
}

bool TakeClockReadFlag()
{
    const bool b = g_bClockRead;
    g_bClockRead = false;
    return b;
}

void NoteClockRead() { g_bClockRead = true; }

bool MessageShowing() { return g_bMessageUp; }
const std::string &MessageText() { return g_sMessage; }
const std::string &NoticeText() { return g_sNotice; }

bool TakeMessageBell()
{
    const bool b = g_bMessageBell;
    g_bMessageBell = false;
    return b;
}

uint32_t BellsRung() { return g_uBells; }

bool AnyWatchedDescriptor() { return !g_watches.empty(); }

namespace {

// The wait through epoll: the extras' flags and the watches' handlers from
// what became ready.
void WaitWithEpoll(int iTimeoutMs, ExtraFd *pExtra, std::size_t uExtra)
{
    epoll_event events[16];
    const int iReady = epoll_pwait(g_fdEpoll, events, 16, iTimeoutMs, WaitSignalMask());
    if (iReady <= 0)
        return;  // time up, or a signal (a resize) cut the wait short
    for (int i = 0; i < iReady; ++i)
        MarkExtra(events[i].data.fd, pExtra, uExtra);
    // The set holds only what this wait asked for; a handler that unwatched
    // a descriptor ready in the same wait is not found again.
    for (int i = 0; i < iReady; ++i)
        RunWatchHandler(events[i].data.fd);
}

// The sleep of a poll: up to iTimeoutMs (forever when negative), or until
// a descriptor or a wake-up signal.
int PollFor(pollfd *pFds, std::size_t uFds, int iTimeoutMs)
{
    const timespec timeout{iTimeoutMs / 1000, (iTimeoutMs % 1000) * 1000000L};
    return ppoll(pFds, uFds, iTimeoutMs < 0 ? nullptr : &timeout, WaitSignalMask());
}

void WaitWithPoll(int iTimeoutMs, ExtraFd *pExtra, std::size_t uExtra, std::vector<pollfd> &fds)
{
    fds.clear();
    for (std::size_t i = 0; i < uExtra; ++i)
        fds.push_back(pollfd{pExtra[i].fd, POLLIN, 0});
    for (const Watch &w : g_watches)
        fds.push_back(pollfd{w.fd, POLLIN, 0});
    const int iReady = PollFor(fds.data(), fds.size(), iTimeoutMs);
    if (iReady <= 0)
        return;
    for (std::size_t i = 0; i < uExtra; ++i)
        pExtra[i].bReadable = fds[i].revents != 0;
    for (std::size_t i = uExtra; i < fds.size(); ++i)
        if (fds[i].revents != 0)
            RunWatchHandler(fds[i].fd);
}

}  // namespace

void WaitOnDescriptors(int iTimeoutMs, ExtraFd *pExtra, std::size_t uExtra)
{
    if (g_bWakeNext) {
        g_bWakeNext = false;
        iTimeoutMs = 0;
    }
    for (std::size_t i = 0; i < uExtra; ++i)
        pExtra[i].bReadable = false;
    struct Depth {
        Depth() { ++g_iWaitDepth; }
        ~Depth() { --g_iWaitDepth; }
    } depth;
    if (uExtra == 0 && g_watches.empty()) {
        // Nothing can arrive: sleep the time out (or until a signal).
        if (iTimeoutMs != 0)
            PollFor(nullptr, 0, iTimeoutMs);
        return;
    }
    bool bSetReady = false;
    if (g_iWaitDepth == 1) {
        bSetReady = g_bSetCurrent && SameExtras(pExtra, uExtra);
        if (!bSetReady) {
            g_wanted.clear();
            for (std::size_t i = 0; i < uExtra; ++i)
                g_wanted.push_back(pExtra[i].fd);
            for (const Watch &w : g_watches)
                g_wanted.push_back(w.fd);
            bSetReady = g_bSetCurrent = SyncEpoll();
        }
    }
    if (bSetReady) {
        WaitWithEpoll(iTimeoutMs, pExtra, uExtra);
    } else {
        // A handler that waited again gets a list of its own.
        std::vector<pollfd> nested;
        WaitWithPoll(iTimeoutMs, pExtra, uExtra, g_iWaitDepth == 1 ? g_pollFds : nested);
    }
    // What the handlers completed, the program sees as soon as this wait
    // returns: the next wait need not be cut short for it.
    g_bWakeNext = false;
}

void TeletypeWrite(std::string_view text)
{
    const int iColumns = DisplayColumns();
    const int iRows = DisplayRows();
    uint8_t *pPage = ActivePage();
    tagCursor &cursor = ActiveCursor();
    int x = std::min<int>(cursor.uX, iColumns - 1);
    int y = std::min<int>(cursor.uY, iRows - 1);
    auto newLine = [&] {
        x = 0;
        if (++y == iRows) {
            y = iRows - 1;
            ScrollPageUp(pPage, iColumns, iRows, pPage[2 * (y * iColumns + x) + 1]);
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
    while (PCConsoleInputStatus() == 0) {
    }
    if (g_iResizeBytesLeft > 0)
        return --g_iResizeBytesLeft == 1 ? 0x00 : kPCResizeScan;
    const uint8_t u = g_keys.front();
    g_keys.pop_front();
    if (g_uKeysBeforeMessage > 0)
        --g_uKeysBeforeMessage;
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

void PCWatchDescriptor(int fd, PCWatchHandler fnHandler, void *context)
{
    // The descriptor may be a new one under a number the set still holds
    // (the old one closed without being unwatched): it goes in afresh.
    LeaveEpoll(fd);
    g_bSetCurrent = false;
    for (Watch &w : g_watches) {
        if (w.fd == fd) {
            w = Watch{fd, fnHandler, context};
            return;
        }
    }
    g_watches.push_back(Watch{fd, fnHandler, context});
}

void PCUnwatchDescriptor(int fd)
{
    LeaveEpoll(fd);
    g_bSetCurrent = false;
    std::erase_if(g_watches, [fd](const Watch &w) { return w.fd == fd; });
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

void PCConsoleWakeNext() { g_bWakeNext = true; }

void PCRunWatchers() { WaitOnDescriptors(0, nullptr, 0); }

void PCConsoleShowMessage(std::string_view cp437Text)
{
    EnsureStarted();
    // The same text again while it shows (a caller's repeated request, a
    // flood) changes nothing on the screen and rings nothing.
    if (g_bMessageUp && g_sMessage == cp437Text)
        return;
    if (g_bLineConsole) {
        WriteLineOfText(cp437Text);
        return;
    }
    g_sMessage.assign(cp437Text);
    if (!g_bMessageUp)
        g_uKeysBeforeMessage = g_keys.size();
    g_bMessageUp = true;
    const int64_t iNow = MessageClockMs();
    if (!g_bRungBell || iNow - g_iLastBellMs >= kBellGapMs) {
        g_bRungBell = true;
        g_iLastBellMs = iNow;
        g_bMessageBell = true;
        ++g_uBells;
    }
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}

// A notice may come before the screen is up (the server is away at
// start-up): it waits, unshown, for the terminal.
void PCConsoleShowNotice(std::string_view cp437Text)
{
    if (g_sNotice == cp437Text)
        return;
    g_sNotice.assign(cp437Text);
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
    if (g_sNotice.empty())
        return;
    g_sNotice.clear();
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
