// Box frames, the screen metrics, frame placement and the window stack.
//
// A window is a caller-owned tagFrame. Opening one saves the screen under
// it, draws its frame and pushes it; closing the top one puts the saved
// screen back and pops it, so windows close in the reverse order of opening
// and closing them all gives back the screen exactly as it was. Placement
// keeps the signed 16-bit arithmetic of the position numbers: divisions
// drop the remainder toward zero and the corners are 16-bit values.
#include <cstdint>

#include "velk/velk.h"
#include "velk/velkint.h"

tagFrame *Frames[VELK_MAX_FRAMES] = {};
int16_t iCurrFrame = 0;

// ---------------------------------------------------------------------------
// Box frames

namespace {

struct FrameChars {
    uint8_t uHoriz, uVert, uTopLeft, uTopRight, uBottomRight, uBottomLeft, uLeftTee, uRightTee;
};

// Code page 437 line-drawing characters.
constexpr FrameChars kSingleLine = {0xC4, 0xB3, 0xDA, 0xBF, 0xD9, 0xC0, 0xC3, 0xB4};
constexpr FrameChars kDoubleLine = {0xCD, 0xBA, 0xC9, 0xBB, 0xBC, 0xC8, 0xCC, 0xB9};

VELKCHAR AsChar(uint8_t u) { return static_cast<VELKCHAR>(u); }

}  // namespace

// A filled box with its border. No test of its own: each piece runs the
// tests of the primitive that draws it, so a box partly off the screen gets
// the pieces that fit and one report for each that does not. The divider of
// a titled box always goes on row iSY + 2, even below a box two rows high.
void VELKDrawFrame(VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY, VELKBOOL bTitle,
                   VELKWORD wStyle, VELKCOLOUR cFGColour, VELKCOLOUR cBGColour)
{
    const FrameChars &c = wStyle == 0 ? kSingleLine : kDoubleLine;
    VELKFillRect(iSX, iSY, iDX, iDY, 0x20, 0, cBGColour);
    VELKDrawHorizLine(iSX, iDX, iSY, AsChar(c.uHoriz), cFGColour);
    VELKDrawHorizLine(iSX, iDX, iDY, AsChar(c.uHoriz), cFGColour);
    VELKDrawVertLine(iSX, iSY, iDY, AsChar(c.uVert), cFGColour);
    VELKDrawVertLine(iDX, iSY, iDY, AsChar(c.uVert), cFGColour);
    VELKPlotChar(iSX, iSY, AsChar(c.uTopLeft), cFGColour);
    VELKPlotChar(iDX, iSY, AsChar(c.uTopRight), cFGColour);
    VELKPlotChar(iDX, iDY, AsChar(c.uBottomRight), cFGColour);
    VELKPlotChar(iSX, iDY, AsChar(c.uBottomLeft), cFGColour);
    if (bTitle != 0) {
        const auto iDivider = static_cast<VELKPOS>(iSY + 2);
        VELKDrawHorizLine(iSX, iDX, iDivider, AsChar(c.uHoriz), cFGColour);
        VELKPlotChar(iSX, iDivider, AsChar(c.uLeftTee), cFGColour);
        VELKPlotChar(iDX, iDivider, AsChar(c.uRightTee), cFGColour);
    }
}

// ---------------------------------------------------------------------------
// Screen metrics

namespace {

struct ColourPair {
    VELKCOLOUR cMono, cColour;
};

// Metrics 3 and up: the library's standard colours.
constexpr int kFirstColourMetric = 3;
constexpr ColourPair kMetricColours[] = {
    {0, 1},    // 3  window and menu background; start-up and desktop background
    {15, 14},  // 4  border and title of an active window or menu
    {7, 15},   // 5  border and title of an inactive window or menu
    {7, 3},    // 6  desktop foreground; title-bar background
    {0, 1},    // 7  desktop background
    {7, 4},    // 8  error box background
    {0, 14},   // 9  error box text
    {7, 5},    // 10 information box background
    {0, 15},   // 11 information box text
    {7, 2},    // 12 help box and help screen background
    {0, 0},    // 13 help box and help screen text
    {0, 1},    // 14 title-bar border and title text
    {15, 3},   // 15 start-up screen foreground
};
constexpr int kMetricCount = kFirstColourMetric + sizeof kMetricColours / sizeof kMetricColours[0];

}  // namespace

