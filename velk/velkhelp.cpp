// Help sections.
#include <cstdio>

#include "velk/velk.h"
#include "velk/velkint.h"

// ---------------------------------------------------------------------------
// The help hot key's switch and the current help section (the one F1
// shows). Any value is stored unchanged, even a section the application
// does not have; the last call wins, nothing nests.

int16_t iHelpSection = 0;

void VELKAllowHelp(VELKBOOL bShowHelp) { bAllowHelp = bShowHelp; }

void VELKSetHelpSection(VELKNUM iSection) { iHelpSection = iSection; }

VELKNUM VELKGetHelpSection(void) { return iHelpSection; }

// ---------------------------------------------------------------------------
// Help pages and the key list.
//
// F1 opens the current section's page; F1 on that page opens the key list
// over it; Esc closes them one at a time. iHelpLevel bounds the nesting.

int16_t iHelpLevel = 0;
// The application's table is only a pointer; without a count from the
// application it is trusted to hold the one section it must have.
int16_t iNumHelpSections = 1;

// Command word to 9 columns, key label to 7, then the description.
const char *pKeyList[28] = {
    "ESCAPE   Esc    Go back one level",
    "EXIT     AltF10 Exit application",
    "CANCEL   F7     Cancel operation",
    "ACCEPT   Return Accept the info",
    "",
    "INSERT   Ins    Insert a new item",
    "DELETE   Del    Delete an item",
    "MODIFY   F3     Modify an item",
    "MARK     F5     Toggle the item",
    "SELECT   Return Select the item",
    "",
    "HELP     F1     Ask for help",
    "CYCLE    TAB    Cycle through items",
    "MODE     F9     Change modes",
    "",
    "UP       "
    "\x18"
    "      Move up one line",
    "DOWN     "
    "\x19"
    "      Move down one line",
    "LEFT     "
    "\x1B"
    "      Move left one place",
    "RIGHT    "
    "\x1A"
    "      Move right one place",
    "PAGEUP   PgUp   Move up one page",
    "PAGEDOWN PgDn   Move down one page",
    "",
    "FIRST    ^PgUp  Move to beginning",
    "LAST     ^PgDn  Move to end",
    "START    Home   Move to line start",
    "END      End    Move to line end",
    "NEXT     ^"
    "\x1A"
    "     Move to next field",
    "PREV     ^"
    "\x1B"
    "     Move to prev field",
};

