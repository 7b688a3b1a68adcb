// Calls on or off. The file server holds the state for every station of
// the user and refuses calls while it is off, so the title bar shows what
// the server holds: what this station set, or what another station of the
// user set since (the server tells of it).
#include "app/presence.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "netware/netware.h"
#include "pc/pc.h"

int16_t bCallsOff = 0;
int16_t bInCall = 0;
int16_t bMissedDue = 0;
const char *pCallsKeyRows[1] = {"CALLS    F2     Calls on or not now"};

namespace {

const char kCallsOnText[] = "Calls: on  (F2)";
const char kCallsOffText[] = "Calls: off (F2)";
const char kMissedHeading[] = "Missed calls:";
const char kCannotTurnOff[] = "This file server cannot hold calls off.";
const char kNotChanged[] = "Calls could not be changed now.";

constexpr VELKPOS kStateRow = 1;
// The box shows this many callers, then how many more there are.
constexpr uint16_t kMaxShown = 14;
constexpr uint16_t kLineSize = 80;
constexpr NWCCODE kServerTooOld = 0x89FB;
constexpr NWCCODE kLocalFailure = 0x8800;  // 0x88nn: no server reached

NWCONN_HANDLE PrimaryConnection(void)
{
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    return hConn;
}

// Another station of the user turned calls on or off.
void OnCallsChanged(uint8_t uState)
{
    bCallsOff = uState == NW_CALLS_OFF ? 1 : 0;
    DrawCallsState();
}

bool SameDay(const std::tm &a, const std::tm &b)
{
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

}  // namespace

void DrawCallsState(void)
{
    VELKDrawTitleString(static_cast<VELKPOS>(iScnWidth / 2), kStateRow, VELK_ALIGN_CENTRE,
                        bCallsOff != 0 ? kCallsOffText : kCallsOnText);
}

void StartCalls(void)
{
    const NWCONN_HANDLE hConn = PrimaryConnection();
    uint8_t uHeld = NW_CALLS_ON;
    const bool bServerKnows = NWGETCALLS(hConn, &uHeld) == 0;
    const bool bWantOff = PCConsoleRefusesMessages() != 0 || NWCALLSOFFSETTING() != 0;
    bCallsOff = bServerKnows && uHeld == NW_CALLS_OFF ? 1 : 0;
    // A server away at the start gets the state when the station logs in;
    // one that keeps no calls state cannot hold it, and calls stay on.
    const NWCCODE code = bWantOff ? NWSETCALLS(hConn, NW_CALLS_OFF) : kServerTooOld;
    if (code == 0 || (code & 0xFF00) == kLocalFailure)
        bCallsOff = 1;
    NWSETCALLSHANDLER(OnCallsChanged);
    VELKSetAppHotKey(kCallsKey, ToggleCalls);
    VELKSetAppKeyRows(pCallsKeyRows, 1);
    DrawCallsState();
    ShowMissedCalls();
}

void ToggleCalls(void)
{
    const uint8_t uWanted = bCallsOff != 0 ? NW_CALLS_ON : NW_CALLS_OFF;
    const NWCCODE code = NWSETCALLS(PrimaryConnection(), uWanted);
    // With the server away the state is set when the station logs in again.
    const bool bPending = (code & 0xFF00) == kLocalFailure;
    if (code != 0 && !bPending) {
        VELKInfoMessage(code == kServerTooOld ? kCannotTurnOff : kNotChanged);
        return;
    }
    bCallsOff = uWanted == NW_CALLS_OFF ? 1 : 0;
    DrawCallsState();
    if (bPending)
        return;
    if (bCallsOff == 0 && bInCall == 0)
        ShowMissedCalls();
    else if (bCallsOff == 0)
        bMissedDue = 1;
}

void EndOfCall(void)
{
    bInCall = 0;
    if (bMissedDue != 0) {
        bMissedDue = 0;
        ShowMissedCalls();
    }
}

void FormatMissedCall(char *pOut, uint16_t wSize, const char *pCaller, int64_t tWhen,
                      uint16_t wTimes, int64_t tNow)
{
    const std::time_t tCall = static_cast<std::time_t>(tWhen);
    const std::time_t tToday = static_cast<std::time_t>(tNow);
    std::tm call{};
    std::tm today{};
    localtime_r(&tCall, &call);
    localtime_r(&tToday, &today);
    char szWhen[24] = {};
    std::strftime(szWhen, sizeof szWhen, SameDay(call, today) ? "%H:%M" : "%b %d %H:%M", &call);
    if (wTimes > 1)
        std::snprintf(pOut, wSize, "%s %s (%u times)", pCaller, szWhen,
                      static_cast<unsigned>(wTimes));
    else
        std::snprintf(pOut, wSize, "%s %s", pCaller, szWhen);
}

void ShowMissedCalls(void)
{
    const NWCONN_HANDLE hConn = PrimaryConnection();
    static NWMISSED_CALL Calls[NW_MAX_MISSED_CALLS];
    uint16_t wCount = 0;
    uint32_t dwMark = 0;
    if (NWGETMISSEDCALLS(hConn, Calls, NW_MAX_MISSED_CALLS, &wCount, &dwMark) != 0 || wCount == 0)
        return;
    // Newest first: the box may not hold them all.
    static char szText[(kMaxShown + 2) * kLineSize];
    std::snprintf(szText, sizeof szText, "%s", kMissedHeading);
    const int64_t tNow = PCClockSeconds();
    const uint16_t wShown = wCount < kMaxShown ? wCount : kMaxShown;
    for (uint16_t i = 0; i < wShown; ++i) {
        const NWMISSED_CALL &c = Calls[wCount - 1 - i];
        char szLine[kLineSize];
        FormatMissedCall(szLine, sizeof szLine, c.callerName, c.lastTime, c.times, tNow);
        std::strncat(szText, "\r", sizeof szText - std::strlen(szText) - 1);
        std::strncat(szText, szLine, sizeof szText - std::strlen(szText) - 1);
    }
    if (wCount > wShown) {
        char szMore[kLineSize];
        std::snprintf(szMore, sizeof szMore, "\r... and %u more",
                      static_cast<unsigned>(wCount - wShown));
        std::strncat(szText, szMore, sizeof szText - std::strlen(szText) - 1);
    }
    VELKInfoMessage(szText);
    NWCLEARMISSEDCALLS(hConn, dwMark);
}
