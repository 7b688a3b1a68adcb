// The diff renderer: exact bytes for the small cases, and a little
// terminal emulator that checks that whatever the renderer sends leaves the
// terminal showing the wanted cells.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pc/cp437.h"
#include "pc/render.h"

namespace {

using namespace pcimpl;

RenderFrame Frame(int iColumns, int iRows, uint8_t uChar = ' ', uint8_t uAttr = 0x07)
{
    RenderFrame f;
    f.iColumns = iColumns;
    f.iRows = iRows;
    f.cells.assign(static_cast<std::size_t>(iColumns) * iRows, MakeCell(uChar, uAttr));
    f.bCursorVisible = false;
    return f;
}

void Set(RenderFrame &f, int x, int y, uint8_t uChar, uint8_t uAttr)
{
    f.cells[static_cast<std::size_t>(y) * f.iColumns + x] = MakeCell(uChar, uAttr);
}

std::string Render(const RenderFrame &f, RenderState &st, RenderOptions o = {})
{
    std::string out;
    RenderDiff(f, st, o, out);
    return out;
}

RenderState Fresh(int iColumns, int iRows, int iTermColumns = 0)
{
    RenderState st;
    RenderForget(st, iColumns, iRows, iTermColumns ? iTermColumns : iColumns);
    st.bCursorShown = false;
    return st;
}

TEST(RenderTest, AFirstPaintWritesEveryCellAndEachStyleOnce)
{
    RenderFrame f = Frame(3, 2);
    Set(f, 1, 0, 0xC4, 0x1E);
    Set(f, 2, 0, 0xC4, 0x1E);
    RenderState st = Fresh(3, 2, 80);
    // The scroll region is reset first, which also homes the cursor.
    EXPECT_EQ(Render(f, st),
              "\x1b[r"
              "\x1b[0;37;40m "
              "\x1b[93;44m\xe2\x94\x80\xe2\x94\x80"
              "\r\n"
              "\x1b[37;40m   ");
    // Nothing changed, nothing sent.
    EXPECT_EQ(Render(f, st), "");
}

TEST(RenderTest, OneChangedCellCostsAMoveAndTheCell)
{
    RenderFrame f = Frame(80, 25);
    RenderState st = Fresh(80, 25);
    Render(f, st);
    Set(f, 40, 12, 'X', 0x07);
    EXPECT_EQ(Render(f, st), "\x1b[13;41HX");
    Set(f, 41, 12, 'Y', 0x4F);
    EXPECT_EQ(Render(f, st), "\x1b[97;41mY");
    Set(f, 45, 12, 'Z', 0x4F);
    // Stepping over three cells is cheaper than writing them again.
    EXPECT_EQ(Render(f, st), "\x1b[3CZ");
}

TEST(RenderTest, TheCheapestMoveIsChosen)
{
    struct Case {
        int iFromX, iFromY, iToX, iToY;
        const char *pMove;
    } const cases[] = {
        {10, 5, 20, 5, "\x1b[10C"},
        {10, 5, 11, 5, "\x1b[C"},
        {10, 5, 8, 5, "\b\b"},
        {10, 5, 7, 5, "\x1b[3D"},
        {10, 5, 0, 5, "\r"},
        {10, 5, 0, 6, "\r\n"},
        {10, 5, 3, 6, "\x1b[7;4H"},
        {10, 5, 10, 2, "\x1b[3A"},
        {10, 5, 60, 20, "\x1b[21;61H"},
        {10, 5, 0, 0, "\x1b[H"},
        {10, 5, 0, 20, "\x1b[21H"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pMove);
        RenderFrame f = Frame(80, 25);
        RenderState st = Fresh(80, 25);
        Render(f, st);
        st.bCursorKnown = true;
        st.iCursorX = c.iFromX;
        st.iCursorY = c.iFromY;
        f.bCursorVisible = true;
        f.iCursorX = c.iToX;
        f.iCursorY = c.iToY;
        EXPECT_EQ(Render(f, st), std::string(c.pMove) + "\x1b[?25h");
    }
}

TEST(RenderTest, AttributesMapToThePcColoursAndTheMonochromeRules)
{
    RenderOptions colour16, colour8, mono;
    colour8.bEightColours = true;
    mono.bMono = true;
    struct Case {
        const RenderOptions *pOptions;
        uint8_t uAttr;
        const char *pSgr;
    } const cases[] = {
        {&colour16, 0x07, "\x1b[0;37;40m"},
        {&colour16, 0x13, "\x1b[0;36;44m"},  // cyan on blue
        {&colour16, 0x4E, "\x1b[0;93;41m"},  // yellow on red
        {&colour16, 0x6F, "\x1b[0;97;43m"},  // white on brown
        {&colour16, 0x58, "\x1b[0;90;45m"},  // dark grey on magenta
        {&colour16, 0xF1, "\x1b[0;5;34;47m"},  // blink
        {&colour8, 0x4E, "\x1b[0;1;33;41m"},
        {&colour8, 0x1F, "\x1b[0;1;37;44m"},
        {&mono, 0x07, "\x1b[0m"},
        {&mono, 0x0F, "\x1b[0;1m"},
        {&mono, 0x70, "\x1b[0;7m"},
        {&mono, 0x01, "\x1b[0;4m"},
        {&mono, 0x09, "\x1b[0;1;4m"},
        {&mono, 0x87, "\x1b[0;5m"},
        {&mono, 0xF0, "\x1b[0;5;7m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.uAttr));
        EXPECT_EQ(RenderStyleChange(false, 0, c.uAttr, *c.pOptions), c.pSgr);
    }
    EXPECT_EQ(RenderStyleChange(true, 0x1E, 0x1F, colour16), "\x1b[97m");
    EXPECT_EQ(RenderStyleChange(true, 0x1E, 0x9E, colour16), "\x1b[5m");
    EXPECT_EQ(RenderStyleChange(true, 0x9E, 0x1E, colour16), "\x1b[25m");
    EXPECT_EQ(RenderStyleChange(true, 0x1F, 0x17, colour8), "\x1b[22m");
    EXPECT_EQ(RenderStyleChange(true, 0x70, 0x0F, mono), "\x1b[27;1m");
    EXPECT_EQ(RenderStyleChange(true, 0x13, 0x13, colour16), "");
    EXPECT_EQ(RenderStyleChange(true, 0x07, 0x00, mono), "");  // hidden: blanks
}

// ---------------------------------------------------------------------------
// A terminal of its own, just large enough for what the renderer sends:
// CUP CUU CUD CUF CUB (CUU and CUD stopping at the margins as xterm's do),
// CR, LF (with the tty's CR before it when bOnlcr), BS, RI, DECSTBM, ED 2,
// EL, ECH, SGR, DEC private modes (ignored), UTF-8 text with auto-wrap.
// Erased cells take the current background when bBce, else the default
// one. A relative move right after a write into the last column is a
// failure: terminals disagree on where that leaves the cursor.

struct Style {
    int iFg = 0, iBg = 0;
    bool bBold = false, bUnderline = false, bBlink = false, bReverse = false;
    bool operator==(const Style &) const = default;
};

struct EmuCell {
    uint32_t uGlyph = ' ';
    Style style;
    bool operator==(const EmuCell &) const = default;
};

void ApplySgr(Style &s, const std::vector<int> &params)
{
    for (int p : params) {
        if (p == 0) s = Style{};
        else if (p == 1) s.bBold = true;
        else if (p == 4) s.bUnderline = true;
        else if (p == 5) s.bBlink = true;
        else if (p == 7) s.bReverse = true;
        else if (p == 22) s.bBold = false;
        else if (p == 24) s.bUnderline = false;
        else if (p == 25) s.bBlink = false;
        else if (p == 27) s.bReverse = false;
        else if (p == 39) s.iFg = 0;
        else if (p == 49) s.iBg = 0;
        else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) s.iFg = p;
        else if (p >= 40 && p <= 47) s.iBg = p;
        else ADD_FAILURE() << "SGR " << p;
    }
}

struct Emulator {
    int iCols, iRows;
    std::vector<EmuCell> cells;
    int x = 0, y = 0;
    bool bPendingWrap = false;
    int iTop = 0, iBottom;
    Style style;
    bool bBce = true;
    bool bOnlcr = false;