namespace {

constexpr VELKNUM kKeyListRows = sizeof pKeyList / sizeof pKeyList[0];
const char kNoHelp[] = "No help is available\rPress F1 again for a list of keys";
const char kKeyListHeading[] = "The key assignments are:";

VELKCOLOUR HelpTextColour() { return VELKPickColour(0, 0); }
VELKCOLOUR HelpBackColour() { return VELKPickColour(7, 2); }

// Paging over N entries, V to a page (V at least 1): the last page may be
// shorter, there is no wrap-around and no Home or End.
struct tagPager {
    VELKNUM iNum;
    VELKNUM iVisible;
    VELKNUM iMaxPage;
    VELKNUM iCurPage;
    VELKNUM iFirst;
    VELKNUM iLast;
};

tagPager StartPager(VELKNUM iNum, VELKNUM iVisible)
{
    tagPager p{};
    p.iNum = iNum;
    p.iVisible = iVisible;
    p.iMaxPage = static_cast<VELKNUM>(iNum / iVisible - (iNum % iVisible == 0 ? 1 : 0));
    p.iCurPage = 0;
    p.iFirst = 0;
    p.iLast = static_cast<VELKNUM>(p.iMaxPage == 0 ? iNum - 1 : iVisible - 1);
    return p;
}

bool PageUp(tagPager &p)
{
    if (p.iCurPage <= 0)
        return false;
    p.iFirst = static_cast<VELKNUM>(p.iFirst - p.iVisible);
    p.iLast = static_cast<VELKNUM>(p.iFirst + p.iVisible - 1);
    --p.iCurPage;
    return true;
}

bool PageDown(tagPager &p)
{
    if (p.iCurPage >= p.iMaxPage)
        return false;
    p.iFirst = static_cast<VELKNUM>(p.iLast + 1);
    p.iLast = static_cast<VELKNUM>(p.iFirst + p.iVisible - 1);
    if (p.iLast > p.iNum - 1)
        p.iLast = static_cast<VELKNUM>(p.iNum - 1);
    ++p.iCurPage;
    return true;
}

// Reads keys until Esc; PgUp and PgDn that turn a page call fnDraw.
template <typename Draw>
void PageUntilEscape(tagPager &p, Draw fnDraw)
{
    for (;;) {
        const VELKKEY wKey = VELKWaitForKeyPress();
        if (wKey == VELK_KEY_ESC)
            return;
        if ((wKey == VELK_KEY_PGUP && PageUp(p)) || (wKey == VELK_KEY_PGDN && PageDown(p)))
            fnDraw();
    }
}

struct tagHelpBox {
    VELKPOS iSX, iSY, iDX, iDY;
};

// The current section, or null when it cannot be shown: no help table, a
// section number outside it, no lines, or a box too low to hold one line
// (the paging would read past the lines or divide by zero).
const tagHelpSection *ShowableSection()
{
    if (hAppHelp == nullptr || iHelpSection < 0 || iHelpSection >= iNumHelpSections)
        return nullptr;
    const tagHelpSection *pSection = &hAppHelp[iHelpSection];
    if (pSection->iNumLines < 1 || pSection->iHeight < 5 || pSection->pText == nullptr)
        return nullptr;
    return pSection;
}

// The whole page, frame first, which clears the box.
void DrawHelpPage(const tagHelpSection &section, const tagHelpBox &box, const tagPager &p)
{
    const VELKCOLOUR cText = HelpTextColour();
    VELKDrawFrame(box.iSX, box.iSY, box.iDX, box.iDY, 1, 1, cText, HelpBackColour());
    VELKDrawString(box.iSX + 2, box.iSY + 1, VELK_ALIGN_LEFT, section.pTitle, cText);
    // Page numbers run from 1 to at most 32767, so "Help 32767 of 32767"
    // is the longest label.
    char szPage[20];
    std::snprintf(szPage, sizeof szPage, "Help %u of %u",
                  static_cast<unsigned>(static_cast<uint16_t>(p.iCurPage + 1)),
                  static_cast<unsigned>(static_cast<uint16_t>(p.iMaxPage + 1)));
    VELKDrawString(box.iDX - 2, box.iSY + 1, VELK_ALIGN_RIGHT, szPage, cText);
    for (VELKNUM k = p.iFirst; k <= p.iLast; ++k)
        VELKDrawString(box.iSX + 2, static_cast<VELKPOS>(box.iSY + 3 + k - p.iFirst),
                       VELK_ALIGN_LEFT, section.pText[k].pString, cText);
}

const char *const *pAppKeyRows = nullptr;
VELKNUM iAppKeyRows = 0;

// The library's rows, then, when the application has keys of its own, a
// blank row and the application's rows.
VELKNUM KeyListRows(void)
{
    return static_cast<VELKNUM>(kKeyListRows + (iAppKeyRows > 0 ? 1 + iAppKeyRows : 0));
}

const char *KeyListRow(VELKNUM k)
{
    if (k < kKeyListRows)
        return pKeyList[k];
    if (k == kKeyListRows)
        return "";
    return pAppKeyRows[k - kKeyListRows - 1];
}

void DrawKeyRows(const tagHelpBox &box, const tagPager &p)
{
    for (VELKNUM k = p.iFirst; k <= p.iLast; ++k)
        VELKDrawString(2, static_cast<VELKPOS>(box.iSY + 3 + k - p.iFirst), VELK_ALIGN_LEFT,
                       KeyListRow(k), HelpTextColour());
}

// Only the rows under the heading are cleared and drawn again.
void TurnKeyPage(const tagHelpBox &box, const tagPager &p)
{
    VELKFillRect(box.iSX + 1, box.iSY + 2, box.iDX - 1, box.iDY - 1, ' ', HelpTextColour(),
                 HelpBackColour());
    DrawKeyRows(box, p);
}

}  // namespace

