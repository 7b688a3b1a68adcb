// The drawing primitives: the hardware cursor, single cells, lines, strings,
// rectangles (save, restore, fill, clear, scroll) and highlight bars. They
// write straight into text memory, two bytes a cell (character, attribute),
// rows 2 x iScnWidth bytes apart; the only video service called is the one
// that moves the cursor.
//
// Each primitive first tests that the screen is set up (fatal if not), then
// that what it draws lies wholly on the screen (a bad-argument report if
// not, and nothing is drawn or clipped). Corners given in the wrong order
// are rejected the same way, so nothing is ever written outside the screen;
// an end one before its start is an empty line or rectangle and draws
// nothing without a report.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velk/velk.h"
#include "velk/velkint.h"

void VELKReportFatal(const char *pMessage)
{
    std::printf("%s", pMessage);
    std::exit(1);  // flushes standard output on the way out
}

void VELKReportBadArgument(const char *pMessage)
{
    VELKSetCursorPos(0, 0);
    std::printf("%s", pMessage);
    std::fflush(stdout);  // the console shows it at once, as DOS does
}

namespace {

void RequireScreen(const char *pMessage)
{
    if (lpScnOrigin == nullptr)
        VELKReportFatal(pMessage);
}

bool IsColumn(int iX) { return iX >= 0 && iX < iScnWidth; }
bool IsRow(int iY) { return iY >= 0 && iY < iScnHeight; }

// A run from iStart to iEnd inclusive; iEnd one before iStart is empty.
bool IsOrdered(int iStart, int iEnd) { return iEnd >= iStart - 1; }

bool IsHorizRun(int iSX, int iDX, int iY)
{
    return IsColumn(iSX) && IsColumn(iDX) && IsRow(iY) && IsOrdered(iSX, iDX);
}

bool IsRect(int iSX, int iSY, int iDX, int iDY)
{
    return IsColumn(iSX) && IsColumn(iDX) && IsRow(iSY) && IsRow(iDY) && IsOrdered(iSX, iDX) &&
           IsOrdered(iSY, iDY);
}

// A scroll moves at least one row, so its rectangle needs one.
bool IsScrollRect(int iSX, int iSY, int iDX, int iDY)
{
    return IsRect(iSX, iSY, iDX, iDY) && iDY >= iSY;
}

uint8_t *CellAt(int iX, int iY)
{
    return lpScnOrigin + 2 * static_cast<std::size_t>(iX) +
           2 * static_cast<std::size_t>(iScnWidth) * static_cast<std::size_t>(iY);
}

// Foreground rule: the new foreground over the cell's own background.
void PutForeground(uint8_t *pCell, VELKCHAR cChar, VELKCOLOUR cColour)
{
    pCell[0] = static_cast<uint8_t>(cChar);
    pCell[1] = static_cast<uint8_t>(cColour | (pCell[1] & 0xF0));
}

std::size_t RowBytes(int iSX, int iDX) { return 2 * static_cast<std::size_t>(iDX - iSX + 1); }

// The row's place is found once: text memory is bytes, which the compiler
// must otherwise assume may overwrite the screen's origin and width.
void ClearRow(int iSX, int iDX, int iY)
{
    uint8_t *pCell = CellAt(iSX, iY);
    for (int iX = iSX; iX <= iDX; ++iX, pCell += 2) {
        pCell[0] = 0;
        pCell[1] &= 0xF0;
    }
}

void CopyRow(int iSX, int iDX, int iFromY, int iToY)
{
    std::memmove(CellAt(iSX, iToY), CellAt(iSX, iFromY), RowBytes(iSX, iDX));
}

}  // namespace

// ---------------------------------------------------------------------------
// The cursor

void VELKSetCursorPos(VELKPOS iX, VELKPOS iY)
{
    RequireScreen("VELKSetCursorPos(): Screen uninitialised.\n");
    PCInt10SetCursor(static_cast<uint8_t>(iScnPage), static_cast<uint8_t>(iY),
                     static_cast<uint8_t>(iX));
}

// Reads the BIOS's record of the cursor, so it works as soon as the video
// data area is known, even on a display whose mode was refused.
void VELKGetCursorPos(VELKPOS *iX, VELKPOS *iY)
{
    if (lpVideoData == nullptr)
        VELKReportFatal("VELKGetCursorPos(): Screen uninitialised.\n");
    if (iX == nullptr || iY == nullptr) {
        VELKReportBadArgument("VELKGetCursorPos(): NULL position pointer.");
        return;
    }
    const tagCursor &cursor = lpVideoData->CursorPos[iScnPage & 7];
    *iX = cursor.uX;
    *iY = cursor.uY;
}

