// Key reading for the whole system. Every key the library or the application
// reads passes through VELKGetKeyPressed, which is where the global hot keys
// are served, so they work wherever the program waits for a key.
//
// A key the console delivers behind a prefix byte, 0x00 or 0xE0, is 0xFF00
// OR its scan code; both prefixes give the same code, so the grey and the
// keypad cursor keys read alike, and 0xE0 is never a character.
#include <cstdint>

#include "velk/velk.h"
#include "velk/velkint.h"

int16_t bAllowExit = 1;
int16_t bAllowHelp = 1;

namespace {

constexpr uint8_t kPlainPrefix = 0x00;
constexpr uint8_t kExtendedPrefix = 0xE0;

bool IsPrefix(uint8_t uByte) { return uByte == kPlainPrefix || uByte == kExtendedPrefix; }

}  // namespace

// 255 when a key is waiting, else 0; the key stays waiting.
int16_t VELKIsKeyPressed(void) { return PCConsoleInputStatus() != 0 ? 255 : 0; }

VELKKEY VELKGetKeyPressed(void)
{
    const uint8_t uFirst = PCConsoleReadByte();
    VELKKEY wKey = uFirst;
    if (IsPrefix(uFirst))
        wKey = static_cast<VELKKEY>(0xFF00 | PCConsoleReadByte());
    VELKServeHotKeys(wKey);
    return wKey;
}

VELKKEY VELKWaitForKeyPress(void)
{
    while (VELKIsKeyPressed() == 0) {}
    return VELKGetKeyPressed();
}

// The clock counts whole seconds and the deadline second itself still
// counts, so the wait lasts more than tPause and at most tPause + 1 seconds.
// A negative pause gives up at once without looking at the keyboard.
VELKKEY VELKTimedWaitForKeyPress(VELKTIME tPause)
{
    // 32-bit seconds; taken wider so a clock near its end cannot overflow.
    int64_t tNow = PCClockSeconds();
    const int64_t tDeadline = tNow + tPause;
    while (tNow <= tDeadline) {
        if (VELKIsKeyPressed() != 0)
            return VELKGetKeyPressed();
        tNow = PCClockSeconds();
    }
    return VELK_KEY_NONE;
}

// ---------------------------------------------------------------------------
// The global hot keys: the step of VELKGetKeyPressed between forming the key
// code and returning it.

//
// The guards keep a hot key from opening over its own action: each is set
// only while its action is on the screen, so the same key pressed inside it
// is passed on as an ordinary key. Different hot keys do nest. F1 has no
// guard here; help keeps its own nesting level.

int16_t bExitShown = 0;
int16_t bStackShown = 0;
int16_t bHeapShown = 0;
int16_t bCheckShown = 0;
int16_t bAppKeyShown = 0;
VELKKEY wAppHotKey = 0;
VELKABORTPROC fnAppHotKey = nullptr;

namespace {

// The action runs with its guard up; a guard already up means the key is
// an ordinary one inside its own action.
void RunGuarded(int16_t &bShown, void (*fnAction)(void))
{
    if (bShown != 0)
        return;
    bShown = 1;
    fnAction();
    bShown = 0;
}

// A confirmed exit runs the abort procedure, which normally ends the
// program; one that returns brings the key back to its caller.
void ConfirmExit(void)
{
    if (VELKExitMenu() != 0 && fnExit != nullptr)
        fnExit();
}

}  // namespace

void VELKServeHotKeys(VELKKEY wKey)
{
    switch (wKey) {
    case VELK_KEY_ALT_F10:
        if (fnExit != nullptr && bAllowExit != 0)
            RunGuarded(bExitShown, ConfirmExit);
        break;
    case VELK_KEY_F1:
        if (bAllowHelp != 0)
            VELKCallUpHelp();
        break;
    case VELK_KEY_F11: RunGuarded(bStackShown, VELKShowStackSpace); break;
    case VELK_KEY_F12: RunGuarded(bHeapShown, VELKShowHeapSpace); break;
    case VELK_KEY_CTRL_F12: RunGuarded(bCheckShown, VELKCheckHeap); break;
    case VELK_KEY_RESIZE: VELKResizeScreen(); break;
    default:
        if (wKey != 0 && wKey == wAppHotKey && fnAppHotKey != nullptr)
            RunGuarded(bAppKeyShown, fnAppHotKey);
        break;
    }
}

void VELKSetAppHotKey(VELKKEY wKey, VELKABORTPROC fnAction)
{
    wAppHotKey = wKey;
    fnAppHotKey = fnAction;
}