void VELKSetAppKeyRows(const char *const *pRows, VELKNUM iNumRows)
{
    pAppKeyRows = pRows;
    iAppKeyRows = pRows != nullptr && iNumRows > 0 ? iNumRows : 0;
}

void VELKSetNumHelpSections(VELKNUM iNumSections) { iNumHelpSections = iNumSections; }

void VELKCallUpHelp(void)
{
    switch (iHelpLevel) {
    case 0:
        iHelpLevel = 1;
        if (hAppHelp == nullptr)
            VELKHelpMessage(kNoHelp);
        else
            VELKShowHelpSection();
        iHelpLevel = 0;
        break;
    case 1:
        iHelpLevel = 2;
        VELKListKeys();
        iHelpLevel = 1;
        break;
    default: break;
    }
}

// If the cells under the page cannot be saved, no page goes up: it could
// not be taken down again.
void VELKShowHelpSection(void)
{
    const tagHelpSection *pSection = ShowableSection();
    if (pSection == nullptr) {
        VELKHelpMessage(kNoHelp);
        return;
    }
    VELKPOS iOldX = 0;
    VELKPOS iOldY = 0;
    VELKGetCursorPos(&iOldX, &iOldY);
    VELKHideCursor();

    tagHelpBox box{};
    VELKCalcCentredFrame(pSection->iWidth, pSection->iHeight, &box.iSX, &box.iSY, &box.iDX,
                         &box.iDY);
    VELKFARBUF lpHelpBuf = VELKSaveRect(box.iSX, box.iSY, box.iDX, box.iDY);
    if (lpHelpBuf == nullptr) {
        VELKSetCursorPos(iOldX, iOldY);
        return;
    }
    tagPager p = StartPager(pSection->iNumLines, static_cast<VELKNUM>(box.iDY - box.iSY - 3));
    DrawHelpPage(*pSection, box, p);
    PageUntilEscape(p, [&] {
        VELKFollowSavedRect(lpHelpBuf, &box.iSX, &box.iSY, &box.iDX, &box.iDY);
        DrawHelpPage(*pSection, box, p);
    });

    VELKSetCursorPos(iOldX, iOldY);
    VELKRestoreRect(box.iSX, box.iSY, box.iDX, box.iDY, lpHelpBuf);
}

// The whole application area. A screen too low for one row of the list, or
// cells that cannot be saved, show nothing. The cursor is not touched.
void VELKListKeys(void)
{
    tagHelpBox box{0, iTitleHt, static_cast<VELKPOS>(iScnWidth - 1),
                   static_cast<VELKPOS>(iScnHeight - 1)};
    const auto iVisible = static_cast<VELKNUM>(iScnHeight - iTitleHt - 4);
    if (iVisible < 1)
        return;
    VELKFARBUF lpHelpBuf = VELKSaveRect(box.iSX, box.iSY, box.iDX, box.iDY);
    if (lpHelpBuf == nullptr)
        return;

    tagPager p = StartPager(KeyListRows(), iVisible);
    VELKDrawFrame(box.iSX, box.iSY, box.iDX, box.iDY, 0, 1, HelpTextColour(), HelpBackColour());
    VELKDrawString(2, static_cast<VELKPOS>(iTitleHt + 1), VELK_ALIGN_LEFT, kKeyListHeading,
                   HelpTextColour());
    DrawKeyRows(box, p);
    PageUntilEscape(p, [&] {
        VELKFollowSavedRect(lpHelpBuf, &box.iSX, &box.iSY, &box.iDX, &box.iDY);
        TurnKeyPage(box, p);
    });

    VELKRestoreRect(box.iSX, box.iSY, box.iDX, box.iDY, lpHelpBuf);
}
