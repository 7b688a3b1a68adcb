// The headless machine for tests: the same memory and calls as the real one,
// with a scripted keyboard, a clock the test sets and console output kept
// as text.
//
// Console output on the headless machine always goes three ways: into the
// captured text, into text memory at the cursor (as on the PC, where
// standard output is the screen; only in the text modes), and as a copy to a
// descriptor, standard output unless the test says otherwise, so that what a
// test prints stays visible in its log.
#include <unistd.h>

#include <algorithm>

#include "pc/pcinternal.h"

namespace pcimpl {
namespace {

constexpr int32_t kDefaultClock = 946684800;  // 2000-01-01 00:00:00 UTC

std::string g_sOutput;
int32_t g_tClock = kDefaultClock;
PCIdleHook g_fnIdle = nullptr;
void *g_pIdleContext = nullptr;
int g_iCopyFd = STDOUT_FILENO;

void WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void WriteHeadless(std::string_view text)
{
    g_sOutput.append(text);
    if (IsTextMode(VideoData().uMode))
        TeletypeWrite(text);
    if (g_iCopyFd >= 0)
        WriteAll(g_iCopyFd, text);
}

bool IdleHeadless()
{
    if (g_fnIdle == nullptr && !AnyWatchedDescriptor())
        return false;
    // Real sockets may be in play: a short wait lets their data arrive
    // without making the test spin.
    if (AnyWatchedDescriptor())
        WaitOnDescriptors(2, nullptr, 0);
    if (g_fnIdle != nullptr)
        g_fnIdle(g_pIdleContext);
    return true;
}

int32_t ReadHeadlessClock() { return g_tClock; }

}  // namespace
}  // namespace pcimpl

using namespace pcimpl;

void PCHeadlessStart(const PCHeadlessConfig &config)
{
    if (g_backend == Backend::kTerminal)
        TerminalStop();
    g_headless = HeadlessCalls{WriteHeadless, IdleHeadless, ReadHeadlessClock};
    g_backend = Backend::kHeadless;
    RouteStdout();
    ResetAdapter(config.uMode, config.wColumns, config.wRows, config.uPage, config.wCRTAddress,
                 config.uCursorX, config.uCursorY);
    ResetConsole();
    ResetAllocator();
    g_sOutput.clear();
    g_tClock = kDefaultClock;
    g_fnIdle = nullptr;
    g_pIdleContext = nullptr;
    g_iCopyFd = STDOUT_FILENO;
}

void PCHeadlessQueueKeys(std::string_view bytes) { QueueKeyBytes(bytes); }

void PCHeadlessOnIdle(PCIdleHook fnHook, void *context)
{
    g_fnIdle = fnHook;
    g_pIdleContext = context;
}

void PCHeadlessSetClock(int32_t tSeconds) { g_tClock = tSeconds; }

std::string PCHeadlessConsoleOutput() { return g_sOutput; }

void PCHeadlessClearConsoleOutput() { g_sOutput.clear(); }

void PCHeadlessCopyOutputTo(int fd) { g_iCopyFd = fd; }

std::string PCHeadlessLastMessage() { return MessageText(); }

bool PCHeadlessMessageShowing() { return MessageShowing(); }

std::string PCHeadlessNotice() { return NoticeText(); }
uint32_t PCHeadlessBellCount() { return BellsRung(); }

void PCHeadlessResize(uint16_t wColumns, uint16_t wRows)
{
    if (g_backend == Backend::kHeadless)
        NoteWantedSize(wColumns, wRows);
}

void PCHeadlessSetHeapLimit(uint32_t uBytes) { SetHeapLimit(uBytes); }

PCCell PCHeadlessCell(int x, int y)
{
    if (x < 0 || y < 0 || x >= DisplayColumns() || y >= DisplayRows())
        return PCCell{0, 0};
    const uint8_t *p = ActivePage() + 2 * (y * DisplayColumns() + x);
    return PCCell{p[0], p[1]};
}

std::string PCHeadlessRowText(int y)
{
    std::string s;
    for (int x = 0; x < DisplayColumns(); ++x)
        s.push_back(static_cast<char>(PCHeadlessCell(x, y).uChar));
    return s;
}
