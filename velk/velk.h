// VELK: a small text-mode user-interface library.
//
// A screen model written straight into the display's text memory, pop-up
// windows on a stack, pop-up menus driven by a callback, message boxes,
// two-level context help, a Yes/No query, global hot keys and three
// diagnostic read-outs. int is 16 bits wide here, as on the PC the library
// was drawn for, so every integer below has its exact width. Menu items
// alone are counted in 32 bits: a site's directory of users is one menu and
// holds far more than 32,767 names.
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
typedef int32_t VELKINDEX;  // a count, index or number of menu items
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
typedef int16_t (*VELKMENUPROC)(int16_t, VELKINDEX, void *);
typedef VELKMENUPROC VELKDLGPROC;
typedef void (*VELKABORTPROC)(void);

struct tagHelpString {
    const char *pString;
};
typedef tagHelpString *HELPSTRS;

struct tagHelpSection {
    VELKDIM iWidth;   // box width, borders included
    VELKDIM iHeight;  // box height, borders included; a page shows iHeight - 4 lines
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
// Why the display is no text mode the library can use, for the user
// ("TERM is not set; ..."); "" when nothing is known against it.
const char *VELKGetScreenFault(void);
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
// The screen takes the terminal's new size: the desktop and the title bar's
// strings drawn across it, every box put back where its placement puts it
// on that size (a centred box centred again; any other kept where it is,
// moved only as far as it must to stay on the screen, and cut where it is
// larger). Served by the key read on VELK_KEY_RESIZE.
void VELKResizeScreen(void);
// The smallest screen the application can be drawn on: below it the
// terminal shows a notice naming this size instead of the screen.
void VELKSetScreenMinimum(VELKDIM iWidth, VELKDIM iHeight);

// ---------------------------------------------------------------------------
// Frame placement and the window stack (velkframe)

// Position types of tagFrame and tagMenu.
enum {
    VELK_POS_ABSOLUTE = 0,  // iSX, iSY top-left; iDX, iDY bottom-right
    VELK_POS_SIZED = 1,     // iSX, iSY top-left (negative: from the right/bottom); iDX, iDY size
    VELK_POS_CENTRED = 2,   // iSX, iSY width and height, centred below the title bar
};

// fFlags bits of a window.
enum : VELKFLAGS {
    VELK_FRAME_DOUBLE = 0x0001,  // double-line border
    VELK_FRAME_TITLE = 0x0002,   // title row and a divider under it
};

// A window, owned by the caller. The position fields must stay unchanged
// while it is open: the corners are computed again to redraw and close it.
struct tagFrame {
    VELKTYPE iPosType;
    VELKPOS iSX;
    VELKPOS iSY;
    VELKPOS iDX;
    VELKPOS iDY;
    VELKFLAGS fFlags;
    const char *pTitle;     // read only with VELK_FRAME_TITLE
    VELKFARBUF lpFrameBuf;  // the screen under the window while it is open
};

enum { VELK_MAX_FRAMES = 10 };

extern tagFrame *Frames[VELK_MAX_FRAMES];  // the open windows, oldest first
extern int16_t iCurrFrame;                 // windows on the stack, 0 to 10

void VELKCalcCentredFrame(VELKDIM iWidth, VELKDIM iHeight, VELKPOS *pSX, VELKPOS *pSY, VELKPOS *pDX,
                          VELKPOS *pDY);
void VELKCalcAbsoluteFrame(VELKTYPE iType, VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY,
                           VELKPOS *pSX, VELKPOS *pSY, VELKPOS *pDX, VELKPOS *pDY);
void VELKCreateWindow(tagFrame *pFrame);
void VELKDestroyWindow(void);
// iState 1: the active look; any other value: the inactive look.
void VELKDrawWindow(VELKNUM iState);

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
    VELK_KEY_END = 0xFF4F,
    VELK_KEY_DOWN = 0xFF50,
    VELK_KEY_PGDN = 0xFF51,
    VELK_KEY_INS = 0xFF52,
    VELK_KEY_DEL = 0xFF53,
    VELK_KEY_ALT_F10 = 0xFF71,
    VELK_KEY_CTRL_PGDN = 0xFF76,
    VELK_KEY_CTRL_PGUP = 0xFF84,
    VELK_KEY_CTRL_UP = 0xFF8D,
    VELK_KEY_CTRL_DOWN = 0xFF91,
    VELK_KEY_F11 = 0xFF85,
    VELK_KEY_F12 = 0xFF86,
    VELK_KEY_CTRL_F12 = 0xFF8A,
    // Not a key: the console's word that the terminal has a new size. It
    // is served inside the key read (VELKResizeScreen) and then returned
    // like any key, so that a screen drawn by its caller can be drawn again.
    VELK_KEY_RESIZE = 0xFF00 | kPCResizeScan,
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
// One key of the application's own, served with the global hot keys in
// every key read (the key is still handed on to the reader, as every hot
// key is); a key of 0 or a null action for none. The action does not run
// inside itself.
void VELKSetAppHotKey(VELKKEY wKey, VELKABORTPROC fnAction);

// ---------------------------------------------------------------------------
// Message boxes and the wait message (velkmbox)

// A modal box centred below the title bar: the text's lines (carriage
// return, 13, separates them), then "Press [ESC] to continue". It closes on
// Esc alone and puts back what it covered; the exit hot key is off while it
// is up and on after it. A text too big for the screen is cut to the lines
// and the width that fit. The caller's text is never written to.
void VELKMessageBox(const char *pText, VELKCOLOUR cTextColour, VELKCOLOUR cBGColour);
void VELKHelpMessage(const char *pMessage);   // black on green (mono: black on grey)
void VELKInfoMessage(const char *pMessage);   // white on magenta (mono: black on grey)
void VELKErrorMessage(const char *pMessage);  // yellow on red (mono: black on grey)
// Non-zero puts the "Please Wait" box up, zero takes it down; never reads a key.
void VELKWaitMessage(VELKBOOL bShow);

extern VELKFARBUF lpWaitBuf;  // the cells under the wait box; null while it is not up

// ---------------------------------------------------------------------------
// Popup menus, moving in menus, Yes/No and exit (velkmenu)

// fFlags bits of a menu.
enum : VELKFLAGS {
    VELKMENU_MARK = 0x0001,    // F5 marks, F7 unmarks all
    VELKMENU_ESCAPE = 0x0002,  // Esc asks the callback (VELKMSG_ESCAPE)
    VELKMENU_INSERT = 0x0004,  // Ins sends VELKMSG_INSERT
    VELKMENU_DELETE = 0x0008,  // Del sends VELKMSG_DELETE
    VELKMENU_TIMED = 0x0010,   // timed key wait; VELKMSG_TIMEOUT when it runs out
};

// The messages a menu callback gets: (wMsg, wSelected, pItems).
enum : VELKMSG {
    VELKMSG_SELECT = 0,   // Enter; non-zero result restarts the menu
    VELKMSG_ESCAPE = 1,   // Esc; non-zero result closes the menu
    VELKMSG_INSERT = 2,   // Ins; non-zero result restarts
    VELKMSG_DELETE = 3,   // Del; non-zero result restarts
    VELKMSG_TIMEOUT = 4,  // the timed wait ran out; non-zero result restarts
};

struct tagMenuItem {
    VELKBOOL bTagged;   // marked by the user; the engine writes only 0 and 1
    const char *pItem;  // the item's text
};

// A menu, filled by the caller and only read by the engine. The placement
// fields must not change while the menu is open.
struct tagMenu {
    VELKTYPE iPosType;  // as tagFrame's; the library's own menus are centred
    VELKPOS iSX;
    VELKPOS iSY;
    VELKPOS iDX;
    VELKPOS iDY;
    VELKFLAGS fFlags;  // VELKMENU_ bits
    const char *pTitle;
    VELKTIME tTimeOut;        // seconds, with VELKMENU_TIMED
    VELKMENUPROC fnMenuProc;  // null: a plain selection menu
    VELKINDEX iNumItems;
    tagMenuItem *pItems;  // may be null only when iNumItems is 0
    VELKINDEX iCurrent;   // item highlighted at opening (and after a restart that changed it)
    VELKNUM iHelpID;      // help section current while the menu is open
};

// Modal. Without a callback: the chosen item's number from 1 on Enter, 0 on
// Esc. With one: 0, once the callback lets Esc close the menu. All state of
// an open menu lives in the call, so a callback may open further menus.
VELKINDEX VELKPopupMenu(tagMenu *mMenu);
// 1 for Yes, 0 for No, Esc or a null question; bYes preselects Yes.
VELKNUM VELKQueryMenu(const char *pTitle, VELKBOOL bYes);
// "Exit " and the application's name, Yes preselected: 1 only for the user's Yes.
VELKNUM VELKExitMenu(void);

// ---------------------------------------------------------------------------
// Help sections and key list (velkhelp)

// The F1 action: level 0 opens the current section's page (or the no-help
// message), level 1 the key list over it, level 2 nothing.
void VELKCallUpHelp(void);
// The current section page by page until Esc; a section that cannot be
// shown (no help, a number outside the table, no lines, a box too low to
// hold one) gives the no-help message instead.
void VELKShowHelpSection(void);
// The library's key assignments over the whole application area until Esc.
void VELKListKeys(void);
// Rows the application adds to the key list for keys of its own, shown
// after the library's rows and one blank row; null or 0 for none. The rows
// stay the caller's and must outlive the list.
void VELKSetAppKeyRows(const char *const *pRows, VELKNUM iNumRows);
// How many sections the application's help table holds. The table passed to
// VELKInitApplication is taken to hold one until this says otherwise.
void VELKSetNumHelpSections(VELKNUM iNumSections);

extern int16_t iHelpLevel;        // help levels open: 0, 1 or 2
extern int16_t iNumHelpSections;  // entries in hAppHelp (1 until set)

// ---------------------------------------------------------------------------
// Heap and stack diagnostics (velkdebug)

// Each shows its figure in a message box until Esc: free stack (F11), free
// heap (F12), the heap check (Ctrl-F12).
void VELKShowStackSpace(void);
void VELKShowHeapSpace(void);
void VELKCheckHeap(void);

#endif