// Parks the cursor in the top-left cell; it stays visible there.
void VELKHideCursor(void)
{
    RequireScreen("VELKHideCursor(): Screen uninitialised.\n");
    PCInt10SetCursor(static_cast<uint8_t>(iScnPage), 0, 0);
}

// ---------------------------------------------------------------------------
// Cells, lines and strings (foreground rule)

void VELKPlotChar(VELKPOS iX, VELKPOS iY, VELKCHAR cChar, VELKCOLOUR cColour)
{
    RequireScreen("VELKPlotChar(): Screen uninitialised.\n");
    if (!IsColumn(iX) || !IsRow(iY)) {
        VELKReportBadArgument("VELKPlotChar(): Attempt to plot outside of the screen.");
        return;
    }
    PutForeground(CellAt(iX, iY), cChar, cColour);
}

void VELKDrawHorizLine(VELKPOS iSX, VELKPOS iDX, VELKPOS iY, VELKCHAR cChar, VELKCOLOUR cColour)
{
    RequireScreen("VELKDrawHorizLine(): Screen uninitialised.\n");
    if (!IsHorizRun(iSX, iDX, iY)) {
        VELKReportBadArgument("VELKDrawHorizLine(): Attempt to draw outside of the screen.");
        return;
    }
    uint8_t *pCell = CellAt(iSX, iY);
    for (int iX = iSX; iX <= iDX; ++iX, pCell += 2)
        PutForeground(pCell, cChar, cColour);
}

void VELKDrawVertLine(VELKPOS iX, VELKPOS iSY, VELKPOS iDY, VELKCHAR cChar, VELKCOLOUR cColour)
{
    RequireScreen("VELKDrawVertLine(): Screen uninitialised.\n");
    if (!IsColumn(iX) || !IsRow(iSY) || !IsRow(iDY) || !IsOrdered(iSY, iDY)) {
        VELKReportBadArgument("VELKDrawVertLine(): Attempt to draw outside of the screen.");
        return;
    }
    for (int iY = iSY; iY <= iDY; ++iY)
        PutForeground(CellAt(iX, iY), cChar, cColour);
}

// A string that does not fit is rejected whole, never clipped or wrapped.
void VELKDrawString(VELKPOS iX, VELKPOS iY, VELKTYPE iStyle, const char *pString,
                    VELKCOLOUR cColour)
{
    RequireScreen("VELKDrawString(): Screen uninitialised.\n");
    if (pString == nullptr) {
        VELKReportBadArgument("VELKDrawString(): Null string address.\n");
        return;
    }
    // Wide arithmetic: a long string or a far-off column must not wrap
    // round onto the screen.
    const long lLength = static_cast<long>(std::strlen(pString));
    if (lLength == 0)
        return;
    long lStart;
    switch (iStyle) {
    case VELK_ALIGN_LEFT: lStart = iX; break;
    case VELK_ALIGN_RIGHT: lStart = iX - (lLength - 1); break;
    case VELK_ALIGN_CENTRE: lStart = iX - lLength / 2; break;
    default: return;
    }
    if (lStart < 0 || lStart + lLength - 1 >= iScnWidth || !IsRow(iY)) {
        VELKReportBadArgument("VELKDrawString(): Attempt to draw outside of the screen.");
        return;
    }
    uint8_t *pCell = CellAt(static_cast<int>(lStart), iY);
    for (long l = 0; l < lLength; ++l, pCell += 2)
        PutForeground(pCell, pString[l], cColour);
}

// ---------------------------------------------------------------------------
// Rectangles

tagSavedRect SavedRects[VELK_MAX_SAVED] = {};
int16_t iSavedRects = 0;

