// The diff renderer: per-row damage ranges, bands moved by a row scrolled
// in a scroll region kept between flushes, runs of blanks erased where the
// terminal's erase is known and cheaper, the cheapest cursor move, SGR only
// where the look changes, every byte as its code page 437 glyph.
#include "pc/render.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "pc/charset.h"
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

// How each attribute shows on a blank cell, and what the rest of one flush
// works with. A blank shows its background and the marks a blank can carry
// (underline and reverse on the monochrome adapter, blink), never its
// foreground or boldness: two blanks alike in those look the same.
constexpr int kKeyBlink = 0x100;
constexpr int kKeyUnderline = 0x200;
constexpr int kKeyReverse = 0x400;
constexpr int kKeyMarks = kKeyBlink | kKeyUnderline | kKeyReverse;

struct BlankLooks {
    bool bMono = false;
    bool bEightColours = false;
    bool bBackColourErase = false;
    bool bFilled = false;
    int aBlankKey[256] = {};
    bool aHidden[256] = {};
    // An erase (ECH, EL, a scroll) in this style leaves blanks we know.
    bool aErasesKnown[256] = {};
};

// The tables of the options last rendered with (one terminal a process).
BlankLooks g_looks;

const BlankLooks &LooksFor(const RenderOptions &o)
{
    BlankLooks &t = g_looks;
    if (t.bFilled && t.bMono == o.bMono && t.bEightColours == o.bEightColours &&
        t.bBackColourErase == o.bBackColourErase)
        return t;
    t.bMono = o.bMono;
    t.bEightColours = o.bEightColours;
    t.bBackColourErase = o.bBackColourErase;
    t.bFilled = true;
    for (int i = 0; i < 256; ++i) {
        const Look l = LookOf(static_cast<uint8_t>(i), o);
        t.aBlankKey[i] = l.iBg | (l.bBlink ? kKeyBlink : 0) | (l.bUnderline ? kKeyUnderline : 0) |
                         (l.bReverse ? kKeyReverse : 0);
        t.aHidden[i] = l.bHidden;
        // Without back colour erase the erased cells are in the default
        // background, which only a style on it (monochrome) matches.
        t.aErasesKnown[i] = (t.aBlankKey[i] & kKeyMarks) == 0 && (o.bBackColourErase || l.iBg == 0);
    }
    return t;
}

struct Pass {
    const RenderFrame &f;
    RenderState &st;
    const RenderOptions &o;
    std::string &out;
    const int *aBlankKey;
    const bool *aHidden;
    const bool *aErasesKnown;
    int iRowsPainted = 0;
    // The rows that may differ between the frame and the state; the rest
    // are known equal.
    int yLo = 0;
    int yHi = -1;
    // The flush's first change of style, where it is in out, and whether
    // the terminal erased anything before it (an erase takes the style's
    // background): a save of the cursor may then go after it.
    struct FirstStyle {
        bool bSeen = false;
        bool bMovable = false;
        std::size_t uAt = 0;
        std::size_t uLength = 0;
        uint8_t uAttr = 0;
        bool bErasedBefore = false;
        bool bWroteBefore = false;
    } first{};
    bool bAlternateChars = false;  // the terminal is in its alternate character set
};

// A cell of a frame, or one the state knows, that shows only its
// background (and its marks).
inline bool IsBlank(const Pass &p, RenderCell c)
{
    const uint8_t uChar = CellChar(c);
    return uChar == ' ' || uChar == 0x00 || p.aHidden[CellAttr(c)];
}

// A cell of the state that stands for one we know nothing of.
inline bool IsUnknown(bool bRowUnknown, RenderCell sent)
{
    return bRowUnknown && sent == kUnknownCell;
}

bool RowUnknown(const RenderState &st, int y)
{
    return st.unknownRows[static_cast<std::size_t>(y)] != 0;
}

// Rows y0 .. y1-1 of the state hold known cells only.
void KnowRows(RenderState &st, int y0, int y1)
{
    std::fill(st.unknownRows.begin() + y0, st.unknownRows.begin() + y1, 0);
}

// The terminal cell sent (of a row flagged unknown or not) shows as the cell
// wanted.
inline bool SameLook(const Pass &p, RenderCell want, RenderCell sent, bool bRowUnknown)
{
    if (IsUnknown(bRowUnknown, sent))
        return false;
    if (want == sent)
        return true;
    return IsBlank(p, want) && IsBlank(p, sent) &&
           p.aBlankKey[CellAttr(want)] == p.aBlankKey[CellAttr(sent)];
}

// Where the first n cells of a and b first differ; n when nowhere. Eight
// cells at a time: the rows of a band that moved are equal all along.
inline int FirstDifference(const RenderCell *a, const RenderCell *b, int n)
{
    int x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= n; x += 8) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x));
        const unsigned uEqual = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(va, vb)));
        if (uEqual != 0xFFFF)
            return x + std::countr_one(uEqual) / 2;
    }
#endif
    for (; x < n; ++x)
        if (a[x] != b[x])
            break;
    return x;
}

// The same, but cells where a holds wa and b holds sb count as equal too:
// the blanks of a row that are alike to the eye without being equal (the
// erased row a scroll brought in) come as one such pair.
inline int FirstDifferenceBut(const RenderCell *a, const RenderCell *b, int n, RenderCell wa,
                              RenderCell sb)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i vwa = _mm_set1_epi16(static_cast<short>(wa));
    const __m128i vsb = _mm_set1_epi16(static_cast<short>(sb));
    for (; x + 8 <= n; x += 8) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x));
        const __m128i vPair = _mm_and_si128(_mm_cmpeq_epi16(va, vwa), _mm_cmpeq_epi16(vb, vsb));
        const unsigned uEqual =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(va, vb), vPair)));
        if (uEqual != 0xFFFF)
            return x + std::countr_one(uEqual) / 2;
    }
#endif
    for (; x < n; ++x)
        if (a[x] != b[x] && !(a[x] == wa && b[x] == sb))
            break;
    return x;
}

// How many of the first n cells of a are c.
inline int RunOf(const RenderCell *a, int n, RenderCell c)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i vc = _mm_set1_epi16(static_cast<short>(c));
    for (; x + 8 <= n; x += 8) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x));
        const unsigned uEqual = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(va, vc)));
        if (uEqual != 0xFFFF)
            return x + std::countr_one(uEqual) / 2;
    }
#endif
    while (x < n && a[x] == c)
        ++x;
    return x;
}

