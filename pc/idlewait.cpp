// The console's wait for a key: the waiting-byte test sleeps, when no key
// is waiting, in the backend's idle wait (the terminal's in the run loop,
// or the headless display's scripted one), and the clock the idle wait
// wakes for: once the program has read the clock, the wait ends by the
// next whole second, so that a wait polling the clock for a deadline sees
// it pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pc/pcinternal.h"

namespace pcimpl {

bool TakeClockReadFlag()
{
    ConsoleState &con = Machine().console;
    const bool b = con.bClockRead;
    con.bClockRead = false;
    return b;
}

void NoteClockRead() { Machine().console.bClockRead = true; }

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

int32_t PCClockSeconds()
{
    EnsureStarted();
    NoteClockRead();
    return g_backend == Backend::kHeadless ? HeadlessClock() : TerminalClock();
}
