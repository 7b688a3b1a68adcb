// The diff renderer: per-row damage ranges, the cheapest cursor move, SGR
// only where the look changes, every byte as its code page 437 glyph.
#include "pc/render.h"

#include <algorithm>
#include <cstdio>

#include "pc/cp437.h"

namespace pcimpl {
namespace {

uint8_t CellChar(RenderCell c) { return static_cast<uint8_t>(c & 0xFF); }
uint8_t CellAttr(RenderCell c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }

// How an attribute looks on the terminal. Colours are SGR codes, 0 for the
// terminal's default.
struct Look {
    int iFg = 0;
    int iBg = 0;
    bool bBold = false;
    bool bUnderline = false;
    bool bReverse = false;
    bool bBlink = false;
    bool bHidden = false;  // shown as blanks
};

// PC palette order (black blue green cyan red magenta brown grey) to ANSI
// order (black red green yellow blue magenta cyan white).
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

Look LookOf(uint8_t uAttr, const RenderOptions &o)
{
    Look l;
    l.bBlink = (uAttr & 0x80) != 0;
    if (o.bMono) {
        // The monochrome adapter: 0x07 normal, 0x0F intense, 0x70 reverse,
        // 0x01 underline, 0x80 blink, black on black not shown.
        const uint8_t uFg = uAttr & 0x07;
        const uint8_t uBg = (uAttr >> 4) & 0x07;
        l.bBold = (uAttr & 0x08) != 0;
        if (uFg == 0 && uBg == 0) {
            l.bHidden = true;
            l.bBold = false;
        } else if (uBg == 7 && uFg == 0) {
            l.bReverse = true;
        } else if (uFg == 1 && uBg == 0) {
            l.bUnderline = true;
        }
        return l;
    }
    const int iFg = uAttr & 0x0F;
    const int iBg = (uAttr >> 4) & 0x07;
    if (iFg >= 8 && o.bEightColours) {
        l.bBold = true;
        l.iFg = 30 + kAnsiOfPc[iFg - 8];
    } else {
        l.iFg = iFg >= 8 ? 90 + kAnsiOfPc[iFg - 8] : 30 + kAnsiOfPc[iFg];
    }
    l.iBg = 40 + kAnsiOfPc[iBg];
    return l;
}

void AddParam(std::string &s, int i)
{
    if (!s.empty())
        s.push_back(';');
    s += std::to_string(i);
}

void AppendNumberSequence(std::string &out, int n, char cFinal)
{
    out += "\x1b[";
    if (n != 1)
        out += std::to_string(n);
    out.push_back(cFinal);
}

std::string AbsoluteMove(int x, int y)
{
    std::string s = "\x1b[";
    if (x == 0 && y == 0)
        return s + "H";
    s += std::to_string(y + 1);
    if (x != 0)
        s += ";" + std::to_string(x + 1);
    return s + "H";
}

std::string HorizontalMove(int iFrom, int iTo)
{
    std::string s;
    if (iTo == iFrom)
        return s;
    if (iTo == 0)
        return "\r";
    if (iTo > iFrom) {
        AppendNumberSequence(s, iTo - iFrom, 'C');
        return s;
    }
    AppendNumberSequence(s, iFrom - iTo, 'D');
    std::string sFromLeft = "\r";
    AppendNumberSequence(sFromLeft, iTo, 'C');
    return sFromLeft.size() < s.size() ? sFromLeft : s;
}

// The shortest bytes that take the cursor from where it is to (x, y).
std::string CursorMove(const RenderState &st, int x, int y)
{
    std::string sBest = AbsoluteMove(x, y);
    if (!st.bCursorKnown)
        return sBest;
    std::string sRel;
    if (y > st.iCursorY)
        AppendNumberSequence(sRel, y - st.iCursorY, 'B');
    else if (y < st.iCursorY)
        AppendNumberSequence(sRel, st.iCursorY - y, 'A');
    sRel += HorizontalMove(st.iCursorX, x);
    if (sRel.size() < sBest.size())
        sBest = sRel;
    if (y == st.iCursorY + 1) {
        // CR LF: the next row's start, then along it.
        std::string sNext = "\r\n";
        if (x > 0)
            AppendNumberSequence(sNext, x, 'C');
        if (sNext.size() < sBest.size())
            sBest = sNext;
    }
    return sBest;
}

void MoveCursor(RenderState &st, int x, int y, std::string &out)
{
    if (st.bCursorKnown && st.iCursorX == x && st.iCursorY == y)
        return;
    out += CursorMove(st, x, y);
    st.bCursorKnown = true;
    st.iCursorX = x;
    st.iCursorY = y;
}

void AppendGlyph(uint8_t uChar, bool bHidden, std::string &out)
{
    if (bHidden) {
        out.push_back(' ');
        return;
    }
    char sz[3];
    out.append(sz, Cp437ToUtf8(uChar, sz));
}

// Writes one cell where the cursor is and moves the cursor past it. A cell
// in the terminal's last column leaves the cursor in the pending-wrap state,
// which terminals disagree on, so its place is then unknown.
void WriteCell(RenderState &st, int x, int y, RenderCell c, const RenderOptions &o,
               std::string &out)
{
    const uint8_t uAttr = CellAttr(c);
    out += RenderStyleChange(st.bStyleKnown, st.uStyleAttr, uAttr, o);
    st.bStyleKnown = true;
    st.uStyleAttr = uAttr;
    AppendGlyph(CellChar(c), LookOf(uAttr, o).bHidden, out);
    st.cells[static_cast<std::size_t>(y) * st.iColumns + x] = c;
    if (x + 1 >= st.iTermColumns) {
        st.bCursorKnown = false;
    } else {
        st.iCursorX = x + 1;
    }
}

// The bytes of writing cells x0 .. x1-1 of a row as they are wanted, without
// changing the state: to weigh rewriting a short gap against skipping it.
std::size_t RewriteCost(const RenderFrame &f, const RenderState &st, int y, int x0, int x1,
                        const RenderOptions &o)
{
    std::string s;
    bool bKnown = st.bStyleKnown;
    uint8_t uStyle = st.uStyleAttr;
    for (int x = x0; x < x1; ++x) {
        const RenderCell c = f.cells[static_cast<std::size_t>(y) * f.iColumns + x];
        s += RenderStyleChange(bKnown, uStyle, CellAttr(c), o);
        bKnown = true;
        uStyle = CellAttr(c);
        AppendGlyph(CellChar(c), LookOf(uStyle, o).bHidden, s);
    }
    return s.size();
}

bool RowEqual(const std::vector<RenderCell> &a, int ya, const std::vector<RenderCell> &b, int yb,
              int iColumns)
{
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(ya) * iColumns,
                      a.begin() + static_cast<std::ptrdiff_t>(ya + 1) * iColumns,
                      b.begin() + static_cast<std::ptrdiff_t>(yb) * iColumns);
}

// A band of rows that moved by one: when the wanted rows top..bottom-1 are
// the sent rows top+1..bottom (iDir 1, up) or the other way (iDir -1), the
// terminal can scroll the band and only the rest needs sending. Finds the
// band that puts right the most rows, if it is worth it.
struct Band {
    int iTop = 0;
    int iBottom = -1;
    int iDir = 0;
    int iGain = 0;
};

Band FindScrolledBand(const RenderFrame &f, const RenderState &st)
{
    Band best;
    const int n = f.iRows;
    std::vector<char> bAlready(static_cast<std::size_t>(n));
    for (int y = 0; y < n; ++y)
        bAlready[y] = RowEqual(f.cells, y, st.cells, y, f.iColumns);
    for (int iDir : {1, -1}) {
        // Runs of rows y whose wanted content is the sent row y + iDir.
        int y = 0;
        while (y < n) {
            const int ySrc = y + iDir;
            if (ySrc < 0 || ySrc >= n || !RowEqual(f.cells, y, st.cells, ySrc, f.iColumns)) {
                ++y;
                continue;
            }
            int yEnd = y;
            int iGain = 0;
            while (yEnd < n && yEnd + iDir >= 0 && yEnd + iDir < n &&
                   RowEqual(f.cells, yEnd, st.cells, yEnd + iDir, f.iColumns)) {
                iGain += bAlready[yEnd] ? 0 : 1;
                ++yEnd;
            }
            // The band spans the moved rows and the row that comes in.
            Band b;
            b.iDir = iDir;
            b.iGain = iGain;
            if (iDir == 1) {
                b.iTop = y;
                b.iBottom = yEnd;  // the row that comes in at the bottom
            } else {
                b.iTop = y - 1;    // the row that comes in at the top
                b.iBottom = yEnd - 1;
            }
            // The row that comes in is sent again whatever it held.
            const int yIn = iDir == 1 ? b.iBottom : b.iTop;
            if (yIn >= 0 && yIn < n && bAlready[yIn])
                --b.iGain;
            if (b.iTop >= 0 && b.iBottom < n && b.iGain > best.iGain)
                best = b;
            y = yEnd;
        }
    }
    return best;
}

void ScrollBand(const Band &b, RenderState &st, std::string &out)
{
    if (st.iTermColumns > st.iColumns) {
        // The row that comes in is cleared in the current background, also
        // beyond the grid, where nothing will paint it again.
        out += "\x1b[0m";
        st.bStyleKnown = false;
    }
    out += "\x1b[" + std::to_string(b.iTop + 1) + ";" + std::to_string(b.iBottom + 1) + "r";
    // Setting the region homes the cursor. A line feed at its bottom margin
    // scrolls it up, a reverse index at its top down: both are known to
    // every terminal, unlike SU and SD.
    st.bCursorKnown = true;
    st.iCursorX = 0;
    st.iCursorY = 0;
    const int iCols = st.iColumns;
    auto row = [&](int y) { return st.cells.begin() + static_cast<std::ptrdiff_t>(y) * iCols; };
    if (b.iDir == 1) {
        MoveCursor(st, 0, b.iBottom, out);
        out += "\n";
        std::copy(row(b.iTop + 1), row(b.iBottom + 1), row(b.iTop));
        std::fill(row(b.iBottom), row(b.iBottom + 1), kUnknownCell);
    } else {
        MoveCursor(st, 0, b.iTop, out);
        out += "\x1bM";
        std::copy_backward(row(b.iTop), row(b.iBottom), row(b.iBottom + 1));
        std::fill(row(b.iTop), row(b.iTop + 1), kUnknownCell);
    }
    out += "\x1b[r";
    st.iCursorX = 0;
    st.iCursorY = 0;
}

void RenderRows(const RenderFrame &f, RenderState &st, const RenderOptions &o, std::string &out)
{
    constexpr int kLongestGapToRewrite = 8;
    for (int y = 0; y < f.iRows; ++y) {
        const std::size_t uRow = static_cast<std::size_t>(y) * f.iColumns;
        // The row's damage range.
        int x0 = 0;
        while (x0 < f.iColumns && f.cells[uRow + x0] == st.cells[uRow + x0])
            ++x0;
        if (x0 == f.iColumns)
            continue;
        int x1 = f.iColumns - 1;
        while (f.cells[uRow + x1] == st.cells[uRow + x1])
            --x1;
        MoveCursor(st, x0, y, out);
        for (int x = x0; x <= x1;) {
            if (f.cells[uRow + x] != st.cells[uRow + x]) {
                WriteCell(st, x, y, f.cells[uRow + x], o, out);
                ++x;
                continue;
            }
            // A run of cells already right: step over it or write it again,
            // whichever costs less.
            int xNext = x;
            while (f.cells[uRow + xNext] == st.cells[uRow + xNext])
                ++xNext;
            const int iGap = xNext - x;
            if (iGap <= kLongestGapToRewrite &&
                RewriteCost(f, st, y, x, xNext, o) <= CursorMove(st, xNext, y).size()) {
                for (; x < xNext; ++x)
                    WriteCell(st, x, y, f.cells[uRow + x], o, out);
            } else {
                MoveCursor(st, xNext, y, out);
                x = xNext;
            }
        }
    }
}

}  // namespace