namespace {

// A box is centred when its corners are those centring its size gives.
VELKBOOL IsCentredBox(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY)
{
    VELKPOS iCX = 0, iCY = 0, iCDX = 0, iCDY = 0;
    VELKCalcCentredFrame(static_cast<VELKDIM>(iDX - iSX + 1), static_cast<VELKDIM>(iDY - iSY + 1),
                         &iCX, &iCY, &iCDX, &iCDY);
    return iCX == iSX && iCY == iSY ? 1 : 0;
}

void NoteSavedRect(VELKFARBUF lpBuffer, VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY)
{
    if (iSavedRects >= VELK_MAX_SAVED)
        return;  // not moved when the screen changes size, only kept
    SavedRects[iSavedRects++] =
        tagSavedRect{lpBuffer, iSX, iSY, iDX, iDY, IsCentredBox(iSX, iSY, iDX, iDY), 0};
}

// The entry of a buffer, or -1.
int16_t FindSavedRect(VELKFARBUF lpBuffer)
{
    for (int16_t i = 0; i < iSavedRects; ++i)
        if (SavedRects[i].lpBuffer == lpBuffer)
            return i;
    return -1;
}

}  // namespace

void VELKForgetSavedRect(VELKFARBUF lpBuffer)
{
    const int16_t i = FindSavedRect(lpBuffer);
    if (i < 0)
        return;
    for (int16_t j = i; j + 1 < iSavedRects; ++j)
        SavedRects[j] = SavedRects[j + 1];
    --iSavedRects;
}

void VELKForgetSavedRects(void) { iSavedRects = 0; }

void VELKFollowSavedRect(VELKFARBUF lpBuffer, VELKPOS *pSX, VELKPOS *pSY, VELKPOS *pDX,
                         VELKPOS *pDY)
{
    const int16_t i = FindSavedRect(lpBuffer);
    if (i < 0 || lpBuffer == nullptr)
        return;
    *pSX = SavedRects[i].iSX;
    *pSY = SavedRects[i].iSY;
    *pDX = SavedRects[i].iDX;
    *pDY = SavedRects[i].iDY;
}

void VELKCopyRectOut(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKFARBUF lpTo)
{
    const std::size_t uRowBytes = RowBytes(iSX, iDX);
    for (int iY = iSY; iY <= iDY; ++iY, lpTo += uRowBytes)
        std::memcpy(lpTo, CellAt(iSX, iY), uRowBytes);
}

void VELKCopyRectIn(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, const uint8_t *lpFrom,
                    VELKDIM iFromWidth)
{
    const std::size_t uRowBytes = RowBytes(iSX, iDX);
    const std::size_t uFromBytes = 2u * static_cast<std::size_t>(iFromWidth);
    for (int iY = iSY; iY <= iDY; ++iY, lpFrom += uFromBytes)
        std::memcpy(CellAt(iSX, iY), lpFrom, uRowBytes);
}

// The buffer holds the cells row by row, character then attribute, with no
// header: the caller keeps the rectangle it belongs to. The rectangle is also
// kept beside it until it is put back, so that a screen that changes size
// can move the box (VELKResizeScreen).
VELKFARBUF VELKSaveRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY)
{
    RequireScreen("VELKSaveRect(): Screen uninitialised.\n");
    if (!IsRect(iSX, iSY, iDX, iDY)) {
        VELKReportBadArgument("VELKSaveRect(): Attempt to blit an area outside of the screen.");
        return nullptr;
    }
    const std::size_t uRowBytes = RowBytes(iSX, iDX);
    const std::size_t uBytes = uRowBytes * static_cast<std::size_t>(iDY - iSY + 1);
    // An empty rectangle still gets a block, so that its restore has
    // something to release.
    auto *lpBuffer = static_cast<VELKFARBUF>(PCFarMalloc(uBytes > 0 ? uBytes : 1));
    if (lpBuffer == nullptr)
        return nullptr;  // out of memory is silent
    VELKFARBUF lpTo = lpBuffer;
    for (int iY = iSY; iY <= iDY; ++iY, lpTo += uRowBytes)
        std::memcpy(lpTo, CellAt(iSX, iY), uRowBytes);
    NoteSavedRect(lpBuffer, iSX, iSY, iDX, iDY);
    return lpBuffer;
}

