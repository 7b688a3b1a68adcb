// VELK: a small text-mode user-interface library.
//
// A screen model written straight into the display's text memory, pop-up
// windows on a stack, pop-up menus driven by a callback, message boxes,
// two-level context help, a Yes/No query, global hot keys and three
// diagnostic read-outs. int is 16 bits wide here, as on the PC the library
// was drawn for, so every integer below has its exact width.
#ifndef VELK_VELK_H
#define VELK_VELK_H

#include <cstdint>

#include "pc/pc.h"

// ---------------------------------------------------------------------------
// Types

typedef char *VELKSTR;
typedef char VELKCHAR;
typedef uint8_t VELKBYTE;
typedef uint16_t VELKWORD;
typedef int16_t VELKNUM;
typedef int16_t VELKBOOL;
typedef uint16_t VELKFLAGS;
typedef int16_t VELKPOS;
typedef int16_t VELKDIM;
typedef int16_t VELKTYPE;
typedef int16_t VELKTIME;
typedef int16_t VELKMSG;
typedef uint16_t VELKKEY;
typedef uint8_t VELKCOLOUR;
typedef tagCursor VELKCURPOS;
typedef void *VELKFARPTR;
typedef void *VELKVARPTR;
typedef uint8_t *VELKSCNPTR;
typedef uint8_t *VELKFARBUF;
typedef tagVideoData *VELKVIDPTR;
typedef int16_t (*VELKMENUPROC)(int16_t, int16_t, void *);
typedef VELKMENUPROC VELKDLGPROC;
typedef void (*VELKABORTPROC)(void);

struct tagHelpString {
    const char *pString;
};
typedef tagHelpString *HELPSTRS;

struct tagHelpSection {
    VELKDIM iWidth;        // box width, borders included
    VELKDIM iHeight;       // box height, borders included; a page shows iHeight - 4 lines
    const char *pTitle;
    VELKNUM iNumLines;
    HELPSTRS pText;
};
typedef tagHelpSection VELKHELP;

// ---------------------------------------------------------------------------
// Screen set-up and drawing primitives (velkinit, velkcore, velkframe)

enum {
    VELK_ALIGN_LEFT = 0,
    VELK_ALIGN_RIGHT = 1,
    VELK_ALIGN_CENTRE = 2,
};

enum {
    VELK_METRIC_WIDTH = 0,
    VELK_METRIC_HEIGHT = 1,
    VELK_METRIC_TYPE = 2,
};

extern VELKVIDPTR lpVideoData;
extern VELKSCNPTR lpScnOrigin;
extern int16_t iScnWidth;
extern int16_t iScnHeight;
extern int16_t iScnType;
extern int16_t iScnPage;
extern int16_t iOldCurX;
extern int16_t iOldCurY;
extern VELKFARBUF lpOldScreen;
extern int16_t iTitleHt;
extern char szAppName[20];
extern VELKABORTPROC fnExit;
extern tagHelpSection *hAppHelp;

uint16_t VELKInitScreen(void);
void VELKCleanUp(void);
void VELKDrawInitString(VELKPOS iX, VELKPOS iY, VELKTYPE iStyle, const char *pString);
void VELKInitApplication(VELKDIM iHeight, const char *pAppName, VELKABORTPROC fnAbort,
                         tagHelpSection *hHelp);
void VELKDrawTitleString(VELKPOS iX, VELKPOS iY, VELKTYPE iStyle, const char *pString);

void VELKSetCursorPos(VELKPOS iX, VELKPOS iY);
void VELKGetCursorPos(VELKPOS *iX, VELKPOS *iY);
void VELKHideCursor(void);
void VELKPlotChar(VELKPOS iX, VELKPOS iY, VELKCHAR cChar, VELKCOLOUR cColour);
void VELKDrawHorizLine(VELKPOS iSX, VELKPOS iDX, VELKPOS iY, VELKCHAR cChar, VELKCOLOUR cColour);
void VELKDrawVertLine(VELKPOS iX, VELKPOS iSY, VELKPOS iDY, VELKCHAR cChar, VELKCOLOUR cColour);
void VELKDrawString(VELKPOS iX, VELKPOS iY, VELKTYPE iStyle, const char *pString,
                    VELKCOLOUR cColour);
VELKFARBUF VELKSaveRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY);
void VELKRestoreRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKFARBUF lpBuffer);
void VELKFillRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKCHAR cChar,
                  VELKCOLOUR cFGColour, VELKCOLOUR cBGColour);
void VELKClearRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY);
void VELKScrollRectUp(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY);
void VELKScrollRectDown(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY);
void VELKHiliteField(VELKPOS iSX, VELKPOS iDX, VELKPOS iY, VELKBOOL bSelected, VELKBOOL bHiLite);
void VELKDrawFrame(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKBOOL bTitle,
                   VELKWORD wStyle, VELKCOLOUR cFGColour, VELKCOLOUR cBGColour);
int16_t VELKGetScreenMetric(VELKNUM iMetric);

// ---------------------------------------------------------------------------
// Frame placement and the window stack (velkframe)

// (declared by the window-stack module's author)

// ---------------------------------------------------------------------------
// Keyboard input and hot-key switches (velkkeybd, velkmenu, velkhelp)

enum : VELKKEY {
    VELK_KEY_NONE = 0x0000,
    VELK_KEY_BACKSPACE = 0x0008,
    VELK_KEY_ENTER = 0x000D,
    VELK_KEY_ESC = 0x001B,
    VELK_KEY_F1 = 0xFF3B,
    VELK_KEY_F3 = 0xFF3D,
    VELK_KEY_F5 = 0xFF3F,
    VELK_KEY_F7 = 0xFF41,
    VELK_KEY_UP = 0xFF48,
    VELK_KEY_PGUP = 0xFF49,
    VELK_KEY_DOWN = 0xFF50,
    VELK_KEY_PGDN = 0xFF51,
    VELK_KEY_INS = 0xFF52,
    VELK_KEY_DEL = 0xFF53,
    VELK_KEY_ALT_F10 = 0xFF71,
    VELK_KEY_CTRL_PGDN = 0xFF76,
    VELK_KEY_CTRL_PGUP = 0xFF84,
    VELK_KEY_F11 = 0xFF85,
    VELK_KEY_F12 = 0xFF86,
    VELK_KEY_CTRL_F12 = 0xFF8A,
};

extern int16_t bAllowExit;
extern int16_t bAllowHelp;
extern int16_t iHelpSection;

int16_t VELKIsKeyPressed(void);
VELKKEY VELKGetKeyPressed(void);
VELKKEY VELKWaitForKeyPress(void);
VELKKEY VELKTimedWaitForKeyPress(VELKTIME tPause);
void VELKAllowExit(VELKBOOL bCanExit);
void VELKAllowHelp(VELKBOOL bShowHelp);
void VELKSetHelpSection(VELKNUM iSection);
VELKNUM VELKGetHelpSection(void);

// The hot-key step of VELKGetKeyPressed (velkkeybd).
void VELKServeHotKeys(VELKKEY wKey);

// ---------------------------------------------------------------------------
// Message boxes and the wait message (velkmbox)

// ---------------------------------------------------------------------------
// Popup menus, moving in menus, Yes/No and exit (velkmenu)

// ---------------------------------------------------------------------------
// Help sections and key list (velkhelp)

// ---------------------------------------------------------------------------
// Heap and stack diagnostics (velkdebug)

#endif
