// The frame a flush renders, composed from text memory, and a repaint's
// fill pattern held back for a write of its own.
#include "pc/frame.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pc/pcinternal.h"

namespace pcimpl {
namespace {

// Text memory's row of cells (character, then attribute) into render
// cells; on a little-endian machine it is a copy.
void CopyRow(const uint8_t *pRow, RenderCell *pCells, int iColumns)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(pCells, pRow, sizeof(RenderCell) * static_cast<std::size_t>(iColumns));
    } else {
        for (int x = 0; x < iColumns; ++x)
            pCells[x] = MakeCell(pRow[2 * x], pRow[2 * x + 1]);
    }
}

// The frame sized to what the terminal shows of the page; true when it
// was not (or the page moved), and every row is to be read again.
bool FitFrame(FrameComposer &c, int iTermColumns, int iTermRows)
{
    RenderFrame &f = c.frame;
    const int iColumns = DisplayColumns();
    const int iFrameColumns = std::min(iColumns, iTermColumns);
    const int iFrameRows = std::min(DisplayRows(), iTermRows);
    const uint8_t *pPage = ActivePage();
    if (f.iColumns == iFrameColumns && f.iRows == iFrameRows && c.pPage == pPage &&
        c.iPageColumns == iColumns)
        return false;
    f.iColumns = iFrameColumns;
    f.iRows = iFrameRows;
    f.cells.assign(CellCount(f.iColumns, f.iRows), 0);
    c.underMessage.assign(static_cast<std::size_t>(f.iColumns), 0);
    c.bMessage = false;
    c.sMessage.clear();
    c.pPage = pPage;
    c.iPageColumns = iColumns;
    return true;
}

// The rows of text memory marked as written (every row after a resize)
// into the frame, or under the message for the bottom row it covers.
void TakeWrittenRows(FrameComposer &c, bool bAll)
{
    RenderFrame &f = c.frame;
    f.rowsChanged.assign(static_cast<std::size_t>(f.iRows), 0);
    const uint8_t *pMarks = TextRowMarks();
    const uint8_t *p = ActivePage();
    const int iColumns = DisplayColumns();
    for (int y = 0; y < f.iRows; ++y) {
        if (!bAll && pMarks[y] == 0)
            continue;
        RenderCell *pCells = c.bMessage && y == f.iRows - 1 ? c.underMessage.data()
                                                            : &f.cells[CellIndex(f.iColumns, 0, y)];
        CopyRow(p + 2 * y * iColumns, pCells, f.iColumns);
        f.rowsChanged[static_cast<std::size_t>(y)] = 1;
    }
    ClearTextRowMarks();
}

// The message (or, under it, the station's notice) over the bottom row
// that shows, in reverse video, the rest of the row blank in the same
// colours; the row as text memory has it again once it goes.
void ComposeMessage(FrameComposer &c)
{
    RenderFrame &f = c.frame;
    if (f.iRows == 0)
        return;
    const int y = f.iRows - 1;
    const bool bMessage = MessageShowing() || !NoticeText().empty();
    const std::string &sText = MessageShowing() ? MessageText() : NoticeText();
    const bool bUnderChanged = f.rowsChanged[static_cast<std::size_t>(y)] != 0;
    if (bMessage == c.bMessage && (!bMessage || (sText == c.sMessage && !bUnderChanged)))
        return;
    RenderCell *pCells = &f.cells[CellIndex(f.iColumns, 0, y)];
    constexpr uint8_t kReverse = 0x70;
    if (bMessage && !c.bMessage)
        std::copy_n(pCells, f.iColumns, c.underMessage.begin());
    if (!bMessage) {
        std::copy_n(c.underMessage.begin(), f.iColumns, pCells);
    } else {
        for (int x = 0; x < f.iColumns; ++x) {
            const auto ux = static_cast<std::size_t>(x);
            pCells[x] =
                MakeCell(ux < sText.size() ? static_cast<uint8_t>(sText[ux]) : ' ', kReverse);
        }
    }
    f.rowsChanged[static_cast<std::size_t>(y)] = 1;
    c.bMessage = bMessage;
    c.sMessage = bMessage ? sText : std::string();
}

// The cell that covers more than half the frame, in fill; false when no
// cell but a blank does.
bool FillCell(const RenderFrame &f, RenderCell &fill)
{
    // Boyer-Moore majority vote over the cells that are not blanks: a cell
    // that covers more than half of all the cells wins it.
    RenderCell candidate = 0;
    std::size_t uVotes = 0;
    bool bAny = false;
    for (const RenderCell c : f.cells) {
        const auto uChar = static_cast<uint8_t>(c & 0xFF);
        if (uChar == ' ' || uChar == 0x00)
            continue;
        bAny = true;
        if (uVotes == 0)
            candidate = c;
        if (c == candidate)
            ++uVotes;
        else
            --uVotes;
    }
    if (!bAny)
        return false;
    const auto uCount =
        static_cast<std::size_t>(std::count(f.cells.begin(), f.cells.end(), candidate));
    fill = candidate;
    return 2 * uCount > f.cells.size();
}

}  // namespace

RenderFrame &ComposeFrame(FrameComposer &c, int iTermColumns, int iTermRows)
{
    const bool bAll = FitFrame(c, iTermColumns, iTermRows);
    TakeWrittenRows(c, bAll);
    ComposeMessage(c);
    RenderFrame &f = c.frame;
    const tagCursor &cursor = ActiveCursor();
    f.iCursorX = cursor.uX;
    f.iCursorY = cursor.uY;
    // Start line above end line, or bit 5 of the start, hides the cursor.
    f.bCursorVisible = (VideoData().wCursorMode & 0x2000) == 0;
    return f;
}

// The text over the pattern (a menu, a title) then shows as soon as the
// terminal has taken the first write, without waiting for it to take the
// hundreds of glyphs of the pattern, which terminals draw slowly.
bool DeferFill(RenderFrame &frame, RenderFrame &first)
{
    RenderCell fill = 0;
    if (!FillCell(frame, fill))
        return false;
    const RenderCell erased = MakeCell(' ', static_cast<uint8_t>(fill >> 8));
    first.iColumns = frame.iColumns;
    first.iRows = frame.iRows;
    first.iCursorX = frame.iCursorX;
    first.iCursorY = frame.iCursorY;
    first.bCursorVisible = frame.bCursorVisible;
    first.cells = frame.cells;
    first.rowsChanged.clear();  // the repaint renders every row
    frame.rowsChanged.assign(static_cast<std::size_t>(frame.iRows), 0);
    for (std::size_t i = 0; i < first.cells.size(); ++i) {
        if (first.cells[i] != fill)
            continue;
        first.cells[i] = erased;
        frame.rowsChanged[i / static_cast<std::size_t>(frame.iColumns)] = 1;
    }
    return true;
}

}  // namespace pcimpl