    Emulator(int c, int r) : iCols(c), iRows(r), cells(static_cast<std::size_t>(c) * r), iBottom(r - 1) {}

    EmuCell &At(int cx, int cy) { return cells[static_cast<std::size_t>(cy) * iCols + cx]; }
    EmuCell Erased() const { return EmuCell{' ', bBce ? Style{0, style.iBg} : Style{}}; }

    void ScrollUp()
    {
        for (int r = iTop; r < iBottom; ++r)
            for (int c = 0; c < iCols; ++c)
                At(c, r) = At(c, r + 1);
        for (int c = 0; c < iCols; ++c)
            At(c, iBottom) = Erased();
    }
    void ScrollDown()
    {
        for (int r = iBottom; r > iTop; --r)
            for (int c = 0; c < iCols; ++c)
                At(c, r) = At(c, r - 1);
        for (int c = 0; c < iCols; ++c)
            At(c, iTop) = Erased();
    }
    void LineFeed()
    {
        if (y == iBottom)
            ScrollUp();
        else if (y < iRows - 1)
            ++y;
    }
    void Put(uint32_t u)
    {
        if (bPendingWrap) {
            x = 0;
            LineFeed();
            bPendingWrap = false;
        }
        At(x, y) = EmuCell{u, style};
        if (x == iCols - 1)
            bPendingWrap = true;
        else
            ++x;
    }
    void RelativeMove(const char *pWhat)
    {
        if (bPendingWrap)
            ADD_FAILURE() << pWhat << " right after a write into the last column";
        bPendingWrap = false;
    }
    void Csi(const std::string &sParams, char cFinal)
    {
        std::vector<int> p;
        const bool bPrivate = !sParams.empty() && sParams[0] == '?';
        std::string s = bPrivate ? sParams.substr(1) : sParams;
        std::size_t i = 0;
        while (i <= s.size()) {
            const std::size_t j = s.find(';', i);
            const std::string part = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
            p.push_back(part.empty() ? -1 : std::atoi(part.c_str()));
            if (j == std::string::npos)
                break;
            i = j + 1;
        }
        auto arg = [&](std::size_t k, int def) { return k < p.size() && p[k] > 0 ? p[k] : def; };
        if (bPrivate)
            return;  // modes: cursor, synchronized output
        if (cFinal == 'A' || cFinal == 'B' || cFinal == 'C' || cFinal == 'D')
            RelativeMove("CSI A/B/C/D");
        bPendingWrap = false;
        switch (cFinal) {
        case 'H': y = std::min(arg(0, 1), iRows) - 1; x = std::min(arg(1, 1), iCols) - 1; break;
        case 'A': y = std::max(y < iTop ? 0 : iTop, y - arg(0, 1)); break;
        case 'B': y = std::min(y > iBottom ? iRows - 1 : iBottom, y + arg(0, 1)); break;
        case 'C': x = std::min(iCols - 1, x + arg(0, 1)); break;
        case 'D': x = std::max(0, x - arg(0, 1)); break;
        case 'J':
            for (EmuCell &c : cells)
                c = Erased();
            break;
        case 'K':
            for (int c = x; c < iCols; ++c)
                At(c, y) = Erased();
            break;
        case 'X':
            for (int c = x; c < std::min(iCols, x + arg(0, 1)); ++c)
                At(c, y) = Erased();
            break;
        case 'r':
            iTop = arg(0, 1) - 1;
            iBottom = arg(1, iRows) - 1;
            x = y = 0;
            break;
        case 'm': {
            std::vector<int> q;
            for (int v : p)
                q.push_back(v < 0 ? 0 : v);
            ApplySgr(style, q);
            break;
        }
        default: ADD_FAILURE() << "CSI final " << cFinal;
        }
    }
    void Feed(const std::string &s)
    {
        for (std::size_t i = 0; i < s.size();) {
            const auto u = static_cast<uint8_t>(s[i]);
            if (u == 0x1B) {
                ASSERT_LT(i + 1, s.size());
                if (s[i + 1] == 'M') {
                    RelativeMove("RI");
                    if (y == iTop) ScrollDown(); else if (y > 0) --y;
                    i += 2;
                    continue;
                }
                ASSERT_EQ(s[i + 1], '[');
                std::size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E))
                    ++j;
                ASSERT_LT(j, s.size());
                Csi(s.substr(i + 2, j - i - 2), s[j]);
                i = j + 1;
            } else if (u == '\r') {
                RelativeMove("CR");
                x = 0; ++i;
            } else if (u == '\n') {
                RelativeMove("LF");
                if (bOnlcr)
                    x = 0;
                LineFeed(); ++i;
            } else if (u == '\b') {
                RelativeMove("BS");
                x = std::max(0, x - 1); ++i;
            } else if (u < 0x20 || u == 0x7F) {
                ADD_FAILURE() << "raw control byte " << int(u);
                ++i;
            } else {
                // UTF-8
                uint32_t c = u;
                int n = 0;
                if (u >= 0xE0) { c = u & 0x0F; n = 2; }
                else if (u >= 0xC0) { c = u & 0x1F; n = 1; }
                for (int k = 1; k <= n; ++k)
                    c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
                Put(c);
                i += 1 + n;
            }
        }
    }
};

