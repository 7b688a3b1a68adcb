// Taking over the screen at start-up, the application's desktop, and giving
// the user's screen back at the end. The screen globals live here.
#include <cstring>
#include <string>

#include "velk/velk.h"
#include "velk/velkint.h"

VELKVIDPTR lpVideoData = nullptr;
VELKSCNPTR lpScnOrigin = nullptr;  // null until the video mode is accepted
int16_t iScnWidth = 0;
int16_t iScnHeight = 0;
int16_t iScnType = 0;
int16_t iScnPage = 0;
int16_t iOldCurX = 0;
int16_t iOldCurY = 0;
VELKFARBUF lpOldScreen = nullptr;
int16_t iTitleHt = 0;
char szAppName[20] = {};
VELKABORTPROC fnExit = nullptr;
tagHelpSection *hAppHelp = nullptr;

namespace {

// The strings drawn in the title bar, kept to draw them again when the
// screen changes size: a left-aligned one keeps its column, a right-aligned
// one its distance from the right edge, a centred one from the middle.
struct tagTitleString {
    VELKPOS iFromAnchor;
    VELKPOS iY;
    VELKTYPE iStyle;
    char szText[81];
};
constexpr int16_t kMaxTitleStrings = 4;
tagTitleString TitleStrings[kMaxTitleStrings] = {};
int16_t iTitleStrings = 0;

VELKPOS AnchorOf(VELKTYPE iStyle)
{
    switch (iStyle) {
    case VELK_ALIGN_RIGHT: return iScnWidth;
    case VELK_ALIGN_CENTRE: return static_cast<VELKPOS>(iScnWidth / 2);
    default: return 0;
    }
}

void KeepTitleString(VELKPOS iX, VELKPOS iY, VELKTYPE iStyle, const char *pString)
{
    if (pString == nullptr || iTitleStrings >= kMaxTitleStrings)
        return;
    tagTitleString &t = TitleStrings[iTitleStrings++];
    t.iFromAnchor = static_cast<VELKPOS>(iX - AnchorOf(iStyle));
    t.iY = iY;
    t.iStyle = iStyle;
    const std::size_t uLength = strnlen(pString, sizeof t.szText - 1);
    std::memcpy(t.szText, pString, uLength);
    t.szText[uLength] = '\0';
}

void PaintTitleBarAndDesktop(void)
{
    VELKDrawFrame(0, 0, iScnWidth - 1, iTitleHt - 1, 0, 0, VELKPickColour(0, 1),
                  VELKPickColour(7, 3));
    VELKFillRect(0, iTitleHt, iScnWidth - 1, iScnHeight - 1, static_cast<VELKCHAR>(0xB0),
                 VELKPickColour(7, 3), VELKPickColour(0, 1));
}

constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kVideoDataOffset = 0x0049;
constexpr uint16_t kColourTextSegment = 0xB800;
constexpr uint16_t kMonoTextSegment = 0xB000;
constexpr uint16_t kMonoCRTPort = 0x3B4;

constexpr uint16_t kInitDone = 0;
constexpr uint16_t kInitNoMemory = 0xFFFF;
constexpr uint16_t kInitBadMode = 0xFFFE;

// The text segment of a video mode, or 0 for a mode the library cannot use.
uint16_t TextSegmentOfMode(uint8_t uMode)
{
    switch (uMode) {
    case 0:
    case 1:
    case 2:
    case 3: return kColourTextSegment;
    case 7: return kMonoTextSegment;
    default: return 0;
    }
}

}  // namespace

const char *VELKGetScreenFault(void)
{
    static std::string sFault;
    sFault = PCDisplayFault();
    return sFault.c_str();
}

uint16_t VELKInitScreen(void)
{
    lpVideoData = reinterpret_cast<VELKVIDPTR>(PCFarAddress(kBiosDataSegment, kVideoDataOffset));
    if (lpVideoData == nullptr)
        return kInitBadMode;

    const uint8_t uMode = lpVideoData->uMode;
    iScnWidth = static_cast<int16_t>(lpVideoData->wNumColumns);
    iScnHeight = static_cast<int16_t>(lpVideoData->uNumRows + 1);
    const uint16_t wPageOffset = lpVideoData->wBufferOffset;
    iScnPage = lpVideoData->uActivePage;
    iOldCurX = lpVideoData->CursorPos[iScnPage & 7].uX;
    iOldCurY = lpVideoData->CursorPos[iScnPage & 7].uY;
    // The type follows the controller's port, not the video mode.
    iScnType = lpVideoData->wCRTAddress == kMonoCRTPort ? 0 : 1;

    const uint16_t wSegment = TextSegmentOfMode(uMode);
    if (wSegment == 0)
        return kInitBadMode;
    lpScnOrigin = PCFarAddress(wSegment, wPageOffset);
    if (lpScnOrigin == nullptr)
        return kInitBadMode;

    VELKForgetSavedRects();
    iTitleStrings = 0;
    lpOldScreen = VELKSaveRect(0, 0, iScnWidth - 1, iScnHeight - 1);
    if (lpOldScreen == nullptr)
        return kInitNoMemory;
    // The user's screen is no box: it is put back only at the end.
    VELKForgetSavedRect(lpOldScreen);
    VELKHideCursor();
    VELKFillRect(0, 0, iScnWidth - 1, iScnHeight - 1, 0x20, VELKPickColour(15, 3),
                 VELKPickColour(0, 1));
    return kInitDone;
}

// Puts back the screen and cursor found at start-up. The primitives still
// draw afterwards; only the released copy is forgotten.
void VELKCleanUp(void)
{
    if (lpOldScreen != nullptr) {
        VELKRestoreRect(0, 0, iScnWidth - 1, iScnHeight - 1, lpOldScreen);
        lpOldScreen = nullptr;
    }
    VELKSetCursorPos(iOldCurX, iOldCurY);
}

void VELKDrawInitString(VELKPOS iX, VELKPOS iY, VELKTYPE iStyle, const char *pString)
{
    VELKDrawString(iX, iY, iStyle, pString, VELKPickColour(15, 11));
}

void VELKDrawTitleString(VELKPOS iX, VELKPOS iY, VELKTYPE iStyle, const char *pString)
{
    VELKDrawString(iX, iY, iStyle, pString, VELKPickColour(0, 1));
    KeepTitleString(iX, iY, iStyle, pString);
}

void VELKPaintDesktop(void)
{
    if (iTitleHt <= 0)
        return;
    PaintTitleBarAndDesktop();
    for (int16_t i = 0; i < iTitleStrings; ++i) {
        const tagTitleString &t = TitleStrings[i];
        VELKDrawString(static_cast<VELKPOS>(AnchorOf(t.iStyle) + t.iFromAnchor), t.iY, t.iStyle,
                       t.szText, VELKPickColour(0, 1));
    }
}

void VELKSetScreenMinimum(VELKDIM iWidth, VELKDIM iHeight)
{
    PCSetDisplayMinimum(static_cast<uint16_t>(iWidth), static_cast<uint16_t>(iHeight));
}

// A name longer than szAppName holds is cut to its first 19 characters.
void VELKInitApplication(VELKDIM iHeight, const char *pAppName, VELKABORTPROC fnAbort,
                         tagHelpSection *hHelp)
{
    iTitleHt = iHeight;
    PaintTitleBarAndDesktop();

    std::memset(szAppName, 0, sizeof szAppName);
    if (pAppName != nullptr)
        std::memcpy(szAppName, pAppName, strnlen(pAppName, sizeof szAppName - 1));
    fnExit = fnAbort;
    hAppHelp = hHelp;
}