// Row yWant of the frame shows as row ySent of the state. The cells equal
// are found first in one sweep; only from the first that differs is each
// looked at.
bool RowLooksAlike(const Pass &p, int yWant, int ySent)
{
    const int n = p.f.iColumns;
    const RenderCell *pWant = &p.f.cells[CellIndex(n, 0, yWant)];
    const RenderCell *pSent = &p.st.cells[CellIndex(n, 0, ySent)];
    const bool bRowUnknown = RowUnknown(p.st, ySent);
    int x = 0;
    if (!bRowUnknown) {
        // Rows that differ mostly do so in their first cells; rows that
        // moved are equal all along, which libc's compare is the fastest at
        // saying.
        const int iHead = std::min(n, 8);
        x = FirstDifference(pWant, pSent, iHead);
        if (x == iHead) {
            if (std::memcmp(pWant + x, pSent + x,
                            sizeof(RenderCell) * static_cast<std::size_t>(n - x)) == 0)
                return true;
            x += FirstDifference(pWant + x, pSent + x, n - x);
        }
    }
    for (; x < n; ++x)
        if (!SameLook(p, pWant[x], pSent[x], bRowUnknown))
            return false;
    return true;
}

bool CurrentEraseKnown(const Pass &p)
{
    return p.st.bStyleKnown && p.aErasesKnown[p.st.uStyleAttr];
}

// What an erase in the current style leaves in a cell.
RenderCell ErasedCell(const Pass &p)
{
    return CurrentEraseKnown(p) ? MakeCell(' ', p.st.uStyleAttr) : kUnknownCell;
}

void NoteErase(Pass &p)
{
    if (!p.first.bSeen)
        p.first.bErasedBefore = true;
}

// A short sequence built in place: a flush weighs many of them, and keeps
// only the cheapest.
struct Seq {
    char sz[64];
    std::size_t n = 0;
    std::size_t size() const { return n; }
    std::string_view View() const { return {sz, n}; }
    // Every sequence fits; the bounds only keep a wrong one in the buffer.
    void Add(char c)
    {
        if (n < sizeof sz)
            sz[n++] = c;
    }
    void Add(std::string_view s)
    {
        const std::size_t u = std::min(s.size(), sizeof sz - n);
        std::copy_n(s.begin(), u, sz + n);
        n += u;
    }
    void AddDecimal(int i)
    {
        n = static_cast<std::size_t>(std::to_chars(sz + n, sz + sizeof sz, i).ptr - sz);
    }
    // CSI n and the final byte, n left out when it is 1.
    void AddNumberSequence(int i, char cFinal)
    {
        Add("\x1b[");
        if (i != 1)
            AddDecimal(i);
        Add(cFinal);
    }
};

void AppendSeq(std::string &out, const Seq &s) { out.append(s.sz, s.n); }

void AppendDecimal(std::string &s, int i)
{
    char sz[12];
    const auto result = std::to_chars(sz, sz + sizeof sz, i);
    s.append(sz, result.ptr);
}

// The SGR sequence from one attribute to another, empty when they look
// alike.
Seq StyleChange(bool bKnown, uint8_t uFrom, uint8_t uTo, const RenderOptions &o)
{
    const Look to = LookOf(uTo, o);
    Seq s;
    s.Add("\x1b[");
    auto param = [&s](int i) {
        if (s.n > 2)
            s.Add(';');
        s.AddDecimal(i);
    };
    if (!bKnown) {
        s.Add('0');
        if (to.bBold)
            param(1);
        if (to.bUnderline)
            param(4);
        if (to.bBlink)
            param(5);
        if (to.bReverse)
            param(7);
        if (to.iFg != 0)
            param(to.iFg);
        if (to.iBg != 0)
            param(to.iBg);
        s.Add('m');
        return s;
    }
    const Look from = LookOf(uFrom, o);
    if (from.bBold && !to.bBold)
        param(22);
    if (from.bUnderline && !to.bUnderline)
        param(24);
    if (from.bBlink && !to.bBlink)
        param(25);
    if (from.bReverse && !to.bReverse)
        param(27);
    if (!from.bBold && to.bBold)
        param(1);
    if (!from.bUnderline && to.bUnderline)
        param(4);
    if (!from.bBlink && to.bBlink)
        param(5);
    if (!from.bReverse && to.bReverse)
        param(7);
    if (from.iFg != to.iFg)
        param(to.iFg == 0 ? 39 : to.iFg);
    if (from.iBg != to.iBg)
        param(to.iBg == 0 ? 49 : to.iBg);
    if (s.n == 2)
        return Seq{};
    s.Add('m');
    return s;
}

void SetStyle(Pass &p, uint8_t uAttr)
{
    if (p.st.bStyleKnown && p.st.uStyleAttr == uAttr)
        return;  // a cell in the style of the one before: most of them
    const std::size_t uAt = p.out.size();
    AppendSeq(p.out, StyleChange(p.st.bStyleKnown, p.st.uStyleAttr, uAttr, p.o));
    if (!p.first.bSeen && p.out.size() > uAt) {
        p.first.bSeen = true;
        p.first.bMovable = true;
        p.first.uAt = uAt;
        p.first.uLength = p.out.size() - uAt;
        p.first.uAttr = uAttr;
    }
    p.st.bStyleKnown = true;
    p.st.uStyleAttr = uAttr;
}

Seq AbsoluteMove(int x, int y)
{
    Seq s;
    s.Add("\x1b[");
    if (x != 0 || y != 0) {
        s.AddDecimal(y + 1);
        if (x != 0) {
            s.Add(';');
            s.AddDecimal(x + 1);
        }
    }
    s.Add('H');
    return s;
}

// Appends the shortest move along a row.
void AddHorizontalMove(Seq &out, int iFrom, int iTo)
{
    if (iTo == iFrom)
        return;
    if (iTo == 0) {
        out.Add('\r');
        return;
    }
    if (iTo > iFrom) {
        out.AddNumberSequence(iTo - iFrom, 'C');
        return;
    }
    Seq s;
    if (iFrom - iTo <= 2) {
        // A backspace or two is shorter still.
        s.Add(std::string_view("\b\b", static_cast<std::size_t>(iFrom - iTo)));
    } else {
        s.AddNumberSequence(iFrom - iTo, 'D');
    }
    Seq sFromLeft;
    sFromLeft.Add('\r');
    sFromLeft.AddNumberSequence(iTo, 'C');
    out.Add((sFromLeft.size() < s.size() ? sFromLeft : s).View());
}

// CUD and LF stop at the bottom margin when they start above it or on it,
// and LF on it scrolls; CUU stops at the top margin from on or below it.
// Relative moves are used only where no margin is in the way.
bool DownClear(const RenderState &st, int yFrom, int yTo)
{
    return st.iRegionTop >= 0 && !(yFrom <= st.iRegionBottom && yTo > st.iRegionBottom);
}

bool UpClear(const RenderState &st, int yFrom, int yTo)
{
    return st.iRegionTop >= 0 && !(yFrom >= st.iRegionTop && yTo < st.iRegionTop);
}