std::string RenderStyleChange(bool bKnown, uint8_t uFrom, uint8_t uTo, const RenderOptions &o)
{
    const Look to = LookOf(uTo, o);
    std::string sParams;
    if (!bKnown) {
        sParams = "0";
        if (to.bBold)
            AddParam(sParams, 1);
        if (to.bUnderline)
            AddParam(sParams, 4);
        if (to.bBlink)
            AddParam(sParams, 5);
        if (to.bReverse)
            AddParam(sParams, 7);
        if (to.iFg != 0)
            AddParam(sParams, to.iFg);
        if (to.iBg != 0)
            AddParam(sParams, to.iBg);
        return "\x1b[" + sParams + "m";
    }
    const Look from = LookOf(uFrom, o);
    if (from.bBold && !to.bBold)
        AddParam(sParams, 22);
    if (from.bUnderline && !to.bUnderline)
        AddParam(sParams, 24);
    if (from.bBlink && !to.bBlink)
        AddParam(sParams, 25);
    if (from.bReverse && !to.bReverse)
        AddParam(sParams, 27);
    if (!from.bBold && to.bBold)
        AddParam(sParams, 1);
    if (!from.bUnderline && to.bUnderline)
        AddParam(sParams, 4);
    if (!from.bBlink && to.bBlink)
        AddParam(sParams, 5);
    if (!from.bReverse && to.bReverse)
        AddParam(sParams, 7);
    if (from.iFg != to.iFg)
        AddParam(sParams, to.iFg == 0 ? 39 : to.iFg);
    if (from.iBg != to.iBg)
        AddParam(sParams, to.iBg == 0 ? 49 : to.iBg);
    if (sParams.empty())
        return sParams;
    return "\x1b[" + sParams + "m";
}

