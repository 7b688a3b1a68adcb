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

struct Watch {
    int fd;
    PCWatchHandler fnHandler;
    void *pContext;
};

struct Timer {
    int iId;
    int64_t iDueMs;
    int iEveryMs;  // 0: once
    PCTimerHandler fnHandler;
    void *pContext;
};

struct RunLoop {
    int fdEpoll = -1;
    std::vector<Watch> watches;
    std::vector<Timer> timers;
    int iNextTimerId = 1;
    // What the set holds, and with which events.
    std::vector<epoll_event> inSet;
    // Watched descriptors epoll refuses (a plain file): always ready.
    std::vector<int> alwaysReady;
    // Bumped by every wait: an outer wait sees that a handler waited again.
    uint64_t uWaits = 0;
    bool bWakeNext = false;
};

RunLoop g_loop;

const Watch *FindWatch(int fd)
{
    for (const Watch &w : g_loop.watches)
        if (w.fd == fd)
            return &w;
    return nullptr;
}

epoll_event *InSet(int fd)
{
    for (epoll_event &e : g_loop.inSet)
        if (e.data.fd == fd)
            return &e;
    return nullptr;
}

bool AlwaysReady(int fd)
{
    return std::find(g_loop.alwaysReady.begin(), g_loop.alwaysReady.end(), fd) !=
           g_loop.alwaysReady.end();
}

bool EnsureSet()
{
    if (g_loop.fdEpoll < 0)
        g_loop.fdEpoll = epoll_create1(EPOLL_CLOEXEC);
    return g_loop.fdEpoll >= 0;
}

// The set asks for events on fd (none: out of the set).
void SetEvents(int fd, uint32_t uEvents)
{
    epoll_event *pIn = InSet(fd);
    if (uEvents == 0) {
        std::erase(g_loop.alwaysReady, fd);
        if (pIn == nullptr)
            return;
        // Fails harmlessly when the descriptor is already closed (closing
        // took it out of the set).
        epoll_ctl(g_loop.fdEpoll, EPOLL_CTL_DEL, fd, nullptr);
        std::erase_if(g_loop.inSet, [fd](const epoll_event &e) { return e.data.fd == fd; });
        return;
    }
    if (!EnsureSet())
        return;
    epoll_event ev{};
    ev.events = uEvents;
    ev.data.fd = fd;
    if (pIn != nullptr) {
        if (pIn->events != uEvents && epoll_ctl(g_loop.fdEpoll, EPOLL_CTL_MOD, fd, &ev) == 0)
            pIn->events = uEvents;
        return;
    }
    if (epoll_ctl(g_loop.fdEpoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
        g_loop.inSet.push_back(ev);
    } else if (errno == EPERM) {
        if (!AlwaysReady(fd))
            g_loop.alwaysReady.push_back(fd);
    }
}

uint32_t ReadEvents(int fd) { return FindWatch(fd) != nullptr ? EPOLLIN : 0u; }

void RunWatchHandler(int fd)
{
    if (const Watch *w = FindWatch(fd)) {
        const Watch copy = *w;
        copy.fnHandler(copy.fd, copy.pContext);
    }
}

// Runs the timers that are due; one a handler stops or restarts meanwhile
// is looked up again first.
void RunDueTimers()
{
    const int64_t iNow = PCMonotonicMs();
    std::vector<int> due;
    for (const Timer &t : g_loop.timers)
        if (t.iDueMs <= iNow)
            due.push_back(t.iId);
    for (int iId : due) {
        auto it = std::find_if(g_loop.timers.begin(), g_loop.timers.end(),
                               [iId](const Timer &t) { return t.iId == iId; });
        if (it == g_loop.timers.end() || it->iDueMs > iNow)
            continue;
        const Timer copy = *it;
        if (copy.iEveryMs > 0)
            it->iDueMs = iNow + copy.iEveryMs;
        else
            g_loop.timers.erase(it);
        copy.fnHandler(copy.pContext);
    }
}

// Until the first timer is due, within iTimeoutMs (forever when negative).
int TimeoutWithTimers(int iTimeoutMs)
{
    if (g_loop.timers.empty())
        return iTimeoutMs;
    int64_t iFirst = INT64_MAX;
    for (const Timer &t : g_loop.timers)
        iFirst = std::min(iFirst, t.iDueMs);
    const int64_t iLeft = std::max<int64_t>(0, iFirst - PCMonotonicMs());
    const int iTimer = static_cast<int>(std::min<int64_t>(iLeft, INT_MAX));
    return iTimeoutMs < 0 ? iTimer : std::min(iTimeoutMs, iTimer);
}

}  // namespace