Style StyleOf(uint8_t uAttr, const RenderOptions &o)
{
    Emulator e(1, 1);
    e.Feed(RenderStyleChange(false, 0, uAttr, o));
    return e.style;
}

// What of a style shows on a blank: neither its foreground nor boldness.
Style BlankPart(Style s)
{
    s.iFg = 0;
    s.bBold = false;
    return s;
}

// The emulator shows the frame: every cell's glyph and look (of a blank,
// the part that shows).
void ExpectShows(Emulator &e, const RenderFrame &f, const RenderOptions &o)
{
    for (int y = 0; y < f.iRows; ++y)
        for (int x = 0; x < f.iColumns; ++x) {
            const RenderCell c = f.cells[static_cast<std::size_t>(y) * f.iColumns + x];
            const auto uChar = static_cast<uint8_t>(c & 0xFF);
            const auto uAttr = static_cast<uint8_t>(c >> 8);
            const bool bHidden = o.bMono && (uAttr & 0x77) == 0;
            const uint32_t uGlyph = bHidden ? ' ' : Cp437Glyph(uChar);
            ASSERT_EQ(e.At(x, y).uGlyph, uGlyph) << "cell " << x << "," << y;
            if (uGlyph == ' ')
                ASSERT_TRUE(BlankPart(e.At(x, y).style) == BlankPart(StyleOf(uAttr, o)))
                    << "blank " << x << "," << y;
            else
                ASSERT_TRUE(e.At(x, y).style == StyleOf(uAttr, o)) << "cell " << x << "," << y;
        }
    if (f.bCursorVisible) {
        EXPECT_EQ(e.x, f.iCursorX);
        EXPECT_EQ(e.y, f.iCursorY);
    }
}