// Where the cursor is: bKnown false after a write into the terminal's last
// column, whose pending wrap terminals treat differently.
struct Place {
    bool bKnown = false;
    int x = 0;
    int y = 0;
};

Place CursorPlace(const RenderState &st)
{
    return Place{st.bCursorKnown, st.iCursorX, st.iCursorY};
}

// The shortest bytes that take the cursor from where it is to (x, y).
Seq CursorMove(const Pass &p, const Place &from, int x, int y)
{
    Seq sBest = AbsoluteMove(x, y);
    if (!from.bKnown)
        return sBest;
    Seq sRel;
    bool bRel = true;
    if (y > from.y) {
        bRel = DownClear(p.st, from.y, y);
        sRel.AddNumberSequence(y - from.y, 'B');
    } else if (y < from.y) {
        bRel = UpClear(p.st, from.y, y);
        sRel.AddNumberSequence(from.y - y, 'A');
    }
    AddHorizontalMove(sRel, from.x, x);
    if (bRel && sRel.size() < sBest.size())
        sBest = sRel;
    if (y == from.y + 1 && DownClear(p.st, from.y, y)) {
        // A newline: the next row's start, then along it.
        Seq sNext;
        sNext.Add(p.o.bNewlineReturns ? "\n" : "\r\n");
        if (x > 0)
            sNext.AddNumberSequence(x, 'C');
        if (sNext.size() < sBest.size())
            sBest = sNext;
    }
    return sBest;
}

void MoveCursor(Pass &p, int x, int y)
{
    RenderState &st = p.st;
    if (st.bCursorKnown && st.iCursorX == x && st.iCursorY == y)
        return;
    AppendSeq(p.out, CursorMove(p, CursorPlace(st), x, y));
    st.bCursorKnown = true;
    st.iCursorX = x;
    st.iCursorY = y;
}

const GlyphEncoding kUtf8Glyphs{};

void AppendGlyph(const RenderOptions &o, uint8_t uChar, bool bHidden, bool &bAlternate,
                 std::string &out)
{
    AppendGlyphBytes(o.pGlyphs != nullptr ? *o.pGlyphs : kUtf8Glyphs, bHidden ? ' ' : uChar,
                     bAlternate, out);
}

// Where the cursor is after a write that ends before column xEnd.
Place PlaceAfterWrite(const RenderState &st, int xEnd, int y)
{
    return xEnd >= st.iTermColumns ? Place{} : Place{true, xEnd, y};
}

// Writes one cell, in its own attribute, where the cursor is and moves the
// cursor past it. A cell in the terminal's last column leaves the cursor
// in the pending-wrap state, which terminals disagree on, so its place is
// then unknown.
void WriteCell(Pass &p, int x, int y, RenderCell c)
{
    RenderState &st = p.st;
    SetStyle(p, CellAttr(c));
    if (!p.first.bSeen)
        p.first.bWroteBefore = true;
    AppendGlyph(p.o, CellChar(c), p.aHidden[CellAttr(c)], p.bAlternateChars, p.out);
    st.cells[CellIndex(st.iColumns, x, y)] = c;
    const Place after = PlaceAfterWrite(st, x + 1, y);
    st.bCursorKnown = after.bKnown;
    st.iCursorX = after.x;
}

// After a cell written at x - 1: the cells from x on that are the same and
// to be written go out as one REP (CSI n b), where the terminal has it and
// that is shorter. Never into the terminal's last column, so the cursor's
// place stays known. Gives the next cell to look at.
template <typename Takes>
int RepeatCell(Pass &p, int x, int y, const Takes &takes)
{
    // Only for glyphs sent as UTF-8: a terminal may not repeat a
    // character of another set.
    if (!p.o.bRepeatChar || p.o.pGlyphs != nullptr || x < 1)
        return x;
    const RenderCell *pWant =
        &p.f.cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.f.iColumns)];
    const RenderCell c = pWant[x - 1];
    // The terminal's last column is written plainly; the grid may end first.
    const int xStop = std::min(p.st.iTermColumns - 1, p.f.iColumns);
    int xEnd = x;
    // takes() first: it bounds xEnd by the row's damage, so the frame's row
    // is never read past its end on a terminal wider than the frame.
    while (xEnd < xStop && takes(xEnd) && pWant[xEnd] == c)
        ++xEnd;
    const int n = xEnd - x;
    if (n < 2)
        return x;
    Seq sRepeat;
    sRepeat.AddNumberSequence(n, 'b');
    char sz[4];
    const std::size_t uGlyph = p.aHidden[CellAttr(c)] ? 1 : Cp437ToUtf8(CellChar(c), sz);
    if (sRepeat.size() >= uGlyph * static_cast<std::size_t>(n))
        return x;
    AppendSeq(p.out, sRepeat);
    std::fill_n(p.st.cells.begin() + static_cast<std::ptrdiff_t>(y) * p.st.iColumns + x, n, c);
    p.st.iCursorX = xEnd;
    return xEnd;
}

