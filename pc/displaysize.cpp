// The display's size following the terminal's. The terminal (or the
// headless display) says what size it has now; once the program has set
// the least it can be drawn in, a new size at least that large is offered
// as the resize key (a key of its own, read before any key waiting, that
// takes no message down), and the display takes it when the program asks.
// A terminal smaller than the least shows a notice instead of the screen.
#include <cstdint>

#include "pc/pcinternal.h"

namespace pcimpl {
namespace {

ConsoleState &Con() { return Machine().console; }

bool WantedFits()
{
    return Con().iWantedColumns >= Con().wMinColumns && Con().iWantedRows >= Con().wMinRows;
}

bool WantedIsNew()
{
    return Con().iWantedColumns > 0 && Con().iWantedRows > 0 &&
           (Con().iWantedColumns != DisplayColumns() || Con().iWantedRows != DisplayRows());
}

}  // namespace

void NoteWantedSize(int iColumns, int iRows)
{
    Con().iWantedColumns = iColumns;
    Con().iWantedRows = iRows;
    if (!Con().bFollowsSize || Con().iResizeBytesLeft > 0 || !WantedFits() || !WantedIsNew())
        return;
    Con().iResizeBytesLeft = 2;
}

bool BelowMinimum() { return Con().bFollowsSize && Con().iWantedColumns > 0 && !WantedFits(); }
uint16_t MinimumColumns() { return Con().wMinColumns; }
uint16_t MinimumRows() { return Con().wMinRows; }

bool ResizeKeyWaiting() { return Con().iResizeBytesLeft > 0; }

uint8_t TakeResizeKeyByte() { return --Con().iResizeBytesLeft == 1 ? 0x00 : kPCResizeScan; }

}  // namespace pcimpl

using namespace pcimpl;

void PCSetDisplayMinimum(uint16_t wColumns, uint16_t wRows)
{
    EnsureStarted();
    Con().wMinColumns = wColumns;
    Con().wMinRows = wRows;
    Con().bFollowsSize = true;
    if (Con().iWantedColumns > 0)
        NoteWantedSize(Con().iWantedColumns, Con().iWantedRows);
}

bool PCResizeDisplay()
{
    EnsureStarted();
    if (!Con().bFollowsSize || !IsTextMode(VideoData().uMode) || !WantedFits() || !WantedIsNew())
        return false;
    ResizeAdapter(static_cast<uint16_t>(Con().iWantedColumns),
                  static_cast<uint16_t>(Con().iWantedRows));
    return true;
}