void LoopRunOnce(int iTimeoutMs, int fdWritable, bool *pWritable)
{
    if (!g_loop.alwaysReady.empty())
        iTimeoutMs = 0;
    iTimeoutMs = TimeoutWithTimers(iTimeoutMs);
    const uint64_t uWait = ++g_loop.uWaits;
    if (fdWritable >= 0)
        SetEvents(fdWritable, ReadEvents(fdWritable) | EPOLLOUT);
    epoll_event events[16];
    int iReady = 0;
    // With nothing in the set the wait sleeps the time out (or until a
    // signal).
    if (EnsureSet() && (iTimeoutMs != 0 || !g_loop.inSet.empty()))
        iReady = epoll_pwait(g_loop.fdEpoll, events, 16, iTimeoutMs, WaitSignalMask());
    if (fdWritable >= 0)
        SetEvents(fdWritable, ReadEvents(fdWritable));
    for (int i = 0; i < iReady; ++i) {
        if (events[i].data.fd == fdWritable && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0)
            *pWritable = true;
    }
    const std::vector<int> ready = g_loop.alwaysReady;
    for (int fd : ready)
        RunWatchHandler(fd);
    for (int i = 0; i < iReady && g_loop.uWaits == uWait; ++i) {
        if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0)
            RunWatchHandler(events[i].data.fd);
    }
    if (g_loop.uWaits == uWait)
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

bool AnyWatchedDescriptor() { return !g_loop.watches.empty(); }

bool TakeWakeNext()
{
    const bool b = g_loop.bWakeNext;
    g_loop.bWakeNext = false;
    return b;
}

void ResetLoop()
{
    for (const epoll_event &e : g_loop.inSet)
        epoll_ctl(g_loop.fdEpoll, EPOLL_CTL_DEL, e.data.fd, nullptr);
    if (g_loop.fdEpoll >= 0)
        close(g_loop.fdEpoll);
    g_loop = RunLoop{};
}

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
    for (Watch &w : g_loop.watches) {
        if (w.fd == fd) {
            w = Watch{fd, fnHandler, context};
            bFound = true;
        }
    }
    if (!bFound)
        g_loop.watches.push_back(Watch{fd, fnHandler, context});
    SetEvents(fd, EPOLLIN);
}

void PCUnwatchDescriptor(int fd)
{
    SetEvents(fd, 0);
    std::erase_if(g_loop.watches, [fd](const Watch &w) { return w.fd == fd; });
}

int PCStartTimer(int iFirstMs, int iEveryMs, PCTimerHandler fnHandler, void *context)
{
    const int iId = g_loop.iNextTimerId++;
    if (g_loop.iNextTimerId <= 0)
        g_loop.iNextTimerId = 1;
    g_loop.timers.push_back(
        Timer{iId, PCMonotonicMs() + std::max(0, iFirstMs), std::max(0, iEveryMs), fnHandler, context});
    return iId;
}

void PCStopTimer(int iTimer)
{
    std::erase_if(g_loop.timers, [iTimer](const Timer &t) { return t.iId == iTimer; });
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

void PCSleepFor(int iMs)
{
    PCRunUntil(PCMonotonicMs() + iMs, nullptr, nullptr);
}

void PCConsoleWakeNext() { g_loop.bWakeNext = true; }

void PCRunWatchers()
{
    bool bIgnored = false;
    LoopRunOnce(0, -1, &bIgnored);
}