// Answers from the zeroed globals before the screen is set up; only an
// unknown metric's report needs the screen.
int16_t VELKGetScreenMetric(VELKNUM iMetric)
{
    switch (iMetric) {
    case VELK_METRIC_WIDTH: return iScnWidth;
    case VELK_METRIC_HEIGHT: return iScnHeight;
    case VELK_METRIC_TYPE: return iScnType;
    default: break;
    }
    if (iMetric < kFirstColourMetric || iMetric >= kMetricCount) {
        VELKReportBadArgument("VELKGetScreenMetric(): Unknown metric.");
        return 0;
    }
    const ColourPair &pair = kMetricColours[iMetric - kFirstColourMetric];
    return VELKPickColour(pair.cMono, pair.cColour);
}

// ---------------------------------------------------------------------------
// Placement

// Centred in the rows below the title bar; an odd spare column or row goes
// to the right of or below the box. A box larger than the screen gets
// corners off it, which the primitives then refuse.
void VELKCalcCentredFrame(VELKDIM iWidth, VELKDIM iHeight, VELKPOS *pSX, VELKPOS *pSY, VELKPOS *pDX,
                          VELKPOS *pDY)
{
    if (pSX == nullptr || pSY == nullptr || pDX == nullptr || pDY == nullptr) {
        VELKReportBadArgument("VELKCalcCentredFrame(): NULL position pointer.");
        return;
    }
    const auto iSpareX = static_cast<int16_t>(iScnWidth - iWidth);
    const auto iSpareY = static_cast<int16_t>(iScnHeight - iTitleHt - iHeight);
    const auto iLeft = static_cast<int16_t>(iSpareX / 2);
    const auto iTop = static_cast<int16_t>(iSpareY / 2 + iTitleHt);
    *pSX = iLeft;
    *pSY = iTop;
    *pDX = static_cast<int16_t>(iLeft + iWidth - 1);
    *pDY = static_cast<int16_t>(iTop + iHeight - 1);
}

void VELKCalcAbsoluteFrame(VELKTYPE iType, VELKPOS iSX, VELKPOS iSY, VELKPOS iDX, VELKPOS iDY,
                           VELKPOS *pSX, VELKPOS *pSY, VELKPOS *pDX, VELKPOS *pDY)
{
    if (pSX == nullptr || pSY == nullptr || pDX == nullptr || pDY == nullptr) {
        VELKReportBadArgument("VELKCalcAbsoluteFrame(): NULL position pointer.");
        return;
    }
    switch (iType) {
    case VELK_POS_ABSOLUTE:
        *pSX = iSX;
        *pSY = iSY;
        *pDX = iDX;
        *pDY = iDY;
        break;
    case VELK_POS_SIZED: {
        // A negative corner counts back from the right or bottom edge.
        const auto iLeft = static_cast<int16_t>(iSX >= 0 ? iSX : iScnWidth + iSX - 1);
        const auto iTop = static_cast<int16_t>(iSY >= 0 ? iSY : iScnHeight + iSY - 1);
        *pSX = iLeft;
        *pSY = iTop;
        *pDX = static_cast<int16_t>(iLeft + iDX - 1);
        *pDY = static_cast<int16_t>(iTop + iDY - 1);
        break;
    }
    case VELK_POS_CENTRED: VELKCalcCentredFrame(iSX, iSY, pSX, pSY, pDX, pDY); break;
    default:
        *pSX = 0;
        *pSY = 0;
        *pDX = 0;
        *pDY = 0;
        break;
    }
}

// ---------------------------------------------------------------------------
// The window stack

namespace {

struct Corners {
    VELKPOS iSX = 0, iSY = 0, iDX = 0, iDY = 0;
};

Corners CornersOf(const tagFrame &frame)
{
    Corners c;
    VELKCalcAbsoluteFrame(frame.iPosType, frame.iSX, frame.iSY, frame.iDX, frame.iDY, &c.iSX,
                          &c.iSY, &c.iDX, &c.iDY);
    return c;
}

// The frame and the centred title, in the look of the given border colour.
void PaintWindow(const tagFrame &frame, VELKCOLOUR cBorder)
{
    const Corners c = CornersOf(frame);
    const VELKBOOL bTitle = (frame.fFlags & VELK_FRAME_TITLE) != 0 ? 1 : 0;
    const VELKWORD wStyle = (frame.fFlags & VELK_FRAME_DOUBLE) != 0 ? 1 : 0;
    VELKDrawFrame(c.iSX, c.iSY, c.iDX, c.iDY, bTitle, wStyle, cBorder, VELKPickColour(0, 1));
    if (bTitle != 0) {
        const auto iCentre =
            static_cast<VELKPOS>(c.iSX + 1 + static_cast<int16_t>(c.iDX - c.iSX) / 2);
        VELKDrawString(iCentre, static_cast<VELKPOS>(c.iSY + 1), VELK_ALIGN_CENTRE, frame.pTitle,
                       cBorder);
    }
}

VELKCOLOUR ActiveBorder() { return VELKPickColour(15, 14); }
VELKCOLOUR InactiveBorder() { return VELKPickColour(7, 15); }

}  // namespace

