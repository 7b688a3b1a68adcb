// Popup menus.
#include <cstring>

#include "velk/velk.h"
#include "velk/velkint.h"

// ---------------------------------------------------------------------------
// The exit hot key's switch. Set by the application around a call and by the
// message boxes while they wait; the last call wins, nothing nests.

void VELKAllowExit(VELKBOOL bCanExit) { bAllowExit = bCanExit; }

// ---------------------------------------------------------------------------
// The menu engine.
//
// Everything about an open menu lives in one tagMenuState, a local of its
// VELKPopupMenu call, so a callback may open further menus and they nest.
// The whole menu is drawn only when it starts or restarts and around a
// callback for Enter, Ins and Del; every other change touches single rows or
// the item area alone.

namespace {

constexpr VELKCHAR kMarkAbove = 0x1E;  // items hidden above the view
constexpr VELKCHAR kMarkBelow = 0x1F;  // items hidden below it
constexpr VELKCHAR kNoMark = 0x20;
constexpr auto kItemRule = static_cast<VELKCHAR>(0xB3);
constexpr int kSelBufferSize = 80;   // 79 characters and the NUL
constexpr VELKINDEX kKeepOpen = -1;  // a key handler's "the menu stays open"

struct tagMenuColours {
    VELKCOLOUR cMenuBGCol;   // the whole frame's background
    VELKCOLOUR cNormOptCol;  // items, marks, the rule; border of the inactive look
    VELKCOLOUR cSelOptCol;   // marked items; border of the active look
};

tagMenuColours MenuColours()
{
    return {VELKPickColour(0, 1), VELKPickColour(7, 15), VELKPickColour(15, 14)};
}

struct tagMenuCorners {
    VELKPOS iSX, iSY, iDX, iDY;
};

tagMenuCorners MenuCorners(const tagMenu *pMenu)
{
    tagMenuCorners c{};
    VELKCalcAbsoluteFrame(pMenu->iPosType, pMenu->iSX, pMenu->iSY, pMenu->iDX, pMenu->iDY, &c.iSX,
                          &c.iSY, &c.iDX, &c.iDY);
    return c;
}

struct tagMenuState {
    tagMenu *pMenu;
    VELKPOS iSX, iSY, iDX, iDY;  // placed once, at opening
    VELKNUM iVisible;            // item rows
    VELKINDEX iFirst, iLast;     // the view
    VELKINDEX iCurrent;          // -1 while the list is empty
    tagMenuColours col;
    VELKFARBUF lpMenuBuf;
    VELKNUM iOldHelpID;
    VELKINDEX iOldCurr, iOldItems;  // the record's iCurrent and iNumItems as last seen
    char szSelBuffer[kSelBufferSize];
    VELKNUM iSelPos;
    VELKINDEX iOldMatch;  // iNumItems when the type-ahead matched nothing yet
};

VELKINDEX NumItems(const tagMenu *pMenu) { return pMenu->iNumItems > 0 ? pMenu->iNumItems : 0; }

// The item at index i, or null for an index the record does not hold (a
// callback that shrank the list without asking for a restart).
tagMenuItem *ItemAt(const tagMenu *pMenu, VELKINDEX i)
{
    if (pMenu->pItems == nullptr || i < 0 || i >= NumItems(pMenu))
        return nullptr;
    return &pMenu->pItems[i];
}

VELKBOOL IsTagged(const tagMenu *pMenu, VELKINDEX i)
{
    const tagMenuItem *pItem = ItemAt(pMenu, i);
    return pItem != nullptr ? pItem->bTagged : 0;
}

// An item text longer than the text columns is cut at the right border
// rather than drawn over it.
void DrawItemText(VELKPOS iX, VELKPOS iY, VELKPOS iRight, const char *pText, VELKCOLOUR cColour)
{
    const long lRoom = iRight - iX + 1;
    if (pText != nullptr && static_cast<long>(std::strlen(pText)) > lRoom) {
        char szCut[256];
        long lLength = lRoom > 0 ? lRoom : 0;
        if (lLength > static_cast<long>(sizeof szCut) - 1)
            lLength = sizeof szCut - 1;
        std::memcpy(szCut, pText, static_cast<std::size_t>(lLength));
        szCut[lLength] = '\0';
        VELKDrawString(iX, iY, VELK_ALIGN_LEFT, szCut, cColour);
        return;
    }
    VELKDrawString(iX, iY, VELK_ALIGN_LEFT, pText, cColour);
}

// The whole menu, active (border and title in cSelOptCol, the bar on the
// current row) or inactive (border and title in cNormOptCol, no bar, the
// items the callback's action concerns in cSelOptCol). Placed afresh from
// the record.
void VELKDrawMenu(tagMenu *pMenu, VELKBOOL bActive, VELKINDEX iFirst, VELKINDEX iLast,
                  VELKINDEX iCurrent)
{
    const tagMenuCorners c = MenuCorners(pMenu);
    const tagMenuColours col = MenuColours();
    const VELKCOLOUR cFrame = bActive != 0 ? col.cSelOptCol : col.cNormOptCol;
    VELKDrawFrame(c.iSX, c.iSY, c.iDX, c.iDY, 1, 1, cFrame, col.cMenuBGCol);
    VELKDrawString(static_cast<VELKPOS>((c.iDX - c.iSX) / 2 + c.iSX + 1), c.iSY + 1,
                   VELK_ALIGN_CENTRE, pMenu->pTitle, cFrame);
    VELKDrawVertLine(c.iSX + 2, c.iSY + 3, c.iDY - 1, kItemRule, col.cNormOptCol);

    const VELKINDEX n = NumItems(pMenu);
    if (iFirst != 0)
        VELKPlotChar(c.iSX + 1, c.iSY + 3, kMarkAbove, col.cNormOptCol);
    if (iLast != n - 1)
        VELKPlotChar(c.iSX + 1, c.iDY - 1, kMarkBelow, col.cNormOptCol);

    const bool bMarking = (pMenu->fFlags & VELKMENU_MARK) != 0;
    bool bMarkedInView = false;
    for (VELKINDEX i = iFirst; i <= iLast; ++i) {
        const tagMenuItem *pItem = ItemAt(pMenu, i);
        if (pItem == nullptr)
            continue;
        bool bSelColour;
        if (bMarking) {
            bSelColour = pItem->bTagged != 0;
            bMarkedInView = bMarkedInView || bSelColour;
        } else {
            bSelColour = i == iCurrent;
        }
        DrawItemText(c.iSX + 3, static_cast<VELKPOS>(c.iSY + 3 + i - iFirst), c.iDX - 1,
                     pItem->pItem, bSelColour ? col.cSelOptCol : col.cNormOptCol);
    }

    const tagMenuItem *pCurrent =
        iCurrent >= iFirst && iCurrent <= iLast ? ItemAt(pMenu, iCurrent) : nullptr;
    if (pCurrent == nullptr)
        return;
    const auto iRow = static_cast<VELKPOS>(c.iSY + 3 + iCurrent - iFirst);
    if (bMarking && !bMarkedInView && bActive == 0)
        DrawItemText(c.iSX + 3, iRow, c.iDX - 1, pCurrent->pItem, col.cSelOptCol);
    if (bActive != 0)
        VELKHiliteField(c.iSX + 3, c.iDX - 1, iRow, pCurrent->bTagged, 1);
}

// ---------------------------------------------------------------------------
// Row operations on the open menu

VELKPOS RowOf(const tagMenuState &s, VELKINDEX i)
{
    return static_cast<VELKPOS>(s.iSY + 3 + i - s.iFirst);
}

bool CurrentInView(const tagMenuState &s)
{
    return s.iCurrent >= s.iFirst && s.iCurrent <= s.iLast &&
           ItemAt(s.pMenu, s.iCurrent) != nullptr;
}

// bOn 1 puts the bar on the current row; 0 gives the row back its normal or
// marked colour on the menu background.
void LightCurrent(const tagMenuState &s, VELKBOOL bOn)
{
    if (!CurrentInView(s))
        return;
    VELKHiliteField(s.iSX + 3, s.iDX - 1, RowOf(s, s.iCurrent), IsTagged(s.pMenu, s.iCurrent), bOn);
}

void DrawItem(const tagMenuState &s, VELKINDEX i)
{
    const tagMenuItem *pItem = ItemAt(s.pMenu, i);
    if (pItem == nullptr)
        return;
    DrawItemText(s.iSX + 3, RowOf(s, i), s.iDX - 1, pItem->pItem,
                 pItem->bTagged != 0 ? s.col.cSelOptCol : s.col.cNormOptCol);
}

void RedrawView(const tagMenuState &s)
{
    VELKClearRect(s.iSX + 3, s.iSY + 3, s.iDX - 1, s.iDY - 1);
    for (VELKINDEX i = s.iFirst; i <= s.iLast; ++i)
        DrawItem(s, i);
}

void TopMark(const tagMenuState &s, VELKCHAR cMark)
{
    VELKPlotChar(s.iSX + 1, s.iSY + 3, cMark, s.col.cNormOptCol);
}

void BottomMark(const tagMenuState &s, VELKCHAR cMark)
{
    VELKPlotChar(s.iSX + 1, s.iDY - 1, cMark, s.col.cNormOptCol);
}

void ScrollArea(const tagMenuState &s, bool bUp)
{
    if (bUp)
        VELKScrollRectUp(s.iSX + 3, s.iSY + 3, s.iDX - 1, s.iDY - 1);
    else
        VELKScrollRectDown(s.iSX + 3, s.iSY + 3, s.iDX - 1, s.iDY - 1);
}

void EmptySearch(tagMenuState &s)
{
    s.szSelBuffer[0] = '\0';
    s.iSelPos = 0;
    s.iOldMatch = NumItems(s.pMenu);
}

// Only a search in progress is cleared; an empty one leaves the cursor alone.
void ClearSearch(tagMenuState &s)
{
    if (s.iSelPos == 0)
        return;
    EmptySearch(s);
    VELKHideCursor();
}

// The cursor stands on the last typed character inside the current item.
void PlaceSearchCursor(const tagMenuState &s)
{
    VELKPOS iX = static_cast<VELKPOS>(s.iSX + 3 + s.iSelPos - 1);
    if (iX > s.iDX - 1)
        iX = static_cast<VELKPOS>(s.iDX - 1);
    VELKSetCursorPos(iX, RowOf(s, s.iCurrent));
}

// ---------------------------------------------------------------------------
// Opening, start and restart, closing

void OpenMenu(tagMenuState &s)
{
    const tagMenuCorners c = MenuCorners(s.pMenu);
    s.iSX = c.iSX;
    s.iSY = c.iSY;
    s.iDX = c.iDX;
    s.iDY = c.iDY;
    s.lpMenuBuf = VELKSaveRect(s.iSX, s.iSY, s.iDX, s.iDY);
    s.col = MenuColours();
    s.iOldHelpID = VELKGetHelpSection();
    VELKSetHelpSection(s.pMenu->iHelpID);
    s.iCurrent = s.iOldCurr = s.pMenu->iCurrent;
    s.iOldItems = static_cast<VELKINDEX>(NumItems(s.pMenu) + 1);  // the first start places the view
    s.iVisible = static_cast<VELKNUM>(s.iDY - s.iSY - 3);
}

// The current item on the top row, unless that would run past the end, in
// which case the last full page; a short list from item 0.
void PlaceView(tagMenuState &s, VELKINDEX n)
{
    if (n > s.iVisible && s.iCurrent > s.iVisible - 1) {
        s.iFirst = s.iCurrent;
        s.iLast = static_cast<VELKINDEX>(s.iFirst + s.iVisible - 1);
        if (s.iLast >= n) {
            s.iLast = static_cast<VELKINDEX>(n - 1);
            s.iFirst = static_cast<VELKINDEX>(s.iLast - s.iVisible + 1);
        }
    } else if (n > s.iVisible) {
        s.iFirst = 0;
        s.iLast = static_cast<VELKINDEX>(s.iVisible - 1);
    } else {
        s.iFirst = 0;
        s.iLast = static_cast<VELKINDEX>(n - 1);
    }
}

void StartMenu(tagMenuState &s)
{
    const VELKINDEX n = NumItems(s.pMenu);
    for (VELKINDEX i = 0; i < n; ++i)
        s.pMenu->pItems[i].bTagged = 0;

    if (s.pMenu->iCurrent != s.iOldCurr || n != s.iOldItems) {
        if (s.pMenu->iCurrent != s.iOldCurr)
            s.iCurrent = s.iOldCurr = s.pMenu->iCurrent;
        s.iOldItems = n;
        if (s.iCurrent >= n)
            s.iCurrent = static_cast<VELKINDEX>(n - 1);
        // A list that was empty, or a negative opening item, starts at the
        // first item: the bar always stands on an item that exists.
        if (s.iCurrent < 0 && n > 0)
            s.iCurrent = 0;
        PlaceView(s, n);
    }
    VELKDrawMenu(s.pMenu, 1, s.iFirst, s.iLast, s.iCurrent);
    EmptySearch(s);
}

void CloseMenu(const tagMenuState &s)
{
    VELKSetHelpSection(s.iOldHelpID);
    VELKRestoreRect(s.iSX, s.iSY, s.iDX, s.iDY, s.lpMenuBuf);
}

// ---------------------------------------------------------------------------
// Action keys and the callback

// 0 when marking is on and a marked item is in view (only those shown
// count), else the current item's number.
VELKINDEX SelectedForCallback(const tagMenuState &s)
{
    if ((s.pMenu->fFlags & VELKMENU_MARK) != 0) {
        for (VELKINDEX i = s.iFirst; i <= s.iLast; ++i)
            if (IsTagged(s.pMenu, i) == 1)
                return 0;
    }
    return static_cast<VELKINDEX>(s.iCurrent + 1);
}

// The menu drawn inactive while the callback runs; restarted or drawn
// active again by its result.
void CallBackInactive(tagMenuState &s, VELKMSG wMsg, VELKINDEX wSelected)
{
    VELKDrawMenu(s.pMenu, 0, s.iFirst, s.iLast, s.iCurrent);
    if (s.pMenu->fnMenuProc(wMsg, wSelected, s.pMenu->pItems) != 0)
        StartMenu(s);
    else
        VELKDrawMenu(s.pMenu, 1, s.iFirst, s.iLast, s.iCurrent);
}

VELKINDEX OnEnter(tagMenuState &s)
{
    if (NumItems(s.pMenu) == 0)
        return kKeepOpen;
    ClearSearch(s);
    if (s.pMenu->fnMenuProc == nullptr) {
        CloseMenu(s);
        return static_cast<VELKINDEX>(s.iCurrent + 1);
    }
    CallBackInactive(s, VELKMSG_SELECT, SelectedForCallback(s));
    return kKeepOpen;
}

VELKINDEX OnEscape(tagMenuState &s)
{
    ClearSearch(s);
    VELKBOOL bExit = 1;
    if ((s.pMenu->fFlags & VELKMENU_ESCAPE) != 0 && s.pMenu->fnMenuProc != nullptr)
        bExit = s.pMenu->fnMenuProc(VELKMSG_ESCAPE, 0, nullptr);
    if (bExit == 0)
        return kKeepOpen;
    CloseMenu(s);
    return 0;
}

void OnInsert(tagMenuState &s)
{
    if ((s.pMenu->fFlags & VELKMENU_INSERT) == 0 || s.pMenu->fnMenuProc == nullptr)
        return;
    ClearSearch(s);
    CallBackInactive(s, VELKMSG_INSERT, static_cast<VELKINDEX>(s.iCurrent + 1));
}

void OnDelete(tagMenuState &s)
{
    if (NumItems(s.pMenu) == 0 || (s.pMenu->fFlags & VELKMENU_DELETE) == 0 ||
        s.pMenu->fnMenuProc == nullptr)
        return;
    ClearSearch(s);
    CallBackInactive(s, VELKMSG_DELETE, SelectedForCallback(s));
}

// Without a callback a time-out changes nothing and the next wait begins.
// With one that wants no restart, only the item rows are refreshed.
void OnTimeOut(tagMenuState &s)
{
    if ((s.pMenu->fFlags & VELKMENU_TIMED) == 0 || s.pMenu->fnMenuProc == nullptr)
        return;
    ClearSearch(s);
    if (s.pMenu->fnMenuProc(VELKMSG_TIMEOUT, static_cast<VELKINDEX>(s.iCurrent + 1),
                            s.pMenu->pItems) != 0) {
        StartMenu(s);
        return;
    }
    RedrawView(s);
    if (NumItems(s.pMenu) != 0)
        LightCurrent(s, 1);
}

// ---------------------------------------------------------------------------
// Moving, marking and the type-ahead search

void OnUp(tagMenuState &s)
{
    if (s.iCurrent <= 0)
        return;
    ClearSearch(s);
    LightCurrent(s, 0);
    if (s.iCurrent == s.iFirst) {
        --s.iFirst;
        --s.iLast;
        --s.iCurrent;
        ScrollArea(s, false);
        DrawItem(s, s.iFirst);
        LightCurrent(s, 1);
        BottomMark(s, kMarkBelow);
        if (s.iFirst == 0)
            TopMark(s, kNoMark);
        return;
    }
    --s.iCurrent;
    LightCurrent(s, 1);
}

void OnDown(tagMenuState &s, VELKINDEX n)
{
    if (s.iCurrent >= n - 1)
        return;
    ClearSearch(s);
    LightCurrent(s, 0);
    if (s.iCurrent == s.iLast) {
        ++s.iFirst;
        ++s.iLast;
        ++s.iCurrent;
        ScrollArea(s, true);
        DrawItem(s, s.iLast);
        LightCurrent(s, 1);
        TopMark(s, kMarkAbove);
        if (s.iLast == n - 1)
            BottomMark(s, kNoMark);
        return;
    }
    ++s.iCurrent;
    LightCurrent(s, 1);
}

// On the first page PgUp moves to the first item.
void OnPageUp(tagMenuState &s)
{
    ClearSearch(s);
    LightCurrent(s, 0);
    if (s.iFirst > 0) {
        s.iFirst = static_cast<VELKINDEX>(s.iFirst > s.iVisible ? s.iFirst - s.iVisible : 0);
        s.iLast = static_cast<VELKINDEX>(s.iFirst + s.iVisible - 1);
        RedrawView(s);
        BottomMark(s, kMarkBelow);
        if (s.iFirst == 0)
            TopMark(s, kNoMark);
    }
    s.iCurrent = s.iFirst;
    LightCurrent(s, 1);
}

// On the last page PgDn moves to the last item.
void OnPageDown(tagMenuState &s, VELKINDEX n)
{
    ClearSearch(s);
    LightCurrent(s, 0);
    if (s.iLast < n - 1) {
        s.iLast =
            static_cast<VELKINDEX>(s.iLast + s.iVisible < n - 1 ? s.iLast + s.iVisible : n - 1);
        s.iFirst = static_cast<VELKINDEX>(s.iLast - s.iVisible + 1);
        RedrawView(s);
        TopMark(s, kMarkAbove);
        if (s.iLast == n - 1)
            BottomMark(s, kNoMark);
    }
    s.iCurrent = s.iLast;
    LightCurrent(s, 1);
}

void OnFirst(tagMenuState &s)
{
    ClearSearch(s);
    LightCurrent(s, 0);
    if (s.iFirst > 0) {
        s.iFirst = 0;
        s.iLast = static_cast<VELKINDEX>(s.iVisible - 1);
        RedrawView(s);
        BottomMark(s, kMarkBelow);
        TopMark(s, kNoMark);
    }
    s.iCurrent = 0;
    LightCurrent(s, 1);
}

void OnLast(tagMenuState &s, VELKINDEX n)
{
    ClearSearch(s);
    LightCurrent(s, 0);
    if (s.iLast < n - 1) {
        s.iLast = static_cast<VELKINDEX>(n - 1);
        s.iFirst = static_cast<VELKINDEX>(n - s.iVisible);
        RedrawView(s);
        TopMark(s, kMarkAbove);
        BottomMark(s, kNoMark);
    }
    s.iCurrent = s.iLast;
    LightCurrent(s, 1);
}

// The bar stays on the item and the search stays.
void OnToggleMark(tagMenuState &s)
{
    if ((s.pMenu->fFlags & VELKMENU_MARK) == 0 || !CurrentInView(s))
        return;
    tagMenuItem *pItem = ItemAt(s.pMenu, s.iCurrent);
    LightCurrent(s, 0);
    pItem->bTagged = pItem->bTagged == 0 ? 1 : 0;
    DrawItem(s, s.iCurrent);
    LightCurrent(s, 1);
}

// Also the items scrolled out of view; the search stays.
void OnClearMarks(tagMenuState &s, VELKINDEX n)
{
    if ((s.pMenu->fFlags & VELKMENU_MARK) == 0)
        return;
    for (VELKINDEX i = 0; i < n; ++i)
        s.pMenu->pItems[i].bTagged = 0;
    LightCurrent(s, 0);
    RedrawView(s);
    LightCurrent(s, 1);
}

// Letters compare without case; every other character exactly.
char FoldLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool BeginsWith(const char *pText, const char *pPrefix, VELKNUM iLength)
{
    if (pText == nullptr)
        return false;
    for (VELKNUM k = 0; k < iLength; ++k) {
        if (pText[k] == '\0' || FoldLetter(pText[k]) != FoldLetter(pPrefix[k]))
            return false;
    }
    return true;
}

// The lowest matching item, counting from item 0 whatever is current.
VELKINDEX FindMatch(const tagMenuState &s, VELKINDEX n)
{
    for (VELKINDEX i = 0; i < n; ++i)
        if (BeginsWith(s.pMenu->pItems[i].pItem, s.szSelBuffer, s.iSelPos))
            return i;
    return -1;
}

void ShowPageOf(tagMenuState &s, VELKINDEX iMatch, VELKINDEX n)
{
    const VELKINDEX iPage = static_cast<VELKINDEX>(iMatch / s.iVisible);
    s.iFirst = static_cast<VELKINDEX>(iPage * s.iVisible);
    s.iLast = static_cast<VELKINDEX>(s.iFirst + s.iVisible - 1);
    if (s.iLast > n - 1) {
        s.iLast = static_cast<VELKINDEX>(n - 1);
        s.iFirst = static_cast<VELKINDEX>(s.iLast - s.iVisible + 1);
        if (s.iFirst < 0)
            s.iFirst = 0;
    }
    RedrawView(s);
    TopMark(s, s.iFirst > 0 ? kMarkAbove : kNoMark);
    BottomMark(s, s.iLast < n - 1 ? kMarkBelow : kNoMark);
}

// A character stays in the search only while some item begins with the
// whole search text. The buffer holds 79 characters: once it is full,
// further characters are dropped as if nothing matched them.
void OnSearchCharacter(tagMenuState &s, char c, VELKINDEX n)
{
    if (s.iSelPos >= kSelBufferSize - 1)
        return;
    s.szSelBuffer[s.iSelPos++] = c;
    s.szSelBuffer[s.iSelPos] = '\0';
    const VELKINDEX iMatch = FindMatch(s, n);
    if (iMatch < 0) {
        s.szSelBuffer[--s.iSelPos] = '\0';
        return;
    }
    if (iMatch < s.iFirst || iMatch > s.iLast) {
        LightCurrent(s, 0);
        ShowPageOf(s, iMatch, n);
        s.iOldMatch = s.iCurrent = iMatch;
        LightCurrent(s, 1);
    } else if (iMatch != s.iOldMatch) {
        LightCurrent(s, 0);
        s.iOldMatch = s.iCurrent = iMatch;
        LightCurrent(s, 1);
    }
    PlaceSearchCursor(s);
}

// No new search is made; the bar stays where it is.
void OnSearchBackspace(tagMenuState &s)
{
    if (s.iSelPos == 0)
        return;
    s.szSelBuffer[--s.iSelPos] = '\0';
    if (s.iSelPos > 0)
        PlaceSearchCursor(s);
    else
        VELKHideCursor();
}

// F3 clears the search even when it is empty, hiding the cursor.
void OnSearchClear(tagMenuState &s)
{
    EmptySearch(s);
    VELKHideCursor();
}

// The keys that move, mark and search; all are ignored on an empty list
// (and on a frame with no item row).
void HandleMoveKey(tagMenuState &s, VELKKEY wKey)
{
    const VELKINDEX n = NumItems(s.pMenu);
    if (n == 0 || s.iVisible < 1)
        return;
    switch (wKey) {
    case VELK_KEY_UP: OnUp(s); break;
    case VELK_KEY_DOWN: OnDown(s, n); break;
    case VELK_KEY_PGUP: OnPageUp(s); break;
    case VELK_KEY_PGDN: OnPageDown(s, n); break;
    case VELK_KEY_CTRL_PGUP: OnFirst(s); break;
    case VELK_KEY_CTRL_PGDN: OnLast(s, n); break;
    case VELK_KEY_F5: OnToggleMark(s); break;
    case VELK_KEY_F7: OnClearMarks(s, n); break;
    case VELK_KEY_F3: OnSearchClear(s); break;
    case VELK_KEY_BACKSPACE: OnSearchBackspace(s); break;
    default:
        if (wKey >= 0x20 && wKey <= 0xFF)
            OnSearchCharacter(s, static_cast<char>(wKey), n);
        break;
    }
}

// The menu's result when a key closes it, else kKeepOpen. Hot keys have
// done their work inside the key read; their codes reach here and are
// ignored like any other key without a meaning in a menu.
VELKINDEX HandleKey(tagMenuState &s, VELKKEY wKey)
{
    switch (wKey) {
    case VELK_KEY_NONE: OnTimeOut(s); return kKeepOpen;
    case VELK_KEY_ENTER: return OnEnter(s);
    case VELK_KEY_ESC: return OnEscape(s);
    case VELK_KEY_INS: OnInsert(s); return kKeepOpen;
    case VELK_KEY_DEL: OnDelete(s); return kKeepOpen;
    default: HandleMoveKey(s, wKey); return kKeepOpen;
    }
}

// A negative time-out would make every timed wait give up at once without
// looking at the keyboard, so the menu could never read a key: it waits for
// the rest of the current second instead.
VELKKEY ReadMenuKey(const tagMenu *pMenu)
{
    if ((pMenu->fFlags & VELKMENU_TIMED) != 0)
        return VELKTimedWaitForKeyPress(pMenu->tTimeOut > 0 ? pMenu->tTimeOut : 0);
    return VELKWaitForKeyPress();
}

}  // namespace

