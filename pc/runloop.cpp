// The station's one run loop: the descriptors watched, the timers, and the
// waits on them. Every wait of the station sleeps here, in one epoll set
// with the wake-up signals let through (termsignals.h), so that whatever
// the program waits for (a key, an answer of the file server, the
// terminal's reply to a query), keys are read into the queue, datagrams are
// taken in and timers run meanwhile.
//
// A handler may wait again (an answer that logs the station in sends the
// next request). Such a nested wait runs on the same set; the outer wait
// then drops what is left of the batch it was given, which a nested one may
// have taken already, and asks the set afresh.
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "pc/pcinternal.h"
#include "pc/termsignals.h"

namespace pcimpl {
namespace {

RunLoop &Loop() { return Machine().loop; }

const LoopWatch *FindWatch(int fd)
{
    for (const LoopWatch &w : Loop().watches)
        if (w.fd == fd)
            return &w;
    return nullptr;
}

LoopEntry *InSet(int fd)
{
    for (LoopEntry &e : Loop().inSet)
        if (e.fd == fd)
            return &e;
    return nullptr;
}

bool AlwaysReady(int fd)
{
    return std::find(Loop().alwaysReady.begin(), Loop().alwaysReady.end(), fd) !=
           Loop().alwaysReady.end();
}

bool EnsureSet()
{
    if (Loop().fdEpoll < 0)
        Loop().fdEpoll = epoll_create1(EPOLL_CLOEXEC);
    return Loop().fdEpoll >= 0;
}

// The set asks for events on fd (none: out of the set).
void SetEvents(int fd, uint32_t uEvents)
{
    LoopEntry *pIn = InSet(fd);
    if (uEvents == 0) {
        std::erase(Loop().alwaysReady, fd);
        if (pIn == nullptr)
            return;
        // Fails harmlessly when the descriptor is already closed (closing
        // took it out of the set).
        epoll_ctl(Loop().fdEpoll, EPOLL_CTL_DEL, fd, nullptr);
        std::erase_if(Loop().inSet, [fd](const LoopEntry &e) { return e.fd == fd; });
        return;
    }
    if (!EnsureSet())
        return;
    epoll_event ev{};
    ev.events = uEvents;
    ev.data.fd = fd;
    if (pIn != nullptr) {
        if (pIn->uEvents != uEvents && epoll_ctl(Loop().fdEpoll, EPOLL_CTL_MOD, fd, &ev) == 0)
            pIn->uEvents = uEvents;
        return;
    }
    if (epoll_ctl(Loop().fdEpoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
        Loop().inSet.push_back(LoopEntry{fd, uEvents});
    } else if (errno == EPERM) {
        if (!AlwaysReady(fd))
            Loop().alwaysReady.push_back(fd);
    }
}

uint32_t ReadEvents(int fd) { return FindWatch(fd) != nullptr ? EPOLLIN : 0u; }

void RunWatchHandler(int fd)
{
    if (const LoopWatch *w = FindWatch(fd)) {
        const LoopWatch copy = *w;
        copy.fnHandler(copy.fd, copy.pContext);
    }
}

// Runs the timers that are due; one a handler stops or restarts meanwhile
// is looked up again first.
void RunDueTimers()
{
    const int64_t iNow = PCMonotonicMs();
    std::vector<int> due;
    for (const LoopTimer &t : Loop().timers)
        if (t.iDueMs <= iNow)
            due.push_back(t.iId);
    for (int iId : due) {
        auto it = std::find_if(Loop().timers.begin(), Loop().timers.end(),
                               [iId](const LoopTimer &t) { return t.iId == iId; });
        if (it == Loop().timers.end() || it->iDueMs > iNow)
            continue;
        const LoopTimer copy = *it;
        if (copy.iEveryMs > 0)
            it->iDueMs = iNow + copy.iEveryMs;
        else
            Loop().timers.erase(it);
        copy.fnHandler(copy.pContext);
    }
}

// Until the first timer is due, within iTimeoutMs (forever when negative).
int TimeoutWithTimers(int iTimeoutMs)
{
    if (Loop().timers.empty())
        return iTimeoutMs;
    int64_t iFirst = INT64_MAX;
    for (const LoopTimer &t : Loop().timers)
        iFirst = std::min(iFirst, t.iDueMs);
    const int64_t iLeft = std::max<int64_t>(0, iFirst - PCMonotonicMs());
    const int iTimer = static_cast<int>(std::min<int64_t>(iLeft, INT_MAX));
    return iTimeoutMs < 0 ? iTimer : std::min(iTimeoutMs, iTimer);
}

}  // namespace

void LoopRunOnce(int iTimeoutMs, int fdWritable, bool *pWritable)
{
    if (!Loop().alwaysReady.empty())
        iTimeoutMs = 0;
    iTimeoutMs = TimeoutWithTimers(iTimeoutMs);
    const uint64_t uWait = ++Loop().uWaits;
    if (fdWritable >= 0)
        SetEvents(fdWritable, ReadEvents(fdWritable) | EPOLLOUT);
    epoll_event events[16];
    int iReady = 0;
    // With nothing in the set the wait sleeps the time out (or until a
    // signal).
    if (EnsureSet() && (iTimeoutMs != 0 || !Loop().inSet.empty()))
        iReady = epoll_pwait(Loop().fdEpoll, events, 16, iTimeoutMs, WaitSignalMask());
    if (fdWritable >= 0)
        SetEvents(fdWritable, ReadEvents(fdWritable));
    for (int i = 0; i < iReady; ++i) {
        if (events[i].data.fd == fdWritable &&
            (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0)
            *pWritable = true;
    }
    const std::vector<int> ready = Loop().alwaysReady;
    for (int fd : ready)
        RunWatchHandler(fd);
    for (int i = 0; i < iReady && Loop().uWaits == uWait; ++i) {
        if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0)
            RunWatchHandler(events[i].data.fd);
    }
    if (Loop().uWaits == uWait)
        RunDueTimers();
}

// Runs until fnDone holds or (fdWritable >= 0) the descriptor can be
// written; *pWritable tells which.
bool LoopRunUntil(int64_t iDeadlineMs, PCDonePredicate fnDone, void *pContext, int fdWritable,
                  bool *pWritable)
{
    for (;;) {
        if (fnDone != nullptr && fnDone(pContext))
            return true;
        const int64_t iLeft = iDeadlineMs - PCMonotonicMs();
        if (iLeft <= 0)
            return false;
        LoopRunOnce(static_cast<int>(std::min<int64_t>(iLeft, INT_MAX)), fdWritable, pWritable);
        if (*pWritable)
            return true;
    }
}

bool AnyWatchedDescriptor() { return !Loop().watches.empty(); }

bool TakeWakeNext()
{
    const bool b = Loop().bWakeNext;
    Loop().bWakeNext = false;
    return b;
}

RunLoop::~RunLoop() { Close(); }

void RunLoop::Close()
{
    if (fdEpoll >= 0)
        close(fdEpoll);
    fdEpoll = -1;
    watches.clear();
    timers.clear();
    inSet.clear();
    alwaysReady.clear();
    bWakeNext = false;
}

void ResetLoop() { Loop().Close(); }

}  // namespace pcimpl

using namespace pcimpl;

int64_t PCMonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void PCWatchDescriptor(int fd, PCWatchHandler fnHandler, void *context)
{
    // The descriptor may be a new one under a number the set still holds
    // (the old one closed without being unwatched): it goes in afresh.
    SetEvents(fd, 0);
    bool bFound = false;
    for (LoopWatch &w : Loop().watches) {
        if (w.fd == fd) {
            w = LoopWatch{fd, fnHandler, context};
            bFound = true;
        }
    }
    if (!bFound)
        Loop().watches.push_back(LoopWatch{fd, fnHandler, context});
    SetEvents(fd, EPOLLIN);
}

void PCUnwatchDescriptor(int fd)
{
    SetEvents(fd, 0);
    std::erase_if(Loop().watches, [fd](const LoopWatch &w) { return w.fd == fd; });
}

int PCStartTimer(int iFirstMs, int iEveryMs, PCTimerHandler fnHandler, void *context)
{
    const int iId = Loop().iNextTimerId++;
    if (Loop().iNextTimerId <= 0)
        Loop().iNextTimerId = 1;
    Loop().timers.push_back(LoopTimer{iId, PCMonotonicMs() + std::max(0, iFirstMs),
                                      std::max(0, iEveryMs), fnHandler, context});
    return iId;
}

void PCStopTimer(int iTimer)
{
    std::erase_if(Loop().timers, [iTimer](const LoopTimer &t) { return t.iId == iTimer; });
}

bool PCRunUntil(int64_t iDeadlineMs, PCDonePredicate fnDone, void *context)
{
    bool bIgnored = false;
    return LoopRunUntil(iDeadlineMs, fnDone, context, -1, &bIgnored);
}

bool PCRunUntilWritable(int fd, int64_t iDeadlineMs, PCDonePredicate fnGiveUp, void *context)
{
    bool bWritable = false;
    LoopRunUntil(iDeadlineMs, fnGiveUp, context, fd, &bWritable);
    return bWritable;
}

void PCSleepFor(int iMs) { PCRunUntil(PCMonotonicMs() + iMs, nullptr, nullptr); }

void PCConsoleWakeNext() { Loop().bWakeNext = true; }

void PCRunWatchers()
{
    bool bIgnored = false;
    LoopRunOnce(0, -1, &bIgnored);
}
