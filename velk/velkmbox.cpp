// Message boxes and the "Please Wait" box.
//
// A message box measures its text in a private copy, where each carriage
// return that ends a line becomes a NUL, so every line is a string of its
// own; the copy goes back to the heap as soon as the lines are drawn, before
// the key wait, so boxes opened over this one by hot keys never share it.
//
// A text too big for the screen is cut to what fits rather than drawn partly
// off it: lines past the last row the box can hold are left out, and each
// line is cut to the widest the screen allows (screen width less 4; 76
// characters and 17 lines on 80 x 25 below a 3-row title bar).
#include <cstring>

#include "velk/velk.h"
#include "velk/velkint.h"

VELKFARBUF lpWaitBuf = nullptr;

namespace {

const char kPrompt[] = "Press [ESC] to continue";
const char kWaitText[] = "Please Wait";
constexpr VELKDIM kPromptLength = sizeof kPrompt - 1;  // the box is never narrower
constexpr VELKDIM kWaitWidth = 15;
constexpr VELKDIM kWaitHeight = 5;
constexpr char kLineEnd = '\r';

struct tagBox {
    VELKPOS iSX, iSY, iDX, iDY;
};

// Border and the empty column inside it, on each side.
VELKDIM WidestLineThatFits() { return static_cast<VELKDIM>(iScnWidth - 4); }

// Border, empty row, prompt, empty row, border: five rows besides the lines.
VELKNUM MostLinesThatFit()
{
    const int iRows = iScnHeight - iTitleHt - 5;
    return static_cast<VELKNUM>(iRows > 0 ? iRows : 0);
}

bool BoxIsOnScreen(const tagBox &box)
{
    return box.iSX >= 0 && box.iSY >= 0 && box.iDX < iScnWidth && box.iDY < iScnHeight;
}

tagBox CentredBox(VELKDIM iWidth, VELKDIM iHeight)
{
    tagBox box{};
    VELKCalcCentredFrame(iWidth, iHeight, &box.iSX, &box.iSY, &box.iDX, &box.iDY);
    return box;
}

struct tagMeasure {
    VELKNUM iNumLines;
    VELKDIM iMaxStrLen;
};

// Splits the copy into lines in place and measures the ones that will be
// shown. A carriage return at the very end adds no empty line; two in a row
// make an empty line between them.
tagMeasure SplitLines(char *pCopy)
{
    tagMeasure m{0, kPromptLength};
    const VELKNUM iMostLines = MostLinesThatFit();
    const VELKDIM iWidest = WidestLineThatFits();
    char *p = pCopy;
    while (*p != '\0' && m.iNumLines < iMostLines) {
        char *pEnd = p;
        while (*pEnd != '\0' && *pEnd != kLineEnd)
            ++pEnd;
        ++m.iNumLines;
        long lLength = pEnd - p;
        if (lLength > iWidest)
            lLength = iWidest;
        if (lLength > m.iMaxStrLen)
            m.iMaxStrLen = static_cast<VELKDIM>(lLength);
        if (*pEnd == kLineEnd) {
            *pEnd = '\0';
            ++pEnd;
        }
        p = pEnd;
    }
    return m;
}

// Draws the lines SplitLines left in the copy, each cut to iMaxStrLen.
void DrawLines(char *pCopy, const tagMeasure &m, const tagBox &box, VELKCOLOUR cColour)
{
    char *p = pCopy;
    for (VELKNUM i = 0; i < m.iNumLines; ++i) {
        const std::size_t uLength = std::strlen(p);
        char *pNext = p + uLength + 1;
        if (uLength > static_cast<std::size_t>(m.iMaxStrLen))
            p[m.iMaxStrLen] = '\0';
        const VELKPOS iRow = static_cast<VELKPOS>(box.iSY + 2 + i);
        VELKDrawString(box.iSX + 2, iRow, VELK_ALIGN_LEFT, p, cColour);
        p = pNext;
    }
}

void WaitForEscape()
{
    while (VELKWaitForKeyPress() != VELK_KEY_ESC) {}
}

}  // namespace

