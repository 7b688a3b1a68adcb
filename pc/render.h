// Text memory to terminal bytes: a pure diff of the cells wanted against
// the cells last sent, with no I/O inside.
#ifndef PC_RENDER_H
#define PC_RENDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcimpl {

struct GlyphEncoding;

// A cell as text memory holds it: character in the low byte, attribute in
// the next, so that on a little-endian machine a row of text memory is a
// row of cells as it is. kUnknownCell, a blinking no-break space white on
// white that a program may write like any other cell, is also what the
// state keeps for a terminal cell whose look it does not know (after a
// clear, a resize or a scroll), but only in the rows its unknownRows flags.
using RenderCell = uint16_t;
constexpr RenderCell kUnknownCell = 0xFFFF;
constexpr RenderCell MakeCell(uint8_t uChar, uint8_t uAttr)
{
    return static_cast<RenderCell>(uChar | uAttr << 8);
}

// What the terminal can do. Erasing (ECH, EL, the row a scroll brings in)
// is used only where its result is known: with back colour erase the
// erased cells are blanks in the current background, without it in the
// default one, which only the monochrome attributes can match.
struct RenderOptions {
    bool bMono = false;               // MDA rules for the attributes
    bool bEightColours = false;       // bright foregrounds as bold
    bool bSync = false;               // synchronized output around a flush big enough to tear
    bool bScrollRegions = true;       // a band moved by one row may be scrolled
    bool bBackColourErase = false;    // erased cells take the current background (bce)
    bool bEraseChars = false;         // ECH, CSI n X
    bool bEraseLine = true;           // EL, CSI K
    bool bNewlineReturns = false;     // the tty sends a newline as CR LF (ONLCR)
    bool bSaveRestoreCursor = false;  // DECSC and DECRC (ESC 7, ESC 8) keep place and style
    bool bRepeatChar = false;         // REP, CSI n b: the character before, n times more
    // How glyphs become bytes (pc/charset.h); null for UTF-8.
    const GlyphEncoding *pGlyphs = nullptr;
};

// What the program wants shown: iColumns x iRows cells, row by row, and the
// cursor (shown only when bCursorVisible and on the grid).
struct RenderFrame {
    int iColumns = 0;
    int iRows = 0;
    std::vector<RenderCell> cells;
    int iCursorX = 0;
    int iCursorY = 0;
    bool bCursorVisible = true;
    // Which rows may differ from the frame last rendered with the state, one
    // flag a row; empty when any may. A flush then looks only at the rows
    // flagged (and the rows a scroll moves), so its cost follows what
    // changed, not the size of the grid.
    std::vector<uint8_t> rowsChanged;
};

// Where cell (x, y) of a grid iColumns wide is in its row-by-row vector, and
// how many cells iColumns x iRows make. Pre: all are >= 0.
inline std::size_t CellIndex(int iColumns, int x, int y)
{
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(iColumns) +
           static_cast<std::size_t>(x);
}
inline std::size_t CellCount(int iColumns, int iRows) { return CellIndex(iColumns, 0, iRows); }

// What the terminal shows, as far as the renderer knows. The grid it keeps
// is the frame's; the terminal itself may be wider (iTermColumns), which
// matters for where a written cell leaves the cursor.
struct RenderState {
    int iColumns = 0;
    int iRows = 0;
    int iTermColumns = 0;
    std::vector<RenderCell> cells;
    // One flag a row: the row's cells that read kUnknownCell are cells the
    // terminal shows we know nothing of, which match no cell of a frame.
    // No row is flagged after a flush.
    std::vector<uint8_t> unknownRows;
    bool bCursorKnown = false;
    int iCursorX = 0;
    int iCursorY = 0;
    bool bCursorShown = true;
    bool bStyleKnown = false;
    uint8_t uStyleAttr = 0;
    // The scroll region as last set, rows from 0, both inclusive; it stays
    // set between flushes. iRegionTop is -1 while unknown, and a reset
    // region's bottom is kRegionToLastRow.
    int iRegionTop = -1;
    int iRegionBottom = -1;
    // The cells are the last frame's, every one: a frame's rowsChanged may
    // be trusted. False until the first render and after RenderForget.
    bool bInSync = false;
    // Space a flush reuses: rows right already, rows a scroll put right.
    std::vector<char> scratch;
    std::vector<char> scrolledRight;
    std::vector<RenderCell> scratchCells;
    std::string scratchBody;
    std::string scratchCost;
};

constexpr int kRegionToLastRow = 0x7FFF;

// Forgets what the terminal shows: the next render resets the scroll region
// and paints every cell.
void RenderForget(RenderState &state, int iColumns, int iRows, int iTermColumns);

// Forgets what the terminal shows in one cell (x, y) of the state's grid:
// the next render sends it again.
void RenderForgetCell(RenderState &state, int x, int y);

// Appends a trial of REP at cell (x, y) of the state's grid, in attribute
// uAttr: a glyph beyond ASCII (some terminals that repeat an ASCII
// character do not repeat others), REP for iRepeats more, the cursor saved
// (DECSC), the cells written over with blanks and the cursor restored
// (DECRC). A cursor-position query sent right after finds the cursor at
// x + 1 + iRepeats where the terminal repeats, at x + 1 where it does not;
// the cells show blanks in uAttr either way. The state forgets those cells
// and the cursor's place. Pre: glyphs go as UTF-8, the terminal saves and
// restores the cursor, and the cells lie inside the grid, left of the
// terminal's last column.
void RenderRepeatTrial(RenderState &state, int x, int y, int iRepeats, uint8_t uAttr,
                       const RenderOptions &options, std::string &out);

// Appends to out the bytes that make the terminal show the frame, and
// updates the state to match. Nothing is appended when nothing differs to
// the eye: a blank shows only its background (and, on the monochrome
// adapter, underline and reverse; and blink), so two blanks alike in those
// count as the same cell whatever their foregrounds.
void RenderDiff(const RenderFrame &frame, RenderState &state, const RenderOptions &options,
                std::string &out);

// The SGR sequence that takes the terminal from one attribute to another
// (from an unknown style when bKnown is false); "" when they look alike.
std::string RenderStyleChange(bool bKnown, uint8_t uFrom, uint8_t uTo,
                              const RenderOptions &options);

}  // namespace pcimpl

#endif
