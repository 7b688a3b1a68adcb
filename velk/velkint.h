// Library-internal helpers shared by the VELK modules: the two ways a
// library function reports a fault, and the colour pairs picked by screen
// type. Not part of the public header.
#ifndef VELK_VELKINT_H
#define VELK_VELKINT_H

#include "velk/velk.h"

// The screen is not set up: the message goes out as it stands and the
// program ends with status 1 once buffered output is flushed. The cursor is
// not moved (there is no screen to move it on).
[[noreturn]] void VELKReportFatal(const char *pMessage);

// A bad argument: the cursor goes to the top-left cell and the message is
// written there over whatever is shown; the caller then returns without
// doing its work. Before the screen is set up this ends the program with
// VELKSetCursorPos's own fatal message.
void VELKReportBadArgument(const char *pMessage);

// The hot keys' guards (velkkeybd.cpp): each is set only while its action
// is on the screen, so the same key pressed inside it is an ordinary key.
extern int16_t bExitShown;
extern int16_t bStackShown;
extern int16_t bHeapShown;
extern int16_t bCheckShown;
extern int16_t bAppKeyShown;  // the application's hot key is at work

// Every colour the library picks for itself is a (monochrome, colour) pair.
inline VELKCOLOUR VELKPickColour(VELKCOLOUR cMono, VELKCOLOUR cColour)
{
    return iScnType == 0 ? cMono : cColour;
}

#endif
