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

HeadlessState &Headless() { return Machine().headless; }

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
    Headless().sOutput.append(text);
    if (IsTextMode(VideoData().uMode))
        TeletypeWrite(text);
    if (Headless().iCopyFd >= 0)
        WriteAll(Headless().iCopyFd, text);
}

bool IdleHeadless()
{
    if (Headless().fnIdle == nullptr && !AnyWatchedDescriptor())
        return false;
    // Real sockets may be in play: a short wait lets their data arrive
    // without making the test spin.
    if (AnyWatchedDescriptor()) {
        bool bIgnored = false;
        LoopRunOnce(TakeWakeNext() ? 0 : 2, -1, &bIgnored);
        TakeWakeNext();
    }
    if (Headless().fnIdle != nullptr)
        Headless().fnIdle(Headless().pIdleContext);
    return true;
}

int32_t ReadHeadlessClock() { return Headless().tClock; }

bool RefusesMessagesHeadless() { return Headless().bRefuseMessages; }

}  // namespace
}  // namespace pcimpl

using namespace pcimpl;

void PCHeadlessStart(const PCHeadlessConfig &config)
{
    if (g_backend == Backend::kTerminal)
        TerminalStop();
    g_headless =
        HeadlessCalls{WriteHeadless, IdleHeadless, ReadHeadlessClock, RefusesMessagesHeadless};
    g_backend = Backend::kHeadless;
    RouteStdout();
    ResetAdapter(config.uMode, config.wColumns, config.wRows, config.uPage, config.wCRTAddress,
                 config.uCursorX, config.uCursorY);
    ResetConsole();
    ResetAllocator();
    Headless() = HeadlessState{};
    Headless().bRefuseMessages = config.bRefuseMessages;
}

void PCHeadlessQueueKeys(std::string_view bytes) { QueueKeyBytes(bytes); }

void PCHeadlessOnIdle(PCIdleHook fnHook, void *context)
{
    Headless().fnIdle = fnHook;
    Headless().pIdleContext = context;
}

void PCHeadlessSetClock(int32_t tSeconds) { Headless().tClock = tSeconds; }

std::string PCHeadlessConsoleOutput() { return Headless().sOutput; }

void PCHeadlessClearConsoleOutput() { Headless().sOutput.clear(); }

void PCHeadlessCopyOutputTo(int fd) { Headless().iCopyFd = fd; }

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