TEST(RenderTest, EveryByteShowsAsItsGlyphAndNoneGoesRaw)
{
    RenderFrame f = Frame(16, 16);
    for (int i = 0; i < 256; ++i)
        Set(f, i % 16, i / 16, static_cast<uint8_t>(i), 0x1F);
    RenderState st = Fresh(16, 16);
    Emulator e(16, 16);
    const RenderOptions o;
    e.Feed(Render(f, st, o));
    ExpectShows(e, f, o);
    EXPECT_EQ(e.At(0, 0).uGlyph, U' ');
    EXPECT_EQ(e.At(0, 11).uGlyph, U'░');
    EXPECT_EQ(e.At(4, 12).uGlyph, U'─');
    EXPECT_EQ(e.At(13, 12).uGlyph, U'═');
    EXPECT_EQ(e.At(14, 1).uGlyph, U'▲');
    EXPECT_EQ(e.At(11, 1).uGlyph, U'←');
    EXPECT_EQ(e.At(7, 0).uGlyph, U'•');
}

// The terminals the renderer meets: what it is told of each, and how each
// really erases and ends lines.
struct TerminalKind {
    const char *pName;
    RenderOptions o;
    bool bBce;
    bool bOnlcr;
};

RenderOptions Options(bool bMono, bool bBce, bool bEch, bool bOnlcr, bool bSync = false)
{
    RenderOptions o;
    o.bMono = bMono;
    o.bBackColourErase = bBce;
    o.bEraseChars = bEch;
    o.bNewlineReturns = bOnlcr;
    o.bSync = bSync;
    return o;
}

std::vector<TerminalKind> TerminalKinds()
{
    std::vector<TerminalKind> kinds = {
        {"tmux", Options(false, true, true, true, true), true, true},
        {"xterm, raw tty", Options(false, true, true, false), true, false},
        {"no bce", Options(false, false, true, true), false, true},
        {"defaults", RenderOptions{}, false, false},
        {"mono, no bce", Options(true, false, true, true), false, true},
        {"mono, bce", Options(true, true, true, false), true, false},
    };
    TerminalKind eight = kinds[0];
    eight.pName = "eight colours";
    eight.o.bEightColours = true;
    kinds.push_back(eight);
    TerminalKind noScroll = kinds[2];
    noScroll.pName = "no scroll regions";
    noScroll.o.bScrollRegions = false;
    kinds.push_back(noScroll);
    return kinds;
}

