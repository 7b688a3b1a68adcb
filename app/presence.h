// Calls on or off ("not now"), shown in the title bar and kept by the file
// server for every station of the user, and the box of missed calls.
#ifndef APP_PRESENCE_H
#define APP_PRESENCE_H

#include <cstdint>

#include "velk/velk.h"

// The key that turns this user's calls on and off, from any screen.
constexpr VELKKEY kCallsKey = 0xFF3C;  // F2

// Non-zero while the user takes no calls.
extern int16_t bCallsOff;
// Non-zero while a call is being placed, accepted or held: the box of
// missed calls waits until it is over.
extern int16_t bInCall;
// Calls were turned on during a call: the missed calls show after it.
extern int16_t bMissedDue;
// The key list's row for kCallsKey.
extern const char *pCallsKeyRows[1];

// After the shell is painted: calls start off when the terminal refuses
// messages (mesg n), when the settings say so, or when another station of
// the user has them off; the state goes to the server and the title bar,
// the key is served from then on, and the missed calls are shown.
void StartCalls(void);
// The state in the middle of the title bar.
void DrawCallsState(void);
// The key's action: calls on or off; turned on, the missed calls show.
void ToggleCalls(void);
// The call is over (bInCall back to 0), and the missed calls show if calls
// were turned on during it.
void EndOfCall(void);
// The user's missed calls in a box, then cleared; nothing when none.
void ShowMissedCalls(void);
// The line of the box for one caller: "bob 14:02 (3 times)"; a call of
// another day gives its date too ("bob Jan 02 14:02"). tNow is the time
// the box goes up, both in seconds since 1970 UTC, shown in local time.
void FormatMissedCall(char *pOut, uint16_t wSize, const char *pCaller, int64_t tWhen,
                      uint16_t wTimes, int64_t tNow);

#endif
