// The DOS console's front: which machine is behind it, console output (to
// the headless display or the terminal), the flush, the line console and
// the C standard output routed through the console. Its other jobs have
// files of their own: the key queue (keyqueue.cpp), the wait for a key and
// the clock (idlewait.cpp), teletype output into text memory
// (teletype.cpp), the message and notice over the bottom row
// (message.cpp) and the display's size (displaysize.cpp).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pc/pcinternal.h"

namespace pcimpl {

Backend g_backend = Backend::kNone;

namespace {

ConsoleState &Con() { return Machine().console; }

// The stream that stands in for standard output: every write goes to the
// console, at once.
ssize_t StdoutCookieWrite(void *, const char *p, std::size_t u)
{
    PCConsoleWrite(std::string_view(p, u));
    return static_cast<ssize_t>(u);
}

}  // namespace

bool LineConsoleWanted() { return Con().bLineConsole; }

// A fresh console: no key, no message, no notice, no size followed, nothing
// watched; the console stays lines if the program asked for lines.
void ResetConsole()
{
    const bool bLineConsole = Con().bLineConsole;
    Con() = ConsoleState{};
    Con().bLineConsole = bLineConsole;
    ResetLoop();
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

void PCConsoleWrite(std::string_view text)
{
    EnsureStarted();
    if (text.empty())
        return;
    if (Con().bLineConsole)
        Con().bAtLineStart = text.back() == '\n';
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

void PCUseLineConsole()
{
    Con().bLineConsole = true;
    EnsureStarted();
}