// Random pictures one after another, with scrolled bands and runs of
// blanks among them, on each kind of terminal, as wide as the grid and
// wider: the terminal always ends up showing the picture.
TEST(RenderTest, TheTerminalAlwaysEndsUpShowingTheFrame)
{
    std::mt19937 rng(2024);
    for (const TerminalKind &k : TerminalKinds()) {
        for (int iTermCols : {20, 23}) {
            SCOPED_TRACE(testing::Message() << k.pName << ", " << iTermCols << " columns");
            RenderFrame f = Frame(20, 8);
            RenderState st = Fresh(20, 8, iTermCols);
            Emulator e(iTermCols, 8);
            e.bBce = k.bBce;
            e.bOnlcr = k.bOnlcr;
            const uint8_t attrs[] = {0x07, 0x1F, 0x13, 0x70, 0x00, 0x0F, 0x01, 0xF0, 0x4E, 0x10, 0x87};
            for (int iStep = 0; iStep < 400; ++iStep) {
                const int iKind = static_cast<int>(rng() % 5);
                const uint8_t uAttr = attrs[rng() % std::size(attrs)];
                if (iKind == 0) {
                    // Scroll a band up or down by a row.
                    const int iTop = static_cast<int>(rng() % 4);
                    const int iBottom = iTop + 2 + static_cast<int>(rng() % (6 - iTop));
                    auto row = [&](int y) { return f.cells.begin() + y * 20; };
                    const RenderCell in = MakeCell(rng() % 2 ? ' ' : 0x00, uAttr);
                    if (rng() % 2) {
                        std::copy(row(iTop + 1), row(iBottom + 1), row(iTop));
                        std::fill(row(iBottom), row(iBottom + 1), in);
                    } else {
                        std::copy_backward(row(iTop), row(iBottom), row(iBottom + 1));
                        std::fill(row(iTop), row(iTop + 1), in);
                    }
                    if (rng() % 2)
                        Set(f, 0, iBottom, 0xBA, 0x1E);
                } else if (iKind == 1) {
                    // A run of blanks, to the row's end or not.
                    const int y = static_cast<int>(rng() % 8);
                    const int x0 = static_cast<int>(rng() % 20);
                    const int x1 = rng() % 2 ? 20 : x0 + static_cast<int>(rng() % (21 - x0));
                    for (int x = x0; x < x1; ++x)
                        Set(f, x, y, rng() % 4 ? ' ' : 0x00, uAttr);
                } else {
                    const int n = 1 + static_cast<int>(rng() % (iKind == 2 ? 3 : 40));
                    for (int i = 0; i < n; ++i)
                        Set(f, static_cast<int>(rng() % 20), static_cast<int>(rng() % 8),
                            rng() % 3 ? static_cast<uint8_t>(rng() % 256) : ' ',
                            attrs[rng() % std::size(attrs)]);
                }
                f.bCursorVisible = rng() % 3 != 0;
                f.iCursorX = static_cast<int>(rng() % 20);
                f.iCursorY = static_cast<int>(rng() % 8);
                e.Feed(Render(f, st, k.o));
                ASSERT_NO_FATAL_FAILURE(ExpectShows(e, f, k.o)) << "step " << iStep;
                ASSERT_FALSE(HasFailure()) << "step " << iStep;
            }
        }
    }
}

TEST(RenderTest, ABandMovedByOneRowIsScrolledNotRedrawn)
{
    RenderFrame f = Frame(80, 25, 0xB0, 0x13);
    for (int y = 5; y < 20; ++y)
        for (int x = 10; x < 70; ++x)
            Set(f, x, y, static_cast<uint8_t>('A' + (x + y) % 26), 0x1F);
    RenderState st = Fresh(80, 25);
    RenderState stPlain = Fresh(80, 25);
    Render(f, st);
    RenderOptions plain;
    plain.bScrollRegions = false;
    Render(f, stPlain, plain);
    // The pane's rows 5..19 move up; a new line comes in at the bottom.
    for (int y = 5; y < 19; ++y)
        for (int x = 10; x < 70; ++x)
            f.cells[y * 80 + x] = f.cells[(y + 1) * 80 + x];
    for (int x = 10; x < 70; ++x)
        Set(f, x, 19, 'n', 0x1F);
    const std::string sScrolled = Render(f, st);
    const std::string sRedrawn = Render(f, stPlain, plain);
    EXPECT_NE(sScrolled.find("\x1b[6;20r"), std::string::npos);
    EXPECT_LT(sScrolled.size() * 5, sRedrawn.size());
    Emulator e(80, 25);
    // Check the result on an emulator that saw both frames.
    RenderState st2 = Fresh(80, 25);
    RenderFrame f0 = Frame(80, 25, 0xB0, 0x13);
    e.Feed(Render(f0, st2));
    e.Feed(Render(f, st2));
    ExpectShows(e, f, RenderOptions{});
}

}  // namespace
