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

// The rectangles saved and not yet put back, oldest first: the boxes on the
// screen, which VELKResizeScreen lifts off and puts back at the screen's
// new size. bCentred: the box was centred below the title bar when saved,
// and is centred again; bMoved: a resize has moved or cut it, so it goes
// back where it is now, whatever rectangle its owner names.
struct tagSavedRect {
    VELKFARBUF lpBuffer;
    VELKPOS iSX, iSY, iDX, iDY;
    VELKBOOL bCentred;
    VELKBOOL bMoved;
};
enum { VELK_MAX_SAVED = 24 };
extern tagSavedRect SavedRects[VELK_MAX_SAVED];
extern int16_t iSavedRects;
void VELKForgetSavedRect(VELKFARBUF lpBuffer);
void VELKForgetSavedRects(void);
// The rectangle a saved buffer's box has now (unchanged when not kept).
void VELKFollowSavedRect(VELKFARBUF lpBuffer, VELKPOS *pSX, VELKPOS *pSY, VELKPOS *pDX,
                         VELKPOS *pDY);
// The cells of an on-screen rectangle into a buffer, and back from one whose
// rows are iFromWidth cells long (the rectangle may be narrower).
void VELKCopyRectOut(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKFARBUF lpTo);
void VELKCopyRectIn(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, const uint8_t *lpFrom,
                    VELKDIM iFromWidth);
// The title bar and the desktop painted again across the whole screen, with
// the strings drawn in the title bar (velkinit).
void VELKPaintDesktop(void);

// Every colour the library picks for itself is a (monochrome, colour) pair.
inline VELKCOLOUR VELKPickColour(VELKCOLOUR cMono, VELKCOLOUR cColour)
{
    return iScnType == 0 ? cMono : cColour;
}

#endif