VELKINDEX VELKPopupMenu(tagMenu *mMenu)
{
    if (mMenu == nullptr || (mMenu->iNumItems != 0 && mMenu->pItems == nullptr)) {
        VELKReportBadArgument("VELKPopupMenu(): NULL menu/items pointer.");
        return 0;
    }
    tagMenuState s{};
    s.pMenu = mMenu;
    OpenMenu(s);
    StartMenu(s);
    for (;;) {
        const VELKKEY wKey = ReadMenuKey(mMenu);
        // The screen may have changed size inside the key read (this key,
        // or one read by a box over the menu): the box is where it is now.
        VELKFollowSavedRect(s.lpMenuBuf, &s.iSX, &s.iSY, &s.iDX, &s.iDY);
        const VELKINDEX iResult = HandleKey(s, wKey);
        if (iResult != kKeepOpen)
            return iResult;
    }
}

// ---------------------------------------------------------------------------
// Yes/No query and exit confirmation

namespace {

const char *pNoStr = "No";    // item 1
const char *pYesStr = "Yes";  // item 2
const char kExitWord[] = "Exit";

constexpr VELKNUM kChoseYes = 2;

}  // namespace

// A question wider than the screen allows is cut to fit the box, which is
// then as wide as the screen.
VELKNUM VELKQueryMenu(const char *pTitle, VELKBOOL bYes)
{
    if (pTitle == nullptr) {
        VELKReportBadArgument("VELKQueryMenu(): NULL title pointer.");
        return 0;
    }
    VELKPOS iOldX = 0;
    VELKPOS iOldY = 0;
    VELKGetCursorPos(&iOldX, &iOldY);
    VELKHideCursor();

    char szQuestion[256];
    std::size_t uTitleLen = std::strlen(pTitle);
    std::size_t uRoom = iScnWidth > 4 ? static_cast<std::size_t>(iScnWidth - 4) : 0;
    if (uRoom > sizeof szQuestion - 1)
        uRoom = sizeof szQuestion - 1;
    if (uTitleLen > uRoom) {
        std::memcpy(szQuestion, pTitle, uRoom);
        szQuestion[uRoom] = '\0';
        pTitle = szQuestion;
        uTitleLen = uRoom;
    }

    tagMenuItem Items[2] = {{0, pNoStr}, {0, pYesStr}};
    tagMenu mQuery{};
    mQuery.iPosType = VELK_POS_CENTRED;
    mQuery.iSX = static_cast<VELKPOS>(uTitleLen + 4);  // the frame width
    mQuery.iSY = 6;                                    // the height: two item rows
    mQuery.fFlags = 0;
    mQuery.pTitle = pTitle;
    mQuery.tTimeOut = 0;
    mQuery.fnMenuProc = nullptr;
    mQuery.iNumItems = 2;
    mQuery.pItems = Items;
    mQuery.iCurrent = bYes != 0 ? 1 : 0;
    mQuery.iHelpID = VELKGetHelpSection();  // F1 shows the help of the screen that asked

    const VELKINDEX iResult = VELKPopupMenu(&mQuery);
    VELKSetCursorPos(iOldX, iOldY);
    return iResult == kChoseYes ? 1 : 0;
}

// Callers take anything but 1 as "stay", so a title that cannot be had
// refuses the exit rather than confirming it unasked.
VELKNUM VELKExitMenu(void)
{
    const std::size_t uNameLen = strnlen(szAppName, sizeof szAppName - 1);
    const std::size_t uBytes = uNameLen != 0 ? uNameLen + 6 : sizeof kExitWord;
    auto *pTitle = static_cast<char *>(PCFarMalloc(uBytes));
    if (pTitle == nullptr)
        return 0;
    std::memcpy(pTitle, kExitWord, sizeof kExitWord);
    if (uNameLen != 0) {
        pTitle[4] = ' ';
        std::memcpy(pTitle + 5, szAppName, uNameLen);
        pTitle[5 + uNameLen] = '\0';
    }
    const VELKNUM bExit = VELKQueryMenu(pTitle, 1);
    PCFarFree(pTitle);
    return bExit;
}
