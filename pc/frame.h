// The frame a flush hands the renderer: the rows of text memory written
// since the last flush, the message (or the station's notice) over the
// bottom row, and, for a whole repaint, the fill pattern held back.
#ifndef PC_FRAME_H
#define PC_FRAME_H

#include <cstdint>
#include <string>
#include <vector>

#include "pc/render.h"

namespace pcimpl {

// What the last composed frame was made of. Its rows are text memory's as
// they were then; while the message covers the bottom row, underMessage is
// that row as text memory has it.
struct FrameComposer {
    RenderFrame frame;
    std::vector<RenderCell> underMessage;
    bool bMessage = false;
    std::string sMessage;
    // The page and width the frame was read from: another one is read whole.
    const uint8_t *pPage = nullptr;
    int iPageColumns = 0;
    RenderFrame firstPass;  // a whole repaint without its fill pattern
};

// Brings the composer's frame up to date with text memory (at most
// iTermColumns x iTermRows of it) and flags the rows that may have changed:
// the rows marked as written, which are taken in without a compare (the
// renderer compares them with what the terminal shows), and the bottom row
// when the message over it comes, changes or goes. Clears the marks.
RenderFrame &ComposeFrame(FrameComposer &c, int iTermColumns, int iTermRows);

// A whole repaint goes in two writes when one cell, not a blank, covers
// more than half the screen (the desktop's shade): first everything else,
// with that pattern's cells erased in its background, then the pattern.
// Makes first the frame without its fill pattern and flags the rows of the
// pattern in frame, to be rendered after first. False (and nothing
// changed) when the frame has no such pattern.
bool DeferFill(RenderFrame &frame, RenderFrame &first);

}  // namespace pcimpl

#endif
