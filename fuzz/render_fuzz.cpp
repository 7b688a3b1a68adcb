// Any sequence of frames on any kind of terminal: the renderer never reads
// or writes outside its grids, and a frame whose rows are flagged as they
// changed gives a flush that ends with the state holding the frame, every
// cell of it known, and a terminal fed every flush's bytes (the tests'
// emulator) showing the frame, having met nothing it would not trust.
//
// The input: one byte of options, one of sizes, then edits, each applied to
// the frame before it is rendered (a cell set, a band moved by a row, a row
// filled), with a flush after every few.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pc/render.h"
#include "tests/support/terminal_emulator.h"

namespace {

using namespace pcimpl;

struct Reader {
    const uint8_t *p;
    std::size_t n;
    uint8_t Next()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
};

RenderOptions OptionsOf(uint8_t u)
{
    RenderOptions o;
    o.bMono = (u & 0x01) != 0;
    o.bEightColours = (u & 0x02) != 0;
    o.bSync = (u & 0x04) != 0;
    o.bScrollRegions = (u & 0x08) != 0;
    o.bBackColourErase = (u & 0x10) != 0;
    o.bEraseChars = (u & 0x20) != 0;
    o.bSaveRestoreCursor = (u & 0x40) != 0;
    o.bRepeatChar = (u & 0x80) != 0;
    o.bNewlineReturns = o.bMono != o.bSync;
    return o;
}

void Flush(const RenderFrame &f, RenderFrame &last, RenderState &st, const RenderOptions &o,
           termemu::Emulator &screen)
{
    RenderFrame flagged = f;
    flagged.rowsChanged.assign(static_cast<std::size_t>(f.iRows), 1);
    for (int y = 0; y < f.iRows; ++y) {
        const auto row = [&](const RenderFrame &g) { return g.cells.begin() + y * g.iColumns; };
        if (last.cells.size() == f.cells.size() &&
            std::equal(row(f), row(f) + f.iColumns, row(last)))
            flagged.rowsChanged[static_cast<std::size_t>(y)] = 0;
    }
    std::string out;
    RenderDiff(flagged, st, o, out);
    if (st.cells != f.cells)
        std::abort();  // the state must hold the frame after every flush
    if (std::find(st.unknownRows.begin(), st.unknownRows.end(), 1) != st.unknownRows.end())
        std::abort();  // and know every cell of it
    screen.Feed(out);
    if (!screen.faults.empty() || !termemu::ShowsFrame(screen, f, o).empty())
        std::abort();  // and the terminal show it
    last = f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    Reader in{data, size};
    const RenderOptions o = OptionsOf(in.Next());
    const uint8_t uSize = in.Next();
    const int iColumns = 1 + (uSize & 0x0F);
    const int iRows = 1 + ((uSize >> 4) & 0x07);
    const int iTermColumns = iColumns + ((uSize & 0x80) != 0 ? 3 : 0);
    RenderFrame f;
    f.iColumns = iColumns;
    f.iRows = iRows;
    f.cells.assign(static_cast<std::size_t>(iColumns * iRows), MakeCell(' ', 0x07));
    RenderFrame last;
    RenderState st;
    RenderForget(st, iColumns, iRows, iTermColumns);
    termemu::Emulator screen(iTermColumns, iRows);
    screen.bBce = o.bBackColourErase;
    screen.bOnlcr = o.bNewlineReturns;
    while (in.n > 0) {
        const uint8_t uOp = in.Next();
        const int x = in.Next() % iColumns;
        const int y = in.Next() % iRows;
        const uint8_t uChar = in.Next();
        const uint8_t uAttr = in.Next();
        auto row = [&](int r) { return f.cells.begin() + r * iColumns; };
        switch (uOp & 0x03) {
        case 0: f.cells[static_cast<std::size_t>(y * iColumns + x)] = MakeCell(uChar, uAttr); break;
        case 1:
            if (y + 1 < iRows) {
                if ((uOp & 0x04) != 0)
                    std::copy(row(y + 1), row(iRows), row(y));
                else
                    std::copy_backward(row(y), row(iRows - 1), row(iRows));
            }
            break;
        case 2: std::fill(row(y) + x, row(y + 1), MakeCell(uChar, uAttr)); break;
        default:
            f.iCursorX = x;
            f.iCursorY = y;
            f.bCursorVisible = (uOp & 0x08) != 0;
            break;
        }
        if ((uOp & 0x30) == 0)
            Flush(f, last, st, o, screen);
        if ((uOp & 0xC0) == 0xC0)
            RenderForget(st, iColumns, iRows, iTermColumns);
    }
    Flush(f, last, st, o, screen);
    return 0;
}