// A window that does not fit is still pushed: its save reports and gives no
// buffer, and its frame gets the pieces that fit.
void VELKCreateWindow(tagFrame *pFrame)
{
    if (pFrame == nullptr) {
        VELKReportBadArgument("VELKCreateFrame(): NULL frame pointer.");
        return;
    }
    if (iCurrFrame >= VELK_MAX_FRAMES) {
        VELKReportBadArgument("VELKCreateFrame(): No room on frame stack.");
        return;
    }
    Frames[iCurrFrame++] = pFrame;
    const Corners c = CornersOf(*pFrame);
    pFrame->lpFrameBuf = VELKSaveRect(c.iSX, c.iSY, c.iDX, c.iDY);
    PaintWindow(*pFrame, ActiveBorder());
}

// A window whose save failed is only popped: there is nothing to put back.
void VELKDestroyWindow(void)
{
    if (iCurrFrame <= 0) {
        VELKReportBadArgument("VELKDestroyFrame(): No frame on stack.");
        return;
    }
    tagFrame &frame = *Frames[iCurrFrame - 1];
    const Corners c = CornersOf(frame);
    VELKRestoreRect(c.iSX, c.iSY, c.iDX, c.iDY, frame.lpFrameBuf);
    Frames[--iCurrFrame] = nullptr;
}

// Redraws the top window's frame, which blanks its content; the screen saved
// under it is not touched.
void VELKDrawWindow(VELKNUM iState)
{
    if (iCurrFrame <= 0) {
        VELKReportBadArgument("VELKDrawFrame(): No frame to draw.");
        return;
    }
    PaintWindow(*Frames[iCurrFrame - 1], iState == 1 ? ActiveBorder() : InactiveBorder());
}

// ---------------------------------------------------------------------------
// A screen that changes size

namespace {

// Where a box goes on the screen's new size: a centred one is centred again;
// any other keeps its place, moved left or up as far as it must to stay on
// the screen, and is cut where it is larger than the screen.
void PlaceAgain(tagSavedRect &r)
{
    const auto iWidth = static_cast<VELKDIM>(r.iDX - r.iSX + 1);
    const auto iHeight = static_cast<VELKDIM>(r.iDY - r.iSY + 1);
    VELKPOS iSX = r.iSX;
    VELKPOS iSY = r.iSY;
    if (r.bCentred != 0) {
        VELKPOS iDX = 0, iDY = 0;
        VELKCalcCentredFrame(iWidth, iHeight, &iSX, &iSY, &iDX, &iDY);
    } else {
        if (iSX + iWidth > iScnWidth)
            iSX = static_cast<VELKPOS>(iScnWidth - iWidth);
        if (iSY + iHeight > iScnHeight)
            iSY = static_cast<VELKPOS>(iScnHeight - iHeight);
    }
    if (iSX < 0)
        iSX = 0;
    if (iSY < 0)
        iSY = 0;
    r.iSX = iSX;
    r.iSY = iSY;
    r.iDX = static_cast<VELKPOS>(iSX + iWidth - 1 < iScnWidth ? iSX + iWidth - 1 : iScnWidth - 1);
    r.iDY =
        static_cast<VELKPOS>(iSY + iHeight - 1 < iScnHeight ? iSY + iHeight - 1 : iScnHeight - 1);
    r.bMoved = 1;
}

// The user's screen of the start, as big as the screen is now: what of it
// fits, the rest blank.
void ResizeOldScreen(VELKDIM iOldWidth, VELKDIM iOldHeight)
{
    if (lpOldScreen == nullptr)
        return;
    const std::size_t uBytes =
        2u * static_cast<std::size_t>(iScnWidth) * static_cast<std::size_t>(iScnHeight);
    auto *lpNew = static_cast<VELKFARBUF>(PCFarMalloc(uBytes));
    if (lpNew == nullptr)
        return;
    for (int iY = 0; iY < iScnHeight; ++iY) {
        for (int iX = 0; iX < iScnWidth; ++iX) {
            uint8_t *pTo = lpNew + 2 * (iY * iScnWidth + iX);
            if (iX < iOldWidth && iY < iOldHeight) {
                const uint8_t *pFrom = lpOldScreen + 2 * (iY * iOldWidth + iX);
                pTo[0] = pFrom[0];
                pTo[1] = pFrom[1];
            } else {
                pTo[0] = 0x20;
                pTo[1] = 0x07;
            }
        }
    }
    PCFarFree(lpOldScreen);
    lpOldScreen = lpNew;
}

}  // namespace

