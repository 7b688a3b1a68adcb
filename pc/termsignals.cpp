// The terminal's signals: restoring the terminal from the handler of any
// signal that ends the program (after the hooks of the layers above have
// run), job control (the terminal given back on a stop, taken again on
// SIGCONT), and SIGWINCH; the last two only set a flag for the main wait,
// which is the one place they are let through.
#include "pc/termsignals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "pc/pc.h"

namespace pcimpl {

volatile sig_atomic_t g_bTouched = 0;    // raw mode or output of ours is on the terminal
volatile sig_atomic_t g_bAlternate = 0;  // the alternate screen is showing
termios g_savedForSignals{};
int g_fdOutForSignals = STDOUT_FILENO;
int g_fdInForSignals = -1;
volatile sig_atomic_t g_bStoppedRaw = 0;
volatile sig_atomic_t g_bStoppedAlternate = 0;

void WriteAll(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void WriteAll(int fd, std::string_view s) { WriteAll(fd, s.data(), s.size()); }

// Async-signal-safe: only write(2) and tcsetattr(3).
void RestoreFromSignal()
{
    if (!g_bTouched)
        return;
    if (g_bAlternate)
        WriteAll(g_fdOutForSignals, kRestoreFromAlternate, sizeof kRestoreFromAlternate - 1);
    else
        WriteAll(g_fdOutForSignals, kRestoreFromMain, sizeof kRestoreFromMain - 1);
    if (g_fdInForSignals >= 0)
        tcsetattr(g_fdInForSignals, TCSAFLUSH, &g_savedForSignals);
    g_bTouched = 0;
    g_bAlternate = 0;
}

namespace {

// What must happen however the program ends, registered by the layers above.
constexpr int kMaxEndHooks = 4;
PCEndHook g_endHooks[kMaxEndHooks] = {};
volatile sig_atomic_t g_iEndHooks = 0;
volatile sig_atomic_t g_bEnding = 0;

void RunEndHooks()
{
    for (int i = 0; i < g_iEndHooks; ++i)
        g_endHooks[i]();
}

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and SIGWINCH, SIGCHLD, SIGURG, SIGCONT,
// whose default is to be ignored.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS,
};

// Raises the signal again with its default action, from inside its own
// handler (where it is blocked). Async-signal-safe.
void TakeDefaultAction(int iSignal)
{
    signal(iSignal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, iSignal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(iSignal);
}

}  // namespace

void OnFatalSignal(int iSignal)
{
    // A second ending signal inside the first handler just ends it sooner.
    if (!g_bEnding) {
        g_bEnding = 1;
        RunEndHooks();
        RestoreFromSignal();
    }
    TakeDefaultAction(iSignal);
}

namespace {

// Job control. On a stop the terminal is given back as the shell wants it
// (cooked, the user's own screen); the stop itself is the default action,
// taken from inside the handler. Once continued, the main wait is told (by
// the handler of the SIGCONT that continued it, and here), which puts raw
// mode and the alternate screen back and repaints every cell.

volatile sig_atomic_t g_bResizePending = 0;
volatile sig_atomic_t g_bContinuePending = 0;
bool g_bWakeMaskSet = false;
sigset_t g_waitMask;

void InstallStopHandler();

void OnStop(int)
{
    const int iSaved = errno;
    if (g_bTouched) {
        g_bStoppedRaw = 1;
        g_bStoppedAlternate = g_bAlternate;
        RestoreFromSignal();
    }
    TakeDefaultAction(SIGTSTP);
    // Continued.
    InstallStopHandler();
    g_bContinuePending = 1;
    errno = iSaved;
}

void OnContinue(int) { g_bContinuePending = 1; }

void OnWinch(int) { g_bResizePending = 1; }

void InstallStopHandler()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnStop;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
}

}  // namespace

void InstallSignalHandlers()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnFatalSignal;
    for (int iSignal : kEndingSignals)
        sigaction(iSignal, &sa, nullptr);
    for (int iSignal = SIGRTMIN; iSignal <= SIGRTMAX; ++iSignal)
        sigaction(iSignal, &sa, nullptr);
    struct sigaction wake {};
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = SA_RESTART;
    wake.sa_handler = OnWinch;
    sigaction(SIGWINCH, &wake, nullptr);
    wake.sa_handler = OnContinue;
    sigaction(SIGCONT, &wake, nullptr);
    InstallStopHandler();
    if (g_bWakeMaskSet)
        return;
    sigset_t wakeSignals;
    sigemptyset(&wakeSignals);
    sigaddset(&wakeSignals, SIGWINCH);
    sigaddset(&wakeSignals, SIGCONT);
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &wakeSignals, &before) != 0)
        return;
    g_waitMask = before;
    sigdelset(&g_waitMask, SIGWINCH);
    sigdelset(&g_waitMask, SIGCONT);
    g_bWakeMaskSet = true;
}

const sigset_t *WaitSignalMask() { return g_bWakeMaskSet ? &g_waitMask : nullptr; }

bool WakeUpsPending() { return g_bResizePending || g_bContinuePending; }

WakeUps TakeWakeUps()
{
    WakeUps w;
    if (g_bResizePending) {
        g_bResizePending = 0;
        w.bResized = true;
    }
    if (g_bContinuePending) {
        g_bContinuePending = 0;
        w.bContinued = true;
    }
    return w;
}

}  // namespace pcimpl

void PCOnEnd(PCEndHook fnHook)
{
    using namespace pcimpl;
    if (fnHook == nullptr || g_iEndHooks >= kMaxEndHooks)
        return;
    for (int i = 0; i < g_iEndHooks; ++i)
        if (g_endHooks[i] == fnHook)
            return;
    g_endHooks[g_iEndHooks] = fnHook;
    g_iEndHooks = g_iEndHooks + 1;
}