// The bytes of writing cells x0 .. x1-1 of a row as they are wanted, without
// changing the state: to weigh rewriting cells against moving or erasing.
std::size_t RewriteCost(const Pass &p, int y, int x0, int x1)
{
    std::string &s = p.st.scratchCost;
    s.clear();
    bool bKnown = p.st.bStyleKnown;
    uint8_t uStyle = p.st.uStyleAttr;
    bool bAlternate = p.bAlternateChars;
    for (int x = x0; x < x1; ++x) {
        const RenderCell c = p.f.cells[CellIndex(p.f.iColumns, x, y)];
        AppendSeq(s, StyleChange(bKnown, uStyle, CellAttr(c), p.o));
        bKnown = true;
        uStyle = CellAttr(c);
        AppendGlyph(p.o, CellChar(c), p.aHidden[uStyle], bAlternate, s);
    }
    return s.size();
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

Band FindScrolledBand(Pass &p)
{
    const RenderFrame &f = p.f;
    const RenderState &st = p.st;
    Band best;
    const int n = f.iRows;
    if (p.yLo > p.yHi)
        return best;
    auto moved = [&](int y, int ySrc) {
        return ySrc >= 0 && ySrc < n && RowLooksAlike(p, y, ySrc);
    };
    // Rows outside the range that may differ are right already.
    std::vector<char> &bAlready = p.st.scratch;
    bAlready.assign(static_cast<std::size_t>(n), 1);
    int iToPutRight = 0;
    for (int y = p.yLo; y <= p.yHi; ++y) {
        bAlready[static_cast<std::size_t>(y)] =
            st.scrolledRight[static_cast<std::size_t>(y)] != 0 || RowLooksAlike(p, y, y);
        iToPutRight += bAlready[static_cast<std::size_t>(y)] ? 0 : 1;
    }
    // A band gains at most the rows not right already but the one it brings
    // in (sent again whatever it held). After the one scroll of a received
    // line no band can gain enough; and once a band gains the most any can,
    // no other is looked for.
    const int iMostGain = iToPutRight - 1;
    if (iMostGain < 2)
        return best;
    for (int iDir : {1, -1}) {
        // Runs of rows y whose wanted content is the sent row y + iDir.
        // Only a run of rows that may differ gains anything.
        // A run may go on through rows outside the range (rows alike to
        // their neighbours), so that the band is the one a look at every
        // row would find.
        int y = p.yLo;
        while (y <= p.yHi) {
            if (!moved(y, y + iDir)) {
                ++y;
                continue;
            }
            if (y == p.yLo)
                while (y > 0 && moved(y - 1, y - 1 + iDir))
                    --y;
            int yEnd = y;
            int iGain = 0;
            while (yEnd < n && moved(yEnd, yEnd + iDir)) {
                iGain += bAlready[static_cast<std::size_t>(yEnd)] ? 0 : 1;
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
                b.iTop = y - 1;  // the row that comes in at the top
                b.iBottom = yEnd - 1;
            }
            // The row that comes in is sent again whatever it held.
            const int yIn = iDir == 1 ? b.iBottom : b.iTop;
            if (yIn >= 0 && yIn < n && bAlready[static_cast<std::size_t>(yIn)])
                --b.iGain;
            if (b.iTop >= 0 && b.iBottom < n && b.iGain > best.iGain) {
                best = b;
                if (best.iGain >= iMostGain)
                    return best;
            }
            y = yEnd;
        }
    }
    return best;
}

// Before a scroll: the style whose erase fills the row that comes in with
// the most of its wanted blanks, when that pays for the change of style.
void ChooseStyleForIncomingRow(Pass &p, int yIn)
{
    // The keys met, in the order met, with their counts and the first
    // attribute of each: a row has few, and its cells come in runs.
    struct KeyCount {
        int iKey;
        int iCount;
        uint8_t uAttr;
    };
    KeyCount aSeen[kKeyBlink];
    int iSeen = 0;
    const int n = p.f.iColumns;
    const RenderCell *pWant = &p.f.cells[CellIndex(n, 0, yIn)];
    for (int x = 0; x < n;) {
        const RenderCell c = pWant[x];
        const uint8_t uAttr = CellAttr(c);
        if (!IsBlank(p, c) || !p.aErasesKnown[uAttr]) {
            ++x;
            continue;
        }
        const int xEnd = x + 1 + RunOf(pWant + x + 1, n - x - 1, c);
        const int iKey = p.aBlankKey[uAttr];
        int i = 0;
        while (i < iSeen && aSeen[i].iKey != iKey)
            ++i;
        if (i == iSeen)
            aSeen[iSeen++] = KeyCount{iKey, 0, uAttr};
        aSeen[i].iCount += xEnd - x;
        x = xEnd;
    }
    const bool bCurrent = CurrentEraseKnown(p);
    const int iCurrentKey = bCurrent ? p.aBlankKey[p.st.uStyleAttr] : -1;
    int iBestGain = 0;
    for (int i = 0; bCurrent && i < iSeen; ++i)
        if (aSeen[i].iKey == iCurrentKey)
            iBestGain = aSeen[i].iCount;
    int iBestKey = iCurrentKey;
    uint8_t uBestAttr = 0;
    bool bOther = false;  // iBestKey is another key than the current one
    for (int i = 0; i < iSeen; ++i) {
        const int iKey = aSeen[i].iKey;
        if (iKey == iCurrentKey)
            continue;
        const int iGain =
            aSeen[i].iCount -
            static_cast<int>(
                StyleChange(p.st.bStyleKnown, p.st.uStyleAttr, aSeen[i].uAttr, p.o).size());
        // Of keys that gain alike, the lowest.
        if (iGain > iBestGain || (bOther && iGain == iBestGain && iKey < iBestKey)) {
            iBestGain = iGain;
            iBestKey = iKey;
            uBestAttr = aSeen[i].uAttr;
            bOther = true;
        }
    }
    if (bOther)
        SetStyle(p, uBestAttr);
}

void ScrollBand(Pass &p, const Band &b)
{
    RenderState &st = p.st;
    const int yIn = b.iDir == 1 ? b.iBottom : b.iTop;
    if (st.iTermColumns > st.iColumns) {
        // The row that comes in is cleared also beyond the grid, where
        // nothing will paint it again: in the default colours.
        p.out += "\x1b[0m";
        p.first.bSeen = true;        // a style change that cannot move
        st.bStyleKnown = p.o.bMono;  // the plain monochrome style is the default
        st.uStyleAttr = 0x07;
    } else {
        ChooseStyleForIncomingRow(p, yIn);
    }
    if (st.iRegionTop != b.iTop || st.iRegionBottom != b.iBottom) {
        p.out += "\x1b[";
        AppendDecimal(p.out, b.iTop + 1);
        p.out.push_back(';');
        AppendDecimal(p.out, b.iBottom + 1);
        p.out.push_back('r');
        st.iRegionTop = b.iTop;
        st.iRegionBottom = b.iBottom;
        // Setting the region homes the cursor.
        st.bCursorKnown = true;
        st.iCursorX = 0;
        st.iCursorY = 0;
    }
    // A line feed at the bottom margin scrolls the region up, a reverse
    // index at its top down: both are known to every terminal, unlike SU
    // and SD. Both from column 0, where a newline's carriage return (if
    // the tty adds one) changes nothing.
    // The rows that moved look as the frame's rows there, so the state takes
    // those (as it would at the flush's end) rather than moving its own: one
    // pass over the band instead of two, and the end of the flush leaves
    // them be.
    const int iCols = st.iColumns;
    auto row = [&](int y) { return st.cells.begin() + static_cast<std::ptrdiff_t>(y) * iCols; };
    auto frameRow = [&](int y) {
        return p.f.cells.begin() + static_cast<std::ptrdiff_t>(y) * iCols;
    };
    if (b.iDir == 1) {
        MoveCursor(p, 0, b.iBottom);
        NoteErase(p);
        p.out += "\n";
        std::copy(frameRow(b.iTop), frameRow(b.iBottom), row(b.iTop));
    } else {
        MoveCursor(p, 0, b.iTop);
        NoteErase(p);
        p.out += "\x1bM";
        std::copy(frameRow(b.iTop + 1), frameRow(b.iBottom + 1), row(b.iTop + 1));
    }
    KnowRows(st, b.iTop, b.iBottom + 1);
    const RenderCell erased = ErasedCell(p);
    std::fill(row(yIn), row(yIn + 1), erased);
    st.unknownRows[static_cast<std::size_t>(yIn)] = erased == kUnknownCell ? 1 : 0;
    // Every row of the band but the one that came in now looks as wanted.
    for (int y = b.iTop; y <= b.iBottom; ++y)
        st.scrolledRight[static_cast<std::size_t>(y)] = y == yIn ? 0 : 1;
}

// The first damaged cell of row y from x to xEnd, xEnd + 1 when none.
int NextDamaged(const Pass &p, int x, int xEnd, int y)
{
    const bool bRowUnknown = RowUnknown(p.st, y);
    const RenderCell *pWant = &p.f.cells[CellIndex(p.f.iColumns, 0, y)];
    const RenderCell *pSent = &p.st.cells[CellIndex(p.st.iColumns, 0, y)];
    if (bRowUnknown) {
        for (; x <= xEnd; ++x)
            if (!SameLook(p, pWant[x], pSent[x], bRowUnknown))
                return x;
        return xEnd + 1;
    }
    // Equal cells are swept over at once, and with them the cells that are
    // the last pair found alike (a pair of equal cells to begin with).
    RenderCell wantAlike = 0;
    RenderCell sentAlike = 0;
    while (x <= xEnd) {
        x += FirstDifferenceBut(pWant + x, pSent + x, xEnd + 1 - x, wantAlike, sentAlike);
        if (x > xEnd)
            break;
        if (!SameLook(p, pWant[x], pSent[x], false))
            return x;
        wantAlike = pWant[x];
        sentAlike = pSent[x];
        ++x;
    }
    return xEnd + 1;
}

// The last damaged cell of row y from x0 to xEnd, x0 - 1 when none.
int LastDamaged(const Pass &p, int x0, int xEnd, int y)
{
    const bool bRowUnknown = RowUnknown(p.st, y);
    const RenderCell *pWant = &p.f.cells[CellIndex(p.f.iColumns, 0, y)];
    const RenderCell *pSent = &p.st.cells[CellIndex(p.st.iColumns, 0, y)];
    int x = xEnd;
    if (!bRowUnknown) {
        // Equal cells from the end, eight at a time.
        while (x - 7 >= x0 && std::equal(pWant + x - 7, pWant + x + 1, pSent + x - 7))
            x -= 8;
    }
    for (; x >= x0; --x)
        if (!SameLook(p, pWant[x], pSent[x], bRowUnknown))
            return x;
    return x0 - 1;
}

// A cell an erase could give.
bool MayErase(const Pass &p, RenderCell c)
{
    return (p.o.bEraseChars || p.o.bEraseLine) && IsBlank(p, c) && p.aErasesKnown[CellAttr(c)];
}

// Writes cell x of row y and the cells after it that takes() accepts, as
// WriteCell and RepeatCell would one by one, but in one sweep: the glyphs
// gathered in a buffer, the state's cells copied and the cursor set once at
// the end. Gives the cell after the last written.
template <typename Takes>
int WriteRun(Pass &p, int y, int x, const Takes &takes)
{
    RenderState &st = p.st;
    const GlyphEncoding &e = p.o.pGlyphs != nullptr ? *p.o.pGlyphs : kUtf8Glyphs;
    const bool bUtf8 = e.bUtf8;
    const bool bMayRepeat = p.o.bRepeatChar && p.o.pGlyphs == nullptr;
    const bool *aHidden = p.aHidden;
    const RenderCell *pWant = &p.f.cells[CellIndex(p.f.iColumns, 0, y)];
    const int iColumns = p.f.iColumns;
    const int xStart = x;
    // The style in locals: the buffer is bytes, which the compiler must
    // otherwise assume may overwrite the state.
    int iStyle = st.bStyleKnown ? st.uStyleAttr : -1;
    bool bFirstSeen = p.first.bSeen;
    char buf[192];
    std::size_t n = 0;
    auto flush = [&] {
        p.out.append(buf, n);
        n = 0;
    };
    do {
        const RenderCell c = pWant[x];
        const uint8_t uAttr = CellAttr(c);
        if (iStyle != uAttr) {
            flush();
            SetStyle(p, uAttr);
            iStyle = uAttr;
            bFirstSeen = p.first.bSeen;
        }
        if (!bFirstSeen) {
            p.first.bWroteBefore = true;
            bFirstSeen = true;  // nothing more to note this run
        }
        const uint8_t uChar = aHidden[uAttr] ? ' ' : CellChar(c);
        if (bUtf8) {
            // Code page 437's printable ASCII is ASCII.
            if (uChar >= 0x20 && uChar < 0x7F)
                buf[n++] = static_cast<char>(uChar);
            else
                n += Cp437ToUtf8(uChar, buf + n);
        } else if (e.aAlternate[uChar] == p.bAlternateChars) {
            buf[n++] = static_cast<char>(e.aByte[uChar]);
        } else {
            flush();
            AppendGlyphBytes(e, uChar, p.bAlternateChars, p.out);
        }
        if (n + 3 > sizeof buf)
            flush();
        ++x;
        if (bMayRepeat && x < iColumns && pWant[x] == c) {
            flush();
            // RepeatCell reads where the cursor is no more than WriteCell
            // leaves it: one column on.
            st.bCursorKnown = true;
            st.iCursorX = x;
            x = RepeatCell(p, x, y, takes);
        }
    } while (takes(x));
    flush();
    std::copy(pWant + xStart, pWant + x, &st.cells[CellIndex(st.iColumns, 0, y)] + xStart);
    const Place after = PlaceAfterWrite(st, x, y);
    st.bCursorKnown = after.bKnown;
    st.iCursorX = after.x;
    return x;
}

// Paints the damaged cells of row y from x (damaged) to at least xLast,
// stepping over or writing again the cells already right between them,
// whichever costs less, until the row's damage ends at x1 or a blank comes
// that an erase might give (or, with bToLastOnly, right after xLast).
// Leaves the cursor at the next damaged cell and gives it (x1 + 1 when
// there is none).
int PaintStretch(Pass &p, int y, int x, int xLast, int x1, bool bToLastOnly = false)
{
    constexpr int kLongestGapToRewrite = 8;
    const RenderCell *pWant = &p.f.cells[CellIndex(p.f.iColumns, 0, y)];
    // Only cells not yet written are asked about, and a stretch changes no
    // row's flag: the state's row and its flag may be read once.
    const RenderCell *pSent = &p.st.cells[CellIndex(p.st.iColumns, 0, y)];
    const bool bRowUnknown = RowUnknown(p.st, y);
    auto takes = [&](int xAt) {
        if (xAt > x1 || SameLook(p, pWant[xAt], pSent[xAt], bRowUnknown))
            return false;
        return xAt <= xLast || (!bToLastOnly && !MayErase(p, pWant[xAt]));
    };
    for (;;) {
        x = WriteRun(p, y, x, takes);
        const int xNext = NextDamaged(p, x, x1, y);
        if (xNext > x1)
            return x1 + 1;
        if (xNext > x) {
            if (xNext - x <= kLongestGapToRewrite &&
                RewriteCost(p, y, x, xNext) <= CursorMove(p, CursorPlace(p.st), xNext, y).size()) {
                for (; x < xNext; ++x)
                    WriteCell(p, x, y, pWant[x]);
            } else {
                MoveCursor(p, xNext, y);
            }
        }
        x = xNext;
        if (x > xLast && (bToLastOnly || MayErase(p, pWant[x])))
            return x;
    }
}

// The bytes of painting x .. xLast and reaching the next damaged cell, the
// state left as it is.
std::size_t StretchCost(Pass &p, int y, int x, int xLast, int x1)
{
    RenderState &st = p.st;
    const Place savedCursor = CursorPlace(st);
    const bool bSavedStyleKnown = st.bStyleKnown;
    const uint8_t uSavedStyle = st.uStyleAttr;
    const bool bSavedAlternate = p.bAlternateChars;
    // The trial writes only cells x .. x1 of the row.
    const auto from = st.cells.begin() + static_cast<std::ptrdiff_t>(y) * st.iColumns + x;
    const auto to = from + (x1 + 1 - x);
    std::vector<RenderCell> &savedCells = st.scratchCells;
    savedCells.assign(from, to);
    const std::size_t uStart = p.out.size();
    const Pass::FirstStyle savedFirst = p.first;
    PaintStretch(p, y, x, xLast, x1, true);
    const std::size_t uCost = p.out.size() - uStart;
    p.out.resize(uStart);
    p.first = savedFirst;
    std::copy(savedCells.begin(), savedCells.end(), from);
    st.bCursorKnown = savedCursor.bKnown;
    st.iCursorX = savedCursor.x;
    st.iCursorY = savedCursor.y;
    st.bStyleKnown = bSavedStyleKnown;
    st.uStyleAttr = uSavedStyle;
    p.bAlternateChars = bSavedAlternate;
    return uCost;
}

// At a damaged blank of row y: the run of blanks like it, up to its last
// damaged cell xLast, is erased with ECH or EL where that, and moving on
// from where it leaves the cursor, costs less than painting it. Gives the
// next damaged cell (x1 + 1 when none), or -1 when the run is to be
// painted; *pLast is then the run's last damaged cell.
int EraseRun(Pass &p, int y, int x, int x1, int *pLast)
{
    const RenderFrame &f = p.f;
    RenderState &st = p.st;
    const RenderCell *pWant = &f.cells[CellIndex(f.iColumns, 0, y)];
    const uint8_t uAttr = CellAttr(pWant[x]);
    *pLast = x;
    if (!MayErase(p, pWant[x]))
        return -1;
    const int iKey = p.aBlankKey[uAttr];
    int xRun = x;
    while (xRun < f.iColumns && IsBlank(p, pWant[xRun]) &&
           p.aBlankKey[CellAttr(pWant[xRun])] == iKey)
        ++xRun;
    // x itself is damaged.
    const int xLast = LastDamaged(p, x, std::min(xRun, x1 + 1) - 1, y);
    *pLast = xLast;
    const int xAfter = NextDamaged(p, xLast + 1, x1, y);
    const bool bMoreAfter = xAfter <= x1;

    const std::size_t uPaint = StretchCost(p, y, x, xLast, x1);
    const bool bStyleFits = CurrentEraseKnown(p) && p.aBlankKey[st.uStyleAttr] == iKey;
    const std::size_t uStyle =
        bStyleFits ? 0 : StyleChange(st.bStyleKnown, st.uStyleAttr, uAttr, p.o).size();
    Seq sErase;
    int xErasedEnd = x;
    std::size_t uErase = uPaint;
    // EL clears up to the terminal's edge, so only on a terminal as wide
    // as the grid; it reaches the row's end, so nothing is left to paint.
    if (p.o.bEraseLine && xRun == f.iColumns && st.iTermColumns == st.iColumns &&
        uStyle + 3 < uErase) {
        sErase.Add("\x1b[K");
        xErasedEnd = f.iColumns;
        uErase = uStyle + sErase.size();
    }
    if (p.o.bEraseChars) {
        Seq sChars;
        sChars.AddNumberSequence(xLast + 1 - x, 'X');
        const std::size_t uChars =
            uStyle + sChars.size() +
            (bMoreAfter ? CursorMove(p, CursorPlace(st), xAfter, y).size() : 0);
        if (uChars < uErase) {
            sErase = sChars;
            xErasedEnd = xLast + 1;
            uErase = uChars;
        }
    }
    if (sErase.size() == 0)
        return -1;
    if (!bStyleFits)
        SetStyle(p, uAttr);
    NoteErase(p);
    AppendSeq(p.out, sErase);
    const auto row = st.cells.begin() + static_cast<std::ptrdiff_t>(y) * st.iColumns;
    const RenderCell erased = ErasedCell(p);
    std::fill(row + x, row + xErasedEnd, erased);
    if (erased == kUnknownCell)
        st.unknownRows[static_cast<std::size_t>(y)] = 1;
    if (bMoreAfter)
        MoveCursor(p, xAfter, y);
    return bMoreAfter ? xAfter : x1 + 1;
}

void PaintRows(Pass &p)
{
    const RenderFrame &f = p.f;
    RenderState &st = p.st;
    for (int y = p.yLo; y <= p.yHi; ++y) {
        if (st.scrolledRight[static_cast<std::size_t>(y)] != 0)
            continue;
        const std::size_t uRow = static_cast<std::size_t>(y) * static_cast<std::size_t>(f.iColumns);
        const RenderCell *pWant = &f.cells[uRow];
        if (!RowUnknown(st, y) && std::equal(pWant, pWant + f.iColumns, &st.cells[uRow]))
            continue;
        // The row's damage range.
        const int x0 = NextDamaged(p, 0, f.iColumns - 1, y);
        if (x0 == f.iColumns)
            continue;
        const int x1 = LastDamaged(p, x0, f.iColumns - 1, y);
        ++p.iRowsPainted;
        MoveCursor(p, x0, y);
        for (int x = x0; x <= x1;) {
            int xLast = x;
            const int xNext = EraseRun(p, y, x, x1, &xLast);
            x = xNext >= 0 ? xNext : PaintStretch(p, y, x, xLast, x1);
        }
    }
}

bool CellsLookAlike(const Pass &p)
{
    for (int y = p.yLo; y <= p.yHi; ++y)
        if (!RowLooksAlike(p, y, y))
            return false;
    return true;
}

// The grid the state keeps, sized to the frame's: every cell unknown. What
// else the state knows of the terminal (the scroll region) still holds.
void ForgetCells(RenderState &st, int iColumns, int iRows, int iTermColumns)
{
    st.iColumns = iColumns;
    st.iRows = iRows;
    st.iTermColumns = iTermColumns;
    st.cells.assign(CellCount(iColumns, iRows), kUnknownCell);
    st.unknownRows.assign(static_cast<std::size_t>(iRows), 1);
    st.bCursorKnown = false;
    st.bStyleKnown = false;
    st.bInSync = false;
}

// The rows yLo .. yHi of the state take the frame's cells.
void KeepFrameRows(const Pass &p)
{
    if (p.yLo > p.yHi)
        return;
    const auto uFrom = static_cast<std::ptrdiff_t>(p.yLo) * p.f.iColumns;
    const auto uTo = static_cast<std::ptrdiff_t>(p.yHi + 1) * p.f.iColumns;
    std::copy(p.f.cells.begin() + uFrom, p.f.cells.begin() + uTo, p.st.cells.begin() + uFrom);
    KnowRows(p.st, p.yLo, p.yHi + 1);
}

// After painting: the same, but the rows a scroll put right took the
// frame's cells when they moved.
void KeepPaintedFrameRows(const Pass &p)
{
    const auto n = static_cast<std::ptrdiff_t>(p.f.iColumns);
    int y = p.yLo;
    while (y <= p.yHi) {
        if (p.st.scrolledRight[static_cast<std::size_t>(y)] != 0) {
            ++y;
            continue;
        }
        int yEnd = y + 1;
        while (yEnd <= p.yHi && p.st.scrolledRight[static_cast<std::size_t>(yEnd)] == 0)
            ++yEnd;
        std::copy(p.f.cells.begin() + y * n, p.f.cells.begin() + yEnd * n,
                  p.st.cells.begin() + y * n);
        KnowRows(p.st, y, yEnd);
        y = yEnd;
    }
}

// The range of rows the frame flags as changed: all rows unless the state
// holds the last frame and the frame says which.
void FindRowsThatMayDiffer(Pass &p)
{
    const RenderFrame &f = p.f;
    p.yLo = 0;
    p.yHi = f.iRows - 1;
    if (!p.st.bInSync || f.rowsChanged.size() != static_cast<std::size_t>(f.iRows))
        return;
    while (p.yLo < f.iRows && f.rowsChanged[static_cast<std::size_t>(p.yLo)] == 0)
        ++p.yLo;
    while (p.yHi >= p.yLo && f.rowsChanged[static_cast<std::size_t>(p.yHi)] == 0)
        --p.yHi;
}

bool RangeEqual(const Pass &p)
{
    if (p.yLo > p.yHi)
        return true;
    const auto unknown = p.st.unknownRows.begin();
    if (std::find(unknown + p.yLo, unknown + p.yHi + 1, 1) != unknown + p.yHi + 1)
        return false;
    const auto uFrom = static_cast<std::ptrdiff_t>(p.yLo) * p.f.iColumns;
    const auto uTo = static_cast<std::ptrdiff_t>(p.yHi + 1) * p.f.iColumns;
    return std::equal(p.f.cells.begin() + uFrom, p.f.cells.begin() + uTo,
                      p.st.cells.begin() + uFrom);
}

}  // namespace