// Every box is lifted off, newest first, its cells kept aside and the cells
// under it put back; the display takes the terminal's size; the desktop is
// painted across it; and the boxes go back, oldest first, each saving what
// is under it at its new place. A cursor inside a box moves with it.
void VELKResizeScreen(void)
{
    if (lpScnOrigin == nullptr || lpVideoData == nullptr)
        return;
    const VELKDIM iOldWidth = iScnWidth;
    const VELKDIM iOldHeight = iScnHeight;
    VELKFARBUF lpImages[VELK_MAX_SAVED] = {};
    for (int16_t i = static_cast<int16_t>(iSavedRects - 1); i >= 0; --i) {
        const tagSavedRect &r = SavedRects[i];
        const std::size_t uBytes = 2u * static_cast<std::size_t>(r.iDX - r.iSX + 1) *
                                   static_cast<std::size_t>(r.iDY - r.iSY + 1);
        lpImages[i] = static_cast<VELKFARBUF>(PCFarMalloc(uBytes > 0 ? uBytes : 1));
        if (lpImages[i] != nullptr)
            VELKCopyRectOut(r.iSX, r.iSY, r.iDX, r.iDY, lpImages[i]);
        VELKCopyRectIn(r.iSX, r.iSY, r.iDX, r.iDY, r.lpBuffer,
                       static_cast<VELKDIM>(r.iDX - r.iSX + 1));
    }
    VELKPOS iCurX = 0, iCurY = 0;
    VELKGetCursorPos(&iCurX, &iCurY);

    PCResizeDisplay();
    iScnWidth = static_cast<int16_t>(lpVideoData->wNumColumns);
    iScnHeight = static_cast<int16_t>(lpVideoData->uNumRows + 1);
    lpScnOrigin =
        PCFarAddress(lpVideoData->uMode == 7 ? 0xB000 : 0xB800, lpVideoData->wBufferOffset);
    ResizeOldScreen(iOldWidth, iOldHeight);
    VELKPaintDesktop();

    VELKPOS iNewCurX = iCurX < iScnWidth ? iCurX : static_cast<VELKPOS>(iScnWidth - 1);
    VELKPOS iNewCurY = iCurY < iScnHeight ? iCurY : static_cast<VELKPOS>(iScnHeight - 1);
    for (int16_t i = 0; i < iSavedRects; ++i) {
        tagSavedRect &r = SavedRects[i];
        const tagSavedRect old = r;
        const auto iOldWidthOfBox = static_cast<VELKDIM>(old.iDX - old.iSX + 1);
        PlaceAgain(r);
        const auto iNewWidthOfBox = static_cast<VELKDIM>(r.iDX - r.iSX + 1);
        // What lies under the box now, in its own buffer, rows as wide as
        // the box is now (a box that was cut keeps the cut).
        VELKCopyRectOut(r.iSX, r.iSY, r.iDX, r.iDY, r.lpBuffer);
        if (lpImages[i] != nullptr) {
            VELKCopyRectIn(r.iSX, r.iSY, r.iDX, r.iDY, lpImages[i], iOldWidthOfBox);
            PCFarFree(lpImages[i]);
        }
        if (iCurX >= old.iSX && iCurX <= old.iDX && iCurY >= old.iSY && iCurY <= old.iDY &&
            !(iCurX == 0 && iCurY == 0)) {
            iNewCurX = static_cast<VELKPOS>(iCurX + r.iSX - old.iSX);
            iNewCurY = static_cast<VELKPOS>(iCurY + r.iSY - old.iSY);
            if (iNewCurX > r.iSX + iNewWidthOfBox - 1)
                iNewCurX = static_cast<VELKPOS>(r.iSX + iNewWidthOfBox - 1);
            if (iNewCurY > r.iDY)
                iNewCurY = r.iDY;
        }
    }
    VELKSetCursorPos(iNewCurX, iNewCurY);
}