void RenderForget(RenderState &st, int iColumns, int iRows, int iTermColumns)
{
    st.iColumns = iColumns;
    st.iRows = iRows;
    st.iTermColumns = iTermColumns;
    st.cells.assign(static_cast<std::size_t>(iColumns) * iRows, kUnknownCell);
    st.bCursorKnown = false;
    st.bStyleKnown = false;
}

void RenderDiff(const RenderFrame &f, RenderState &st, const RenderOptions &o, std::string &out)
{
    if (st.iColumns != f.iColumns || st.iRows != f.iRows ||
        st.cells.size() != static_cast<std::size_t>(f.iColumns) * f.iRows)
        RenderForget(st, f.iColumns, f.iRows, std::max(st.iTermColumns, f.iColumns));
    if (st.iTermColumns < f.iColumns)
        st.iTermColumns = f.iColumns;

    const bool bWantCursor = f.bCursorVisible && f.iCursorX >= 0 && f.iCursorX < f.iColumns &&
                             f.iCursorY >= 0 && f.iCursorY < f.iRows;
    const bool bCellsDiffer = f.cells != st.cells;
    const bool bCursorDiffers =
        bWantCursor != st.bCursorShown ||
        (bWantCursor && !(st.bCursorKnown && st.iCursorX == f.iCursorX && st.iCursorY == f.iCursorY));
    if (!bCellsDiffer && !bCursorDiffers)
        return;

    if (o.bSync)
        out += "\x1b[?2026h";
    if (bCellsDiffer) {
        // The cursor stays out of sight while cells change under it.
        if (st.bCursorShown && !o.bSync) {
            out += "\x1b[?25l";
            st.bCursorShown = false;
        }
        if (o.bScrollRegions) {
            const Band b = FindScrolledBand(f, st);
            if (b.iGain >= 2)
                ScrollBand(b, st, out);
        }
        RenderRows(f, st, o, out);
    }
    if (bWantCursor)
        MoveCursor(st, f.iCursorX, f.iCursorY, out);
    if (bWantCursor != st.bCursorShown) {
        out += bWantCursor ? "\x1b[?25h" : "\x1b[?25l";
        st.bCursorShown = bWantCursor;
    }
    if (o.bSync)
        out += "\x1b[?2026l";
}

}  // namespace pcimpl
