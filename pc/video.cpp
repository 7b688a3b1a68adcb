// The video BIOS's set-cursor service and the start of the machine.
#include "pc/pcinternal.h"

namespace pcimpl {

HeadlessCalls g_headless{};

void EnsureStarted()
{
    if (g_backend == Backend::kNone)
        TerminalStart();
}

}  // namespace pcimpl

using namespace pcimpl;

void PCInt10SetCursor(uint8_t uPage, uint8_t uRow, uint8_t uColumn)
{
    EnsureStarted();
    VideoData().CursorPos[uPage & 7] = tagCursor{uColumn, uRow};
}