std::string RenderStyleChange(bool bKnown, uint8_t uFrom, uint8_t uTo, const RenderOptions &o)
{
    return std::string(StyleChange(bKnown, uFrom, uTo, o).View());
}

void RenderForgetCell(RenderState &st, int x, int y)
{
    st.cells[CellIndex(st.iColumns, x, y)] = kUnknownCell;
    st.unknownRows[static_cast<std::size_t>(y)] = 1;
    st.bInSync = false;
}

void RenderRepeatTrial(RenderState &st, int x, int y, int iRepeats, uint8_t uAttr,
                       const RenderOptions &o, std::string &out)
{
    AppendSeq(out, AbsoluteMove(x, y));
    AppendSeq(out, StyleChange(st.bStyleKnown, st.uStyleAttr, uAttr, o));
    st.bStyleKnown = true;
    st.uStyleAttr = uAttr;
    constexpr uint8_t kTrialGlyph = 0xFE;  // a small square
    char sz[4];
    out.append(sz, Cp437ToUtf8(kTrialGlyph, sz));
    Seq sRepeat;
    sRepeat.AddNumberSequence(iRepeats, 'b');
    AppendSeq(out, sRepeat);
    out += "\0337";  // DECSC
    AppendSeq(out, AbsoluteMove(x, y));
    out.append(static_cast<std::size_t>(iRepeats) + 1, ' ');
    out += "\0338";  // DECRC
    for (int i = 0; i <= iRepeats; ++i)
        RenderForgetCell(st, x + i, y);
    st.bCursorKnown = false;
}

