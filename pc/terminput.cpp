// The terminal's input and the idle wait on it. Input is read whenever the
// station waits (the run loop's watch): decoded into the key queue, or,
// while a cursor-position answer is awaited, kept for that answer. A lone
// Esc becomes a key once nothing has followed it for a moment. The idle
// wait flushes, then sleeps in the run loop until input, a watched
// descriptor, a timer or (when the clock was read) the next whole second;
// a resize is acted on once it has settled, a continue after a stop at
// once.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "pc/pcinternal.h"
#include "pc/terminal.h"
#include "pc/termsignals.h"

namespace pcimpl {
namespace {

// Until the wall clock's next whole second begins.
int MsToNextSecond()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int>(1000 - ts.tv_nsec / 1000000) + 1;
}

// Ctrl-C ends the program as the PC console did, by the interrupt; Ctrl-L
// repaints; both stay out of the queue.
void QueueDecoded(const std::string &keys)
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto u = static_cast<uint8_t>(keys[i]);
        if (u == 0x00 || u == 0xE0) {
            QueueKeyBytes(std::string_view(keys).substr(i, 2));
            ++i;
            continue;
        }
        if (u == 0x03 && g_backend == Backend::kTerminal) {
            raise(SIGINT);
            continue;
        }
        if (u == 0x0C && g_backend == Backend::kTerminal) {
            Term().bRepaintAll = true;
            continue;
        }
        QueueKeyBytes(std::string_view(keys).substr(i, 1));
    }
}

void ReadInput()
{
    TerminalState &t = Term();
    uint8_t buf[4096];
    const ssize_t n = read(t.fdIn, buf, sizeof buf);
    if (n > 0) {
        FeedInput(buf, static_cast<std::size_t>(n));
    } else if (LineConsoleWanted() && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
        // The end of a line console's input is a key of its own (Ctrl-D's
        // byte), once: the program ends as its user asks at that point.
        t.bInputClosed = true;
        QueueKeyBytes("\x04");
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The terminal is gone even if no hang-up signal came (the station
        // is not in the terminal's session, or SIGHUP was ignored when it
        // started): end exactly as on one.
        t.bInputClosed = true;
        OnFatalSignal(SIGHUP);
    }
}

// A pending byte that nothing followed within the escape time: a lone Esc
// is a key, a cut-off sequence is dropped.
void TimeOutPendingEscape()
{
    TerminalState &t = Term();
    if (t.decoder.Pending() && NowMs() >= t.iEscapeDeadlineMs) {
        std::string keys;
        t.decoder.Timeout(keys);
        QueueDecoded(keys);
    }
}

void OnEscapeTimer(void *)
{
    Term().iEscapeTimer = 0;
    TimeOutPendingEscape();
}

// The terminal's input, read whenever the station waits: into the key
// queue, or into the answer a query awaits.
void OnTerminalReadable(int fd, void *)
{
    TerminalState &t = Term();
    if (t.bAwaitingReply) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            t.sReplyInput.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            t.bReplyEnded = true;
        return;
    }
    ReadInput();
    if (t.bInputClosed) {
        PCUnwatchDescriptor(fd);
        return;
    }
    if (t.decoder.Pending()) {
        if (t.iEscapeTimer != 0)
            PCStopTimer(t.iEscapeTimer);
        t.iEscapeTimer = PCStartTimer(kEscapeTimeoutMs, 0, OnEscapeTimer, nullptr);
    }
}

// A resize is acted on once no other has come for this long, or at the
// latest this long after the first of a drag.
constexpr int kResizeQuietMs = 60;
constexpr int kResizeLongestMs = 500;

// The terminal's size as the display can take it: at most 256 rows and
// columns, and no more rows than a page of the segment holds.
void OfferTerminalSize()
{
    const TerminalState &t = Term();
    const int iColumns = std::min(t.iTermColumns, 256);
    const int iRows =
        std::min({t.iTermRows, 256, static_cast<int>(kSegmentBytes) / (2 * iColumns)});
    NoteWantedSize(iColumns, iRows);
}

void SettleResize()
{
    Term().bResizeSettling = false;
    ReadTerminalSize();
    Term().bRepaintAll = true;
    OfferTerminalSize();
}

// A resize or a continue: the terminal's size read again and every cell
// sent at the next flush; a resize once it has settled.
void TakeSignalledWakeUps()
{
    TerminalState &t = Term();
    const WakeUps w = TakeWakeUps();
    const int64_t iNow = NowMs();
    if (w.bResized) {
        if (!t.bResizeSettling)
            t.iSettleLimitMs = iNow + kResizeLongestMs;
        t.bResizeSettling = true;
        t.iSettleDeadlineMs = std::min(iNow + kResizeQuietMs, t.iSettleLimitMs);
    }
    if (t.bResizeSettling && iNow >= t.iSettleDeadlineMs)
        SettleResize();
    if (!w.bContinued)
        return;
    ReadTerminalSize();
    t.bRepaintAll = true;
    OfferTerminalSize();
    ResumeAfterStop();
}

// The earlier of a wait's timeout (negative: none) and a deadline.
int UntilDeadline(int iTimeout, int64_t iDeadlineMs)
{
    const int iLeft = static_cast<int>(std::max<int64_t>(0, iDeadlineMs - NowMs()));
    return iTimeout < 0 ? iLeft : std::min(iTimeout, iLeft);
}

// How long the idle wait may sleep: to the clock's next second when the
// clock was read, to a pending Esc's or a settling resize's deadline, not
// at all when something is already waiting to be seen.
int IdleTimeoutMs()
{
    const TerminalState &t = Term();
    int iTimeout = -1;
    if (TakeClockReadFlag())
        iTimeout = MsToNextSecond();
    if (t.decoder.Pending())
        iTimeout = UntilDeadline(iTimeout, t.iEscapeDeadlineMs);
    if (t.bResizeSettling)
        iTimeout = UntilDeadline(iTimeout, t.iSettleDeadlineMs);
    // A wake-up taken in an earlier wait that slept no further (a handler's
    // own, or one with no time to wait) is seen at once, as is what a
    // driver completed outside a wait.
    if (WakeUpsPending() || TakeWakeNext())
        iTimeout = 0;
    return iTimeout;
}

}  // namespace

int64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void FeedInput(const uint8_t *p, std::size_t n)
{
    TerminalState &t = Term();
    std::string keys;
    for (std::size_t i = 0; i < n; ++i)
        t.decoder.Feed(p[i], keys);
    if (t.decoder.Pending())
        t.iEscapeDeadlineMs = NowMs() + kEscapeTimeoutMs;
    // A character that cannot go into code page 437 text rings the bell:
    // the user learns it was not sent.
    if (t.decoder.TakeUnsendable() > 0)
        WriteAll(t.fdOut, "\a");
    QueueDecoded(keys);
}

void WatchInput()
{
    if (Term().fdIn >= 0)
        PCWatchDescriptor(Term().fdIn, OnTerminalReadable, nullptr);
}

void TerminalIdleWait()
{
    TerminalFlush();
    // A repaint that waited for the terminal's answer read what was typed
    // meanwhile: the keys (or a Ctrl-L) are not kept waiting for the next.
    if (std::exchange(Term().bReadInFlush, false))
        return;
    bool bIgnored = false;
    LoopRunOnce(IdleTimeoutMs(), -1, &bIgnored);
    // What the handlers completed, the program sees as soon as this wait
    // returns: the next wait need not be cut short for it.
    TakeWakeNext();
    TakeSignalledWakeUps();
    TimeOutPendingEscape();
}

}  // namespace pcimpl