// Walks the buffer by the rectangle given here, so a saved block can go back
// at another place of the same size. Releases the buffer once written; a
// rejected rectangle leaves it untouched, and a null buffer (a save that
// failed) is never read.
void VELKRestoreRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKFARBUF lpBuffer)
{
    RequireScreen("VELKRestoreRect(): Screen uninitialised.\n");
    // A box the screen's new size moved (or cut) goes back where it is now.
    const int16_t iSaved = lpBuffer != nullptr ? FindSavedRect(lpBuffer) : -1;
    if (iSaved >= 0 && SavedRects[iSaved].bMoved != 0) {
        iSX = SavedRects[iSaved].iSX;
        iSY = SavedRects[iSaved].iSY;
        iDX = SavedRects[iSaved].iDX;
        iDY = SavedRects[iSaved].iDY;
    }
    if (!IsRect(iSX, iSY, iDX, iDY)) {
        VELKReportBadArgument("VELKRestoreRect(): Attempt to blit an area outside of the screen.");
        return;
    }
    if (lpBuffer == nullptr)
        return;
    const std::size_t uRowBytes = RowBytes(iSX, iDX);
    const uint8_t *lpFrom = lpBuffer;
    for (int iY = iSY; iY <= iDY; ++iY, lpFrom += uRowBytes)
        std::memcpy(CellAt(iSX, iY), lpFrom, uRowBytes);
    VELKForgetSavedRect(lpBuffer);
    PCFarFree(lpBuffer);
}

// Whole-byte rule: a background of 8 or more sets the blink bit.
void VELKFillRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKCHAR cChar,
                  VELKCOLOUR cFGColour, VELKCOLOUR cBGColour)
{
    RequireScreen("VELKFillRect(): Screen uninitialised.\n");
    if (!IsRect(iSX, iSY, iDX, iDY)) {
        VELKReportBadArgument("VELKFillRect(): Attempt to fill an area outside of the screen.");
        return;
    }
    const auto uAttr = static_cast<uint8_t>((cBGColour << 4) | cFGColour);
    for (int iY = iSY; iY <= iDY; ++iY) {
        for (int iX = iSX; iX <= iDX; ++iX) {
            uint8_t *pCell = CellAt(iX, iY);
            pCell[0] = static_cast<uint8_t>(cChar);
            pCell[1] = uAttr;
        }
    }
}

// Character 0 (shown blank) with foreground 0; backgrounds and blink stay.
void VELKClearRect(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY)
{
    RequireScreen("VELKClearRect(): Screen uninitialised.\n");
    if (!IsRect(iSX, iSY, iDX, iDY)) {
        VELKReportBadArgument("VELKClearRect(): Attempt to clear an area outside of the screen.");
        return;
    }
    for (int iY = iSY; iY <= iDY; ++iY)
        ClearRow(iSX, iDX, iY);
}

void VELKScrollRectUp(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY)
{
    RequireScreen("VELKScrollRectUp(): Screen uninitialised.\n");
    if (!IsScrollRect(iSX, iSY, iDX, iDY)) {
        VELKReportBadArgument(
            "VELKScrollRectUp(): Attempt to scroll an area outside of the screen.");
        return;
    }
    for (int iY = iSY + 1; iY <= iDY; ++iY)
        CopyRow(iSX, iDX, iY, iY - 1);
    ClearRow(iSX, iDX, iDY);
}

void VELKScrollRectDown(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY)
{
    RequireScreen("VELKScrollRectDown(): Screen uninitialised.\n");
    if (!IsScrollRect(iSX, iSY, iDX, iDY)) {
        VELKReportBadArgument(
            "VELKScrollRectDown(): Attempt to scroll an area outside of the screen.");
        return;
    }
    for (int iY = iDY - 1; iY >= iSY; --iY)
        CopyRow(iSX, iDX, iY, iY + 1);
    ClearRow(iSX, iDX, iSY);
}

// ---------------------------------------------------------------------------
// Highlight bars

namespace {

// [screen type][highlighted][selected]
constexpr uint8_t kFieldAttr[2][2][2] = {
    {{0x07, 0x0F}, {0x70, 0xF0}},  // monochrome
    {{0x1F, 0x1E}, {0x71, 0xF1}},  // colour
};

}  // namespace

// Recolours the cells of a menu field and leaves their characters.
void VELKHiliteField(VELKPOS iSX, VELKPOS iDX, VELKPOS iY, VELKBOOL bSelected, VELKBOOL bHiLite)
{
    RequireScreen("VELKHiliteField(): Screen uninitialised.\n");
    if (!IsHorizRun(iSX, iDX, iY)) {
        VELKReportBadArgument("VELKHiliteField(): Attempt to hilite outside of the screen.");
        return;
    }
    const uint8_t uAttr = kFieldAttr[iScnType != 0][bHiLite != 0][bSelected != 0];
    for (int iX = iSX; iX <= iDX; ++iX)
        CellAt(iX, iY)[1] = uAttr;
}