void RenderForget(RenderState &st, int iColumns, int iRows, int iTermColumns)
{
    ForgetCells(st, iColumns, iRows, iTermColumns);
    st.iRegionTop = -1;
    st.iRegionBottom = -1;
}

namespace {

// A flush that paints more rows than this, or more bytes, could show half
// done: it goes inside synchronized output, or without that the cursor is
// hidden while it runs. A line scrolled into a pane or a typed character
// does not need either.
constexpr int kRowsThatMayShowHalfDone = 2;
constexpr std::size_t kBytesThatMayShowHalfDone = 256;

// The state's grid sized to the frame's (every cell unknown when it was
// not), and the terminal at least as wide as the frame.
void FitStateToFrame(const RenderFrame &f, RenderState &st)
{
    if (st.iColumns != f.iColumns || st.iRows != f.iRows ||
        st.cells.size() != CellCount(f.iColumns, f.iRows) ||
        st.unknownRows.size() != static_cast<std::size_t>(f.iRows))
        ForgetCells(st, f.iColumns, f.iRows, std::max(st.iTermColumns, f.iColumns));
    if (st.iTermColumns < f.iColumns)
        st.iTermColumns = f.iColumns;
}

// What a flush has to do, found before anything is written.
struct Plan {
    bool bWantCursor = false;
    bool bCellsEqual = false;   // the rows that may differ hold the frame's cells
    bool bCellsDiffer = false;  // and some of them differ to the eye
    bool bCursorDiffers = false;
    // Where the cursor and the style were before anything of this flush.
    Place start{};
    bool bStartStyleKnown = false;
    uint8_t uStartStyle = 0;
};

Plan PlanFlush(Pass &p)
{
    const RenderFrame &f = p.f;
    const RenderState &st = p.st;
    Plan plan;
    plan.bWantCursor = f.bCursorVisible && f.iCursorX >= 0 && f.iCursorX < f.iColumns &&
                       f.iCursorY >= 0 && f.iCursorY < f.iRows;
    FindRowsThatMayDiffer(p);
    plan.bCellsEqual = RangeEqual(p);  // a frame holds no unknown cells
    plan.bCellsDiffer = !plan.bCellsEqual && !CellsLookAlike(p);
    plan.bCursorDiffers = plan.bWantCursor != st.bCursorShown ||
                          (plan.bWantCursor && !(st.bCursorKnown && st.iCursorX == f.iCursorX &&
                                                 st.iCursorY == f.iCursorY));
    plan.start = CursorPlace(st);
    plan.bStartStyleKnown = st.bStyleKnown;
    plan.uStartStyle = st.uStyleAttr;
    return plan;
}

// The panes that moved, each scrolled as a band of its own (both panes of
// the conversation may have moved since the last flush); the rows they
// moved join the range to look at.
void ScrollBands(Pass &p)
{
    RenderState &st = p.st;
    if (st.iRegionTop < 0) {
        // A region left from before would stop relative moves and scroll
        // where no scroll is meant. Resetting it homes the cursor.
        if (p.o.bScrollRegions) {
            p.out += "\x1b[r";
            st.bCursorKnown = true;
            st.iCursorX = 0;
            st.iCursorY = 0;
        }
        st.iRegionTop = 0;
        st.iRegionBottom = kRegionToLastRow;
    }
    st.scrolledRight.assign(static_cast<std::size_t>(p.f.iRows), 0);
    constexpr int kMostBandsAFlush = 4;
    for (int i = 0; p.o.bScrollRegions && i < kMostBandsAFlush; ++i) {
        const Band b = FindScrolledBand(p);
        if (b.iGain < 2)
            break;
        ScrollBand(p, b);
        // The band may reach a row beyond the range: its rows moved.
        p.yLo = std::min(p.yLo, b.iTop);
        p.yHi = std::max(p.yHi, b.iBottom);
    }
}

// Every cell that differs written, and the state told so.
void PaintCells(Pass &p)
{
    PaintRows(p);
    // Each flush leaves the terminal in its ordinary character set, so
    // that nothing written between flushes (or by a signal handler's
    // restore) lands in the line-drawing set.
    EndGlyphs(p.o.pGlyphs != nullptr ? *p.o.pGlyphs : kUtf8Glyphs, p.bAlternateChars, p.out);
    // Every cell now shows as wanted. Blanks alike to the eye are kept as
    // the frame has them, so that the next flush finds them equal without
    // looking closer.
    KeepPaintedFrameRows(p);
}

// The cursor goes back where it was (the input line after a received
// line): saving it first and restoring it is cheaper than a move from far
// away. The restore brings back the style of the save too.
void ReturnCursorBySave(Pass &p, const Plan &plan)
{
    const RenderFrame &f = p.f;
    RenderState &st = p.st;
    std::string &body = p.out;
    if (!(plan.bWantCursor && p.o.bSaveRestoreCursor && plan.start.bKnown &&
          plan.start.x == f.iCursorX && plan.start.y == f.iCursorY && !body.empty() &&
          !(st.bCursorKnown && st.iCursorX == f.iCursorX && st.iCursorY == f.iCursorY)))
        return;
    constexpr std::size_t kSaveAndRestore = 4;
    if (CursorMove(p, CursorPlace(st), f.iCursorX, f.iCursorY).size() <= kSaveAndRestore)
        return;
    // The flush's first style goes before the save when nothing it would
    // change came before it (an erase in a background of its own): the
    // restore then keeps that style, which the next flush of the same kind
    // starts with.
    const Pass::FirstStyle &first = p.first;
    const bool bMove =
        first.bSeen && first.bMovable && !first.bWroteBefore &&
        (!first.bErasedBefore || (plan.bStartStyleKnown && p.aErasesKnown[plan.uStartStyle] &&
                                  p.aErasesKnown[first.uAttr] &&
                                  p.aBlankKey[plan.uStartStyle] == p.aBlankKey[first.uAttr]));
    // The style moves to the front, the rest keeping its order.
    const std::size_t uLead = bMove ? first.uLength : 0;
    if (bMove)
        std::rotate(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(first.uAt),
                    body.begin() + static_cast<std::ptrdiff_t>(first.uAt + first.uLength));
    body.insert(uLead, "\0337");  // DECSC
    body += "\0338";              // DECRC
    st.bCursorKnown = true;
    st.iCursorX = f.iCursorX;
    st.iCursorY = f.iCursorY;
    st.bStyleKnown = bMove || plan.bStartStyleKnown;
    st.uStyleAttr = bMove ? first.uAttr : plan.uStartStyle;
}

// The flush's bytes into out: the body, inside synchronized output (or
// with the cursor out of sight while cells change under it) when it is big
// enough to tear, and the cursor shown or hidden as the frame wants.
void WriteFlush(const Pass &p, bool bWantCursor, std::string &out)
{
    RenderState &st = p.st;
    const bool bBig =
        p.iRowsPainted > kRowsThatMayShowHalfDone || p.out.size() > kBytesThatMayShowHalfDone;
    if (bBig && p.o.bSync) {
        out += "\x1b[?2026h";
    } else if (bBig && st.bCursorShown) {
        out += "\x1b[?25l";
        st.bCursorShown = false;
    }
    out += p.out;
    if (bWantCursor != st.bCursorShown) {
        out += bWantCursor ? "\x1b[?25h" : "\x1b[?25l";
        st.bCursorShown = bWantCursor;
    }
    if (bBig && p.o.bSync)
        out += "\x1b[?2026l";
}

}  // namespace

void RenderDiff(const RenderFrame &f, RenderState &st, const RenderOptions &o, std::string &out)
{
    FitStateToFrame(f, st);
    std::string &body = st.scratchBody;
    body.clear();
    const BlankLooks &looks = LooksFor(o);
    Pass p{f, st, o, body, looks.aBlankKey, looks.aHidden, looks.aErasesKnown};
    const Plan plan = PlanFlush(p);
    if (plan.bCellsDiffer) {
        ScrollBands(p);
        PaintCells(p);
    } else if (!plan.bCellsEqual) {
        KeepFrameRows(p);  // alike to the eye; next time equal at once
    }
    st.bInSync = true;
    if (!plan.bCellsDiffer && !plan.bCursorDiffers)
        return;
    ReturnCursorBySave(p, plan);
    if (plan.bWantCursor)
        MoveCursor(p, f.iCursorX, f.iCursorY);
    WriteFlush(p, plan.bWantCursor, out);
}

}  // namespace pcimpl
