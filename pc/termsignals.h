// The terminal's signal handling, shared by the terminal back end and its
// handlers. Internal to pc/.
#ifndef PC_TERMSIGNALS_H
#define PC_TERMSIGNALS_H

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <string_view>

namespace pcimpl {

// Fixed restore strings, so that a signal handler can write them as they
// are. Leaving the alternate screen also brings back the user's cursor; the
// renderer keeps a scroll region set between flushes, so it is reset first
// (the main screen never has one of ours).
constexpr char kRestoreFromAlternate[] = "\x1b[?2026l\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l";
constexpr char kRestoreFromMain[] = "\x1b[?2026l\x1b[0m\x1b[?25h";

// What the handlers know of the terminal, kept up to date by the back end.
extern volatile sig_atomic_t g_bTouched;    // raw mode or output of ours is on the terminal
extern volatile sig_atomic_t g_bAlternate;  // the alternate screen is showing
extern termios g_savedForSignals;
extern int g_fdOutForSignals;
extern int g_fdInForSignals;
// Set by a stop: what to take again once continued.
extern volatile sig_atomic_t g_bStoppedRaw;
extern volatile sig_atomic_t g_bStoppedAlternate;

// write(2) until all is written or it fails; async-signal-safe.
void WriteAll(int fd, const char *p, std::size_t n);
void WriteAll(int fd, std::string_view s);

// Puts the terminal back as it was found, once; async-signal-safe.
void RestoreFromSignal();

// Ends the program as the ending signal iSignal does: the end hooks, the
// terminal put back, then the signal's default action. Async-signal-safe.
void OnFatalSignal(int iSignal);

// Installs the handlers. SIGWINCH and SIGCONT only wake the main wait: they
// are blocked everywhere else, so one that comes while the program is busy
// waits in the kernel and is taken as the next wait begins, never lost
// between a look at the flags and the sleep.
void InstallSignalHandlers();

// The mask the waits sleep with (the wake-up signals let through), or null
// before the handlers are installed.
const sigset_t *WaitSignalMask();

// What the wake-up signals have asked for since the last call.
struct WakeUps {
    bool bResized = false;
    bool bContinued = false;
};
WakeUps TakeWakeUps();
bool WakeUpsPending();

}  // namespace pcimpl

#endif