// If the copy or the saved cells cannot be had, no box goes up and no key
// is read: a box that could not be taken down again would leave the screen
// damaged. The same holds on a screen too small for even an empty box.
void VELKMessageBox(const char *pText, VELKCOLOUR cTextColour, VELKCOLOUR cBGColour)
{
    if (pText == nullptr) {
        VELKReportBadArgument("VELKMessageBox(): Null string address.\n");
        return;
    }
    const std::size_t uBytes = std::strlen(pText) + 1;
    auto *pCopy = static_cast<char *>(PCFarMalloc(uBytes));
    if (pCopy == nullptr)
        return;
    std::memcpy(pCopy, pText, uBytes);

    const tagMeasure m = SplitLines(pCopy);
    const tagBox box =
        CentredBox(static_cast<VELKDIM>(m.iMaxStrLen + 4), static_cast<VELKDIM>(m.iNumLines + 5));
    VELKFARBUF lpMsgBuf = nullptr;
    if (BoxIsOnScreen(box))
        lpMsgBuf = VELKSaveRect(box.iSX, box.iSY, box.iDX, box.iDY);
    if (lpMsgBuf == nullptr) {
        PCFarFree(pCopy);
        return;
    }

    VELKDrawFrame(box.iSX, box.iSY, box.iDX, box.iDY, 0, 0, cTextColour, cBGColour);
    DrawLines(pCopy, m, box, cTextColour);
    VELKDrawString(box.iSX + 2, box.iDY - 1, VELK_ALIGN_LEFT, kPrompt, cTextColour);
    PCFarFree(pCopy);

    // Exit stays refused until Esc is read, and is allowed afterwards
    // whatever it was before.
    VELKAllowExit(0);
    WaitForEscape();
    VELKAllowExit(1);

    VELKRestoreRect(box.iSX, box.iSY, box.iDX, box.iDY, lpMsgBuf);
}

void VELKHelpMessage(const char *pMessage)
{
    if (pMessage == nullptr) {
        VELKReportBadArgument("VELKHelpMessage(): Null string address.\n");
        return;
    }
    VELKMessageBox(pMessage, VELKPickColour(0, 0), VELKPickColour(7, 2));
}

void VELKInfoMessage(const char *pMessage)
{
    if (pMessage == nullptr) {
        VELKReportBadArgument("VELKInfoMessage(): Null string address.\n");
        return;
    }
    VELKMessageBox(pMessage, VELKPickColour(0, 15), VELKPickColour(7, 5));
}

void VELKErrorMessage(const char *pMessage)
{
    if (pMessage == nullptr) {
        VELKReportBadArgument("VELKErrorMessage(): Null string address.\n");
        return;
    }
    VELKMessageBox(pMessage, VELKPickColour(0, 14), VELKPickColour(7, 4));
}

// lpWaitBuf is the whole state: non-null while the box is up. If the cells
// under the box cannot be saved, nothing is drawn and the box counts as not
// shown, so the screen never keeps a box that cannot be taken down.
void VELKWaitMessage(VELKBOOL bShow)
{
    if (bShow != 0 && lpWaitBuf != nullptr) {
        VELKReportBadArgument("VELKWaitMessage(): Wait message already displayed.\n");
        return;
    }
    if (bShow == 0 && lpWaitBuf == nullptr) {
        VELKReportBadArgument("VELKWaitMessage(): Wait message not displayed.\n");
        return;
    }
    // Placed afresh on every call, for taking down as well as putting up.
    const tagBox box = CentredBox(kWaitWidth, kWaitHeight);
    if (bShow == 0) {
        VELKRestoreRect(box.iSX, box.iSY, box.iDX, box.iDY, lpWaitBuf);
        lpWaitBuf = nullptr;
        return;
    }
    lpWaitBuf = VELKSaveRect(box.iSX, box.iSY, box.iDX, box.iDY);
    if (lpWaitBuf == nullptr)
        return;

    const VELKCOLOUR cTextColour = VELKPickColour(15, 14);
    const VELKCOLOUR cBGColour = VELKPickColour(0, 1);
    // Background 9 sets the blink bit: the words blink, the border does not.
    const VELKCOLOUR cFlashColour = VELKPickColour(0, 9);
    VELKDrawFrame(box.iSX, box.iSY, box.iDX, box.iDY, 0, 0, cTextColour, cBGColour);
    VELKFillRect(box.iSX + 1, box.iSY + 1, box.iDX - 1, box.iDY - 1, ' ', cTextColour,
                 cFlashColour);
    VELKDrawString(box.iSX + 2, box.iSY + 2, VELK_ALIGN_LEFT, kWaitText, cTextColour);
}
