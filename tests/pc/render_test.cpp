// The diff renderer: exact bytes for the small cases, and a little
// terminal emulator (tests/support) that checks that whatever the renderer
// sends leaves the terminal showing the wanted cells.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "pc/charset.h"
#include "pc/cp437.h"
#include "pc/pc.h"
#include "pc/pcinternal.h"
#include "pc/render.h"
#include "pc/termsignals.h"
#include "tests/support/terminal_emulator.h"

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

// Flags in f the rows that differ from the frame before.
void FlagChangedRows(RenderFrame &f, const RenderFrame &before)
{
    f.rowsChanged.assign(static_cast<std::size_t>(f.iRows), 1);
    if (before.iColumns != f.iColumns || before.iRows != f.iRows)
        return;
    for (int y = 0; y < f.iRows; ++y) {
        const auto row = [&](const RenderFrame &g) { return g.cells.begin() + y * g.iColumns; };
        f.rowsChanged[static_cast<std::size_t>(y)] =
            std::equal(row(f), row(f) + f.iColumns, row(before)) ? 0 : 1;
    }
}

TEST(RenderTest, AFirstPaintWritesEveryCellAndEachStyleOnce)
{
    RenderFrame f = Frame(3, 2);
    Set(f, 1, 0, 0xC4, 0x1E);
    Set(f, 2, 0, 0xC4, 0x1E);
    RenderState st = Fresh(3, 2, 80);
    // The scroll region is reset first, which also homes the cursor.
    EXPECT_EQ(Render(f, st), "\x1b[r"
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
        {10, 5, 20, 5, "\x1b[10C"}, {10, 5, 11, 5, "\x1b[C"},   {10, 5, 8, 5, "\b\b"},
        {10, 5, 7, 5, "\x1b[3D"},   {10, 5, 0, 5, "\r"},        {10, 5, 0, 6, "\r\n"},
        {10, 5, 3, 6, "\x1b[7;4H"}, {10, 5, 10, 2, "\x1b[3A"},  {10, 5, 60, 20, "\x1b[21;61H"},
        {10, 5, 0, 0, "\x1b[H"},    {10, 5, 0, 20, "\x1b[21H"},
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
        {&colour16, 0x13, "\x1b[0;36;44m"},    // cyan on blue
        {&colour16, 0x4E, "\x1b[0;93;41m"},    // yellow on red
        {&colour16, 0x6F, "\x1b[0;97;43m"},    // white on brown
        {&colour16, 0x58, "\x1b[0;90;45m"},    // dark grey on magenta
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
// The terminal emulator of tests/support, each fault it finds a failure of
// the test that fed it.

using termemu::BlankPart;
using termemu::Style;
using termemu::StyleOf;

struct Emulator : termemu::Emulator {
    using termemu::Emulator::Emulator;
    void Feed(const std::string &s)
    {
        termemu::Emulator::Feed(s);
        for (const std::string &sFault : faults)
            ADD_FAILURE() << sFault;
        faults.clear();
    }
};

// The emulator shows the frame: every cell's glyph and look (of a blank,
// the part that shows), and the cursor where the frame has it.
void ExpectShows(Emulator &e, const RenderFrame &f, const RenderOptions &o)
{
    const std::string sDifference = termemu::ShowsFrame(e, f, o);
    ASSERT_EQ(sDifference, "");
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
    TerminalKind repeating = kinds[1];
    repeating.pName = "xterm, REP";
    repeating.o.bRepeatChar = true;
    repeating.o.bSaveRestoreCursor = true;
    for (int i : {0, 1, 4}) {
        TerminalKind saving = kinds[static_cast<std::size_t>(i)];
        saving.pName = i == 0   ? "tmux, cursor saved"
                       : i == 1 ? "xterm, cursor saved"
                                : "mono, cursor saved";
        saving.o.bSaveRestoreCursor = true;
        kinds.push_back(saving);
    }
    kinds.push_back(repeating);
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
            // A twin that is told which rows changed since its last frame.
            RenderFrame before = f;
            RenderState stFlagged = Fresh(20, 8, iTermCols);
            Emulator eFlagged(iTermCols, 8);
            eFlagged.bBce = k.bBce;
            eFlagged.bOnlcr = k.bOnlcr;
            const uint8_t attrs[] = {0x07, 0x1F, 0x13, 0x70, 0x00, 0x0F,
                                     0x01, 0xF0, 0x4E, 0x10, 0x87};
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
                RenderFrame flagged = f;
                FlagChangedRows(flagged, before);
                before = f;
                eFlagged.Feed(Render(flagged, stFlagged, k.o));
                ASSERT_NO_FATAL_FAILURE(ExpectShows(eFlagged, f, k.o)) << "flagged, step " << iStep;
                ASSERT_FALSE(HasFailure()) << "flagged, step " << iStep;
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

TEST(RenderTest, ScrolledBandsLeaveTheStateHoldingTheFramesCells)
{
    // Two panes, each moved by a row in one flush (one up, one down), their
    // blanks ' ' in the frame where the terminal got 0x00: alike to the eye,
    // so the rows still scroll. Afterwards the state holds the frame's cells
    // exactly, and the same frame again costs nothing even with every row
    // looked at.
    for (const bool bFlagged : {false, true}) {
        RenderFrame f = Frame(20, 12, 0xB0, 0x13);
        for (int y = 1; y <= 10; ++y)
            for (int x = 1; x < 19; ++x)
                Set(f, x, y, x < 6 ? static_cast<uint8_t>('a' + (x + 3 * y) % 26) : 0x00, 0x10);
        RenderState st = Fresh(20, 12);
        Emulator e(20, 12);
        e.Feed(Render(f, st));
        const RenderFrame before = f;
        for (int y = 1; y < 5; ++y)  // rows 1..5 move up
            for (int x = 1; x < 19; ++x)
                f.cells[static_cast<std::size_t>(y * 20 + x)] =
                    before.cells[static_cast<std::size_t>((y + 1) * 20 + x)];
        for (int y = 10; y > 6; --y)  // rows 6..10 move down
            for (int x = 1; x < 19; ++x)
                f.cells[static_cast<std::size_t>(y * 20 + x)] =
                    before.cells[static_cast<std::size_t>((y - 1) * 20 + x)];
        for (int y = 1; y <= 10; ++y)
            for (int x = 6; x < 19; ++x)
                Set(f, x, y, ' ', 0x10);
        for (int x = 1; x < 19; ++x) {
            Set(f, x, 5, x < 4 ? 'N' : ' ', 0x10);
            Set(f, x, 6, x < 4 ? 'S' : ' ', 0x10);
        }
        if (bFlagged)
            FlagChangedRows(f, before);
        const std::string sOut = Render(f, st);
        EXPECT_NE(sOut.find("\x1b[2;6r"), std::string::npos) << sOut;
        EXPECT_NE(sOut.find("\x1b[7;11r"), std::string::npos) << sOut;
        e.Feed(sOut);
        ExpectShows(e, f, RenderOptions{});
        EXPECT_EQ(st.cells, f.cells);
        RenderFrame again = f;
        again.rowsChanged.clear();
        EXPECT_EQ(Render(again, st), "");
    }
}

TEST(RenderTest, TheCellThatMarksUnknownCellsIsAnOrdinaryCellOfAFrame)
{
    // kUnknownCell is also a cell a program may write. In a frame it is
    // painted like any other, in rows that move it still matches itself,
    // and once sent it costs nothing again; the state's unknown cells (a
    // clear, a forgotten cell, the row a scroll brings in where the erase
    // is not known) still match nothing, even where the frame wants that
    // very cell.
    struct Case {
        const char *pName;
        int iTermColumns;
        bool bBce;
    } const cases[] = {
        {"background colour erase", 20, true},
        {"no background colour erase", 20, false},
        {"a terminal wider than the grid", 24, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const RenderOptions o = Options(false, c.bBce, true, false);
        RenderFrame f = Frame(20, 8, ' ', 0x1F);
        for (int y = 1; y <= 6; ++y)
            for (int x = 0; x < 20; ++x)
                f.cells[static_cast<std::size_t>(y * 20 + x)] =
                    x % 3 == 0 ? kUnknownCell : MakeCell(static_cast<uint8_t>('a' + x + y), 0x1F);
        RenderState st = Fresh(20, 8, c.iTermColumns);
        Emulator e(c.iTermColumns, 8);
        e.bBce = c.bBce;
        e.Feed(Render(f, st, o));
        ExpectShows(e, f, o);
        EXPECT_EQ(st.cells, f.cells);
        EXPECT_EQ(Render(f, st, o), "");

        // Rows 1..6 move up; the row that comes in is all that cell.
        const RenderFrame before = f;
        std::copy(before.cells.begin() + 2 * 20, before.cells.begin() + 7 * 20,
                  f.cells.begin() + 20);
        std::fill(f.cells.begin() + 6 * 20, f.cells.begin() + 7 * 20, kUnknownCell);
        FlagChangedRows(f, before);
        const std::string sScrolled = Render(f, st, o);
        EXPECT_NE(sScrolled.find("\x1b[2;7r"), std::string::npos) << sScrolled;
        e.Feed(sScrolled);
        ExpectShows(e, f, o);
        EXPECT_EQ(st.cells, f.cells);
        RenderFrame again = f;
        again.rowsChanged.clear();
        EXPECT_EQ(Render(again, st, o), "");

        // A cell forgotten is sent again though the state still reads it.
        RenderForgetCell(st, 3, 4);
        const std::string sForgotten = Render(again, st, o);
        EXPECT_NE(sForgotten, "");
        e.Feed(sForgotten);
        ExpectShows(e, f, o);
        EXPECT_EQ(Render(again, st, o), "");
    }
}

// ---------------------------------------------------------------------------
// The flushes of a conversation, byte for byte.

constexpr uint8_t kBorder = 0x1E;         // yellow on blue
constexpr uint8_t kText = 0x1F;           // white on blue
constexpr uint8_t kPaneBlank = 0x10;      // black on blue
const std::string kBar = "\xe2\x95\x91";  // the double border's upright
const std::string kLine = "abcdefghijklmnopqrstuvwxyz";

// The conversation on 80 x 25: the frame from row 3, the upper pane on rows
// 4-11, the lower on 13-21, the input line on 23 with the cursor at its
// start. The panes' blanks are 0x00 where the window was cleared.
RenderFrame Conversation()
{
    RenderFrame f = Frame(80, 25, 0xB0, 0x13);
    for (int y = 3; y < 25; ++y) {
        const bool bRule = y == 3 || y == 12 || y == 22 || y == 24;
        for (int x = 0; x < 80; ++x)
            Set(f, x, y, bRule ? 0xCD : 0x00, bRule ? kBorder : kPaneBlank);
        if (!bRule) {
            Set(f, 0, y, 0xBA, kBorder);
            Set(f, 79, y, 0xBA, kBorder);
        }
    }
    for (int x = 1; x < 79; ++x)
        Set(f, x, 23, ' ', kText);
    f.bCursorVisible = true;
    f.iCursorX = 1;
    f.iCursorY = 23;
    return f;
}

// A line added to a full pane: the pane's rows move up, the line comes in
// at the bottom, its blanks as the scroll leaves them.
void AddLine(RenderFrame &f, int iTop, int iBottom, const std::string &text)
{
    for (int y = iTop; y < iBottom; ++y)
        for (int x = 1; x < 79; ++x)
            f.cells[y * 80 + x] = f.cells[(y + 1) * 80 + x];
    for (int x = 1; x < 79; ++x)
        Set(f, x, iBottom, x <= static_cast<int>(text.size()) ? text[x - 1] : ' ',
            x <= static_cast<int>(text.size()) ? kText : kPaneBlank);
}

void Type(RenderFrame &f, const std::string &text)
{
    for (char c : text) {
        Set(f, f.iCursorX, 23, static_cast<uint8_t>(c), kText);
        ++f.iCursorX;
    }
}

// One conversation on one kind of terminal; every flush also goes to an
// emulator of that terminal, which must show the frame after it.
struct Session {
    TerminalKind kind;
    RenderFrame f = Conversation();
    RenderState st = Fresh(80, 25);
    Emulator e{80, 25};
    // Each frame says which rows changed since the last, as the terminal's
    // flush does.
    bool bFlagRows = false;
    RenderFrame last;

    explicit Session(const TerminalKind &k, bool bFlag = false) : kind(k), bFlagRows(bFlag)
    {
        e.bBce = k.bBce;
        e.bOnlcr = k.bOnlcr;
        Flush();
        // Both panes full.
        for (int i = 0; i < 9; ++i) {
            AddLine(f, 4, 11, kLine.substr(i));
            AddLine(f, 13, 21, kLine.substr(i));
        }
        Flush();
    }
    std::string Flush()
    {
        if (bFlagRows)
            FlagChangedRows(f, last);
        last = f;
        const std::string out = Render(f, st, kind.o);
        e.Feed(out);
        ExpectShows(e, f, kind.o);
        return out;
    }
};

const TerminalKind kTmux = TerminalKinds()[0];   // bce, ECH, synchronized output, ONLCR
const TerminalKind kXterm = TerminalKinds()[1];  // bce, ECH, a raw tty
const TerminalKind kNoBce = TerminalKinds()[2];
const TerminalKind kMonoNoBce = TerminalKinds()[4];
const TerminalKind kTmuxSaving = TerminalKinds()[8];  // tmux, DECSC and DECRC

TEST(RenderTest, AConversationSendsLittleBesidesItsText)
{
    struct Case {
        const char *pWhat;
        const TerminalKind *pKind;
        void (*pBefore)(RenderFrame &);  // flushed first, bytes not checked
        void (*pChange)(RenderFrame &);
        std::string sBytes;
    } const cases[] = {
        {"a received line, the pane's band scrolled before", &kTmux,
         [](RenderFrame &f) { AddLine(f, 4, 11, "first"); },
         [](RenderFrame &f) { AddLine(f, 4, 11, kLine); },
         "\x1b[12H\n" + kBar + "\x1b[97m" + kLine + "\x1b[52C\x1b[93m" + kBar + "\x1b[24;2H"},
        {"a received line after the other pane scrolled", &kTmux,
         [](RenderFrame &f) { AddLine(f, 13, 21, "first"); },
         [](RenderFrame &f) { AddLine(f, 4, 11, kLine); },
         "\x1b[5;12r\x1b[12H\n" + kBar + "\x1b[97m" + kLine + "\x1b[52C\x1b[93m" + kBar +
             "\x1b[24;2H"},
        {"a received line, the style before on another background", &kTmux,
         [](RenderFrame &f) { Set(f, 5, 1, 'T', 0x31); },
         [](RenderFrame &f) { AddLine(f, 4, 11, kLine); },
         "\x1b[30;44m\x1b[5;12r\x1b[12H\n\x1b[93m" + kBar + "\x1b[97m" + kLine +
             "\x1b[52C\x1b[93m" + kBar + "\x1b[24;2H"},
        {"a received line without bce: the blanks are sent", &kNoBce,
         [](RenderFrame &f) { AddLine(f, 4, 11, "first"); },
         [](RenderFrame &f) { AddLine(f, 4, 11, kLine); },
         "\x1b[12H\n" + kBar + "\x1b[97m" + kLine + "\x1b[30m" + std::string(52, ' ') + "\x1b[93m" +
             kBar + "\x1b[24;2H"},
        {"a typed character", &kTmux, [](RenderFrame &f) { Type(f, "h"); },
         [](RenderFrame &f) { Type(f, "i"); }, "i"},
        {"the first typed character after a received line", &kTmux,
         [](RenderFrame &f) { AddLine(f, 4, 11, kLine); }, [](RenderFrame &f) { Type(f, "h"); },
         "\x1b[97mh"},
        {"a backspace", &kTmux, [](RenderFrame &f) { Type(f, "hi"); },
         [](RenderFrame &f) {
             --f.iCursorX;
             Set(f, f.iCursorX, 23, ' ', kText);
         },
         "\b \b"},
        {"an own line: its pane scrolled, the input line erased", &kTmux,
         [](RenderFrame &f) {
             AddLine(f, 13, 21, "first");
             Type(f, "hi");
         },
         [](RenderFrame &f) {
             AddLine(f, 13, 21, "hi");
             Set(f, 1, 23, ' ', kText);
             Set(f, 2, 23, ' ', kText);
             f.iCursorX = 1;
         },
         "\x1b[22H\n\x1b[93m" + kBar + "\x1b[97mhi\x1b[76C\x1b[93m" + kBar + "\x1b[24;2H\x1b[2X"},
        // The tty's CR before the line feed makes it text + 32 on the wire.
        {"a received line, the cursor saved and restored: text + 31", &kTmuxSaving,
         [](RenderFrame &f) { AddLine(f, 4, 11, "first"); },
         [](RenderFrame &f) { AddLine(f, 4, 11, kLine); },
         "\x1b"
         "7\x1b[12H\n" +
             kBar + "\x1b[97m" + kLine + "\x1b[52C\x1b[93m" + kBar +
             "\x1b"
             "8"},
        {"a received line while typing: the frame's style goes before the save", &kTmuxSaving,
         [](RenderFrame &f) { Type(f, "h"); }, [](RenderFrame &f) { AddLine(f, 4, 11, kLine); },
         "\x1b[93m\x1b"
         "7\x1b[5;12r\x1b[12H\n" +
             kBar + "\x1b[97m" + kLine + "\x1b[52C\x1b[93m" + kBar +
             "\x1b"
             "8"},
        {"a typed character with the cursor saved: nothing to restore", &kTmuxSaving,
         [](RenderFrame &f) { AddLine(f, 4, 11, kLine); }, [](RenderFrame &f) { Type(f, "h"); },
         "\x1b[97mh"},
        {"an own line on a raw tty: a newline is only a line feed", &kXterm,
         [](RenderFrame &f) { AddLine(f, 13, 21, "first"); },
         [](RenderFrame &f) { AddLine(f, 13, 21, "hi"); },
         "\x1b[22H\n" + kBar + "\x1b[97mhi\x1b[76C\x1b[93m" + kBar + "\x1b[24;2H"},
    };
    for (const Case &c : cases) {
        for (bool bFlag : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.pWhat << (bFlag ? ", rows flagged" : ""));
            Session s(*c.pKind, bFlag);
            c.pBefore(s.f);
            s.Flush();
            c.pChange(s.f);
            EXPECT_EQ(s.Flush(), c.sBytes);
        }
    }
}

// Where the terminal has REP, a run of one glyph goes out as the glyph and
// a count, up to the column before the last: the desktop's shade rows of a
// first paint shrink from three bytes a cell to a few a row.
TEST(RenderTest, RunsOfOneGlyphAreRepeatedWhereTheTerminalCan)
{
    const std::string kShade = "\xe2\x96\x91";
    RenderOptions o;
    o.bRepeatChar = true;
    RenderFrame f = Frame(80, 2, 0xB0, 0x13);
    for (int x = 10; x < 14; ++x)
        Set(f, x, 1, 'x', 0x13);
    RenderState st = Fresh(80, 2);
    Emulator e(80, 2);
    const std::string out = Render(f, st, o);
    EXPECT_EQ(out, "\x1b[r\x1b[0;36;44m" + kShade + "\x1b[78b" + kShade + "\x1b[2H" + kShade +
                       "\x1b[9bxxxx" + kShade + "\x1b[64b" + kShade);
    e.Feed(out);
    ExpectShows(e, f, o);
    // Short runs are cheaper written out; ASCII runs of three or less too.
    Set(f, 20, 0, 'y', 0x13);
    Set(f, 21, 0, 'y', 0x13);
    Set(f, 22, 0, 'y', 0x13);
    EXPECT_EQ(Render(f, st, o), "\x1b[1;21Hyyy");
    // Without REP, every glyph.
    RenderState plain = Fresh(80, 2);
    const std::string sPlain = Render(f, plain);
    EXPECT_EQ(sPlain.find("b"), std::string::npos);
    EXPECT_GT(sPlain.size(), 3 * out.size());
}

// A trial of REP: a glyph beyond ASCII (three bytes in UTF-8) and REP, from
// an absolute place, in the style asked for; the cells blanked again under
// a saved cursor. On a terminal that repeats, the cursor stands the repeats
// further on; either way the cells show blanks, and the next render puts
// them back as the frame has them.
TEST(RenderTest, ARepeatTrialMovesTheCursorOnlyByRepeatingAndLeavesBlanks)
{
    RenderOptions o;
    o.bRepeatChar = true;
    RenderFrame f = Frame(12, 2, 0xB0, 0x13);
    RenderState st = Fresh(12, 2);
    Emulator e(12, 2);
    e.Feed(Render(f, st, o));
    std::string out;
    RenderRepeatTrial(st, 2, 1, 4, 0x10, o, out);
    EXPECT_EQ(out, "\x1b[2;3H\x1b[30m\xe2\x96\xa0\x1b[4b\0337\x1b[2;3H     \0338");
    e.Feed(out);
    EXPECT_EQ(e.x, 2 + 1 + 4);
    EXPECT_EQ(e.y, 1);
    RenderFrame blanked = f;
    for (int x = 2; x < 7; ++x)
        Set(blanked, x, 1, ' ', 0x10);
    ExpectShows(e, blanked, o);
    EXPECT_FALSE(st.bCursorKnown);
    const std::string sAfter = Render(f, st, o);
    EXPECT_NE(sAfter.find("\xe2\x96\x91"), std::string::npos);
    e.Feed(sAfter);
    ExpectShows(e, f, o);
    // From an unknown style, the style is set in full.
    RenderState unknown = Fresh(12, 2);
    std::string sUnknown;
    RenderRepeatTrial(unknown, 0, 0, 3, 0x07, o, sUnknown);
    EXPECT_EQ(sUnknown.substr(0, 3), "\x1b[H");
    EXPECT_NE(sUnknown.find("\xe2\x96\xa0\x1b[3b\0337\x1b[H    \0338"), std::string::npos);
}

// A run of damaged cells goes out in one sweep. What it sends is what
// writing it cell by cell sent: a style changed inside the run, hidden
// cells, the terminal's last column, glyphs of another charset, REP, and
// blanks alike to the eye between two runs.
TEST(RenderTest, ARunOfCellsSendsWhatWritingItCellByCellSent)
{
    const GlyphEncoding ascii = GlyphEncodingFor(
        "ANSI_X3.4-1968", "``aaffggjjkkllmmnnooqqssttuuvvwwxx~~", "\x1b(0", "\x1b(B");
    RenderOptions plain;
    RenderOptions mono;
    mono.bMono = true;
    RenderOptions c;
    c.bMono = true;
    c.pGlyphs = &ascii;
    RenderOptions rep;
    rep.bRepeatChar = true;
    struct Cell {
        int x;
        uint8_t uChar;
        uint8_t uAttr;
    };
    struct Case {
        const char *pName;
        const RenderOptions *pOptions;
        std::vector<Cell> cells;  // on row 1 of a blank 12 x 2 screen
        bool bCursor;             // shown at (0, 1)
        std::string sWant;
    };
    auto run = [](int x, const std::string &text, uint8_t uAttr) {
        std::vector<Cell> v;
        for (char ch : text)
            v.push_back(Cell{x++, static_cast<uint8_t>(ch), uAttr});
        return v;
    };
    auto join = [](std::vector<Cell> a, const std::vector<Cell> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"a style changed inside the run", &plain,
         join(join(run(2, "ab", 0x07), run(4, "cd", 0x1E)), run(6, "e", 0x07)), false,
         "\x1b[2;3Hab\x1b[93;44mcd\x1b[37;40me"},
        {"hidden cells inside the run", &mono,
         join(join(run(2, "ab", 0x07), run(4, "xy", 0x00)), run(6, "c", 0x0F)), false,
         "\x1b[2Cab  \x1b[1mc"},
        {"a run into the terminal's last column", &plain, run(8, "wxyz", 0x07), true,
         "\x1b[2;9Hwxyz\x1b[2H\x1b[?25h"},
        {"lines in the alternate set of another charset",
         &c,
         {{1, 'A', 0x07},
          {2, 0xCD, 0x07},
          {3, 0xCD, 0x07},
          {4, 'B', 0x07},
          {5, 0xBA, 0x07},
          {6, 0x82, 0x07}},
         false,
         "\x1b[CA\x1b(0qq\x1b(BB\x1b(0x\x1b(B?"},
        {"repeats inside the run and up to the last column", &rep,
         join(join(run(0, "ab", 0x07), run(2, "\xb0\xb0\xb0\xb0\xb0\xb0", 0x07)),
              run(8, "cccc", 0x07)),
         false, "\x1b[2Hab\xe2\x96\x91\x1b[5bcccc"},
        {"glyphs beyond ASCII under UTF-8",
         &plain,
         {{3, 0x82, 0x07}, {4, 0x7F, 0x07}, {5, 0x01, 0x07}, {6, 0xFF, 0x07}, {7, 'A', 0x07}},
         false,
         "\x1b[2;4H\xc3\xa9\xe2\x8c\x82\xe2\x98\xba\xc2\xa0"
         "A"},
        {"blanks alike to the eye between two runs", &plain,
         join(join(run(1, "a", 0x07), run(2, "        ", 0x0F)), run(10, "b", 0x07)), false,
         "\x1b[2;2Ha\x1b[8Cb"},
    };
    for (const Case &k : cases) {
        RenderFrame f = Frame(12, 2);
        RenderState st = Fresh(12, 2);
        Render(f, st, *k.pOptions);
        const RenderFrame before = f;
        for (const Cell &cell : k.cells)
            Set(f, cell.x, 1, cell.uChar, cell.uAttr);
        f.bCursorVisible = k.bCursor;
        f.iCursorX = 0;
        f.iCursorY = 1;
        FlagChangedRows(f, before);
        const std::string out = Render(f, st, *k.pOptions);
        EXPECT_EQ(out, k.sWant) << k.pName;
        if (k.pOptions->pGlyphs == nullptr) {
            // The same flush on a terminal that showed the first frame.
            Emulator e(12, 2);
            RenderFrame first = Frame(12, 2);
            RenderState st2 = Fresh(12, 2);
            e.Feed(Render(first, st2, *k.pOptions));
            e.Feed(out);
            ExpectShows(e, f, *k.pOptions);
        }
        // Whatever the state now holds, the next flush sends nothing.
        f.rowsChanged.assign(2, 0);
        EXPECT_EQ(Render(f, st, *k.pOptions), "") << k.pName;
    }
}

// After typing, the first received line moves the frame's style before the
// save, so that the restore keeps it: every line after costs text + 31.
TEST(RenderTest, ReceivedLinesAfterTypingKeepTheFramesStyle)
{
    for (bool bFlag : {false, true}) {
        SCOPED_TRACE(bFlag ? "rows flagged" : "rows not flagged");
        Session s(kTmuxSaving, bFlag);
        Type(s.f, "h");
        s.Flush();
        AddLine(s.f, 4, 11, "first");
        EXPECT_EQ(s.Flush().substr(0, 7), "\x1b[93m\x1b"
                                          "7");
        for (int i = 0; i < 3; ++i) {
            AddLine(s.f, 4, 11, kLine);
            EXPECT_EQ(s.Flush(), "\x1b"
                                 "7\x1b[12H\n" +
                                     kBar + "\x1b[97m" + kLine + "\x1b[52C\x1b[93m" + kBar +
                                     "\x1b"
                                     "8");
        }
        Type(s.f, "i");
        EXPECT_EQ(s.Flush(), "\x1b[97mi");
    }
}

// The rows a frame flags as changed are believed only while the state holds
// the frame before: after the terminal is forgotten every row is painted,
// and a scroll that reaches a row not flagged still puts that row right.
TEST(RenderTest, TheFlaggedRowsAreAllAFlushLooksAt)
{
    RenderFrame f = Frame(10, 6, 'a', 0x07);
    RenderState st = Fresh(10, 6);
    Render(f, st);
    // Nothing flagged, nothing looked at: the cells are taken as sent.
    RenderFrame quiet = f;
    quiet.rowsChanged.assign(6, 0);
    EXPECT_EQ(Render(quiet, st), "");
    // Forgotten: the flags say nothing, every row is painted.
    RenderForget(st, 10, 6, 10);
    const std::string sAll = Render(quiet, st);
    EXPECT_EQ(std::count(sAll.begin(), sAll.end(), 'a'), 60) << sAll;

    // Rows 1..4 hold lines, row 5 the same line as row 4; the band moves
    // up by one and only rows 1..3 are flagged (row 4 looks as before).
    RenderFrame g = Frame(10, 6, ' ', 0x07);
    for (int y = 1; y <= 5; ++y)
        for (int x = 0; x < 10; ++x)
            Set(g, x, y, static_cast<uint8_t>(y == 5 ? 'A' + 3 : 'A' + y - 1), 0x07);
    RenderState st2 = Fresh(10, 6);
    Emulator e(10, 6);
    e.Feed(Render(g, st2));
    RenderFrame before = g;
    for (int y = 1; y <= 3; ++y)
        for (int x = 0; x < 10; ++x)
            Set(g, x, y, static_cast<uint8_t>('A' + y), 0x07);
    FlagChangedRows(g, before);
    EXPECT_EQ(g.rowsChanged, (std::vector<uint8_t>{0, 1, 1, 1, 0, 0}));
    e.Feed(Render(g, st2));
    ExpectShows(e, g, RenderOptions{});
}

// A flush that paints few rows in few bytes goes out bare; a bigger one
// inside synchronized output or, without it, with the cursor hidden.
TEST(RenderTest, OnlyAFlushThatCouldShowHalfDoneIsBracketed)
{
    struct Case {
        const char *pWhat;
        const TerminalKind *pKind;
        void (*pChange)(RenderFrame &);
        const char *pStart;  // "" for a bare flush
        const char *pEnd;
    } const cases[] = {
        {"typed", &kTmux, [](RenderFrame &f) { Type(f, "x"); }, "", ""},
        {"typed, no sync", &kXterm, [](RenderFrame &f) { Type(f, "x"); }, "", ""},
        {"two lines", &kTmux,
         [](RenderFrame &f) {
             AddLine(f, 4, 11, kLine);
             AddLine(f, 13, 21, kLine);
         },
         "", ""},
        {"three rows", &kTmux,
         [](RenderFrame &f) {
             Set(f, 5, 5, 'a', kText);
             Set(f, 5, 6, 'a', kText);
             Set(f, 5, 7, 'a', kText);
         },
         "\x1b[?2026h", "\x1b[?2026l"},
        {"three rows, no sync", &kXterm,
         [](RenderFrame &f) {
             Set(f, 5, 5, 'a', kText);
             Set(f, 5, 6, 'a', kText);
             Set(f, 5, 7, 'a', kText);
         },
         "\x1b[?25l", "\x1b[?25h"},
        {"many bytes in a row", &kTmux,
         [](RenderFrame &f) {
             for (int x = 1; x < 79; ++x)
                 Set(f, x, 5, 0xB1, x % 2 ? 0x4E : 0x2F);
         },
         "\x1b[?2026h", "\x1b[?2026l"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhat);
        Session s(*c.pKind);
        c.pChange(s.f);
        const std::string out = s.Flush();
        const std::string sStart = c.pStart, sEnd = c.pEnd;
        EXPECT_EQ(out.substr(0, sStart.size()), sStart);
        EXPECT_EQ(out.substr(out.size() - sEnd.size()), sEnd);
        for (const char *p : {"\x1b[?2026h", "\x1b[?2026l", "\x1b[?25l", "\x1b[?25h"})
            EXPECT_EQ(out.find(p), sStart == p || sEnd == p
                                       ? (sStart == p ? 0 : out.size() - sEnd.size())
                                       : std::string::npos)
                << p;
    }
}

// The scroll region stays set between flushes that scroll the same band;
// a forgotten terminal (repaint, resize) gets it reset before anything else.
TEST(RenderTest, TheScrollRegionIsKeptUntilTheTerminalIsForgotten)
{
    Session s(kTmux);
    AddLine(s.f, 4, 11, "one");
    EXPECT_EQ(s.Flush().substr(0, 7), "\x1b[5;12r");
    AddLine(s.f, 4, 11, "two");
    EXPECT_EQ(s.Flush().find("12r"), std::string::npos);
    AddLine(s.f, 13, 21, "three");
    EXPECT_EQ(s.Flush().substr(0, 8), "\x1b[14;22r");
    RenderForget(s.st, 80, 25, 80);
    s.e.Feed("\x1b[0m\x1b[2J");
    const std::string out = s.Flush();
    EXPECT_EQ(out.substr(0, 11), "\x1b[?2026h\x1b[r");
    EXPECT_EQ(s.e.iTop, 0);
    EXPECT_EQ(s.e.iBottom, 24);
}

TEST(RenderTest, RunsOfBlanksAreErasedWhereThatIsCheaper)
{
    struct Case {
        const char *pWhat;
        const TerminalKind *pKind;
        int x0, x1;      // cells x0 .. x1-1 of row 1 blanked
        uint8_t uBlank;  // in this attribute
        const char *pBytes;
    } const cases[] = {
        {"to the row's end", &kXterm, 10, 40, 0x10, "\x1b[2;11H\x1b[K"},
        {"within the row", &kXterm, 10, 30, 0x10, "\x1b[2;11H\x1b[20X"},
        {"one blank in the text's colour", &kXterm, 10, 11, 0x1F, "\x1b[2;11H "},
        {"without bce", &kNoBce, 10, 30, 0x10, "\x1b[2;11H                    "},
        {"monochrome without bce", &kMonoNoBce, 10, 40, 0x07, "\x1b[2;11H\x1b[K"},
        {"monochrome reverse", &kMonoNoBce, 10, 20, 0x70, "\x1b[2;11H\x1b[7m          "},
        {"blinking", &kXterm, 10, 20, 0x97, "\x1b[2;11H\x1b[5;37m          "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhat);
        const bool bMono = c.pKind->o.bMono;
        const uint8_t uText = bMono ? 0x07 : 0x1F;
        RenderFrame f = Frame(40, 3, ' ', bMono ? 0x07 : 0x10);
        for (int x = 0; x < 40; ++x)
            Set(f, x, 1, 'x', uText);
        RenderState st = Fresh(40, 3);
        Emulator e(40, 3);
        e.bBce = c.pKind->bBce;
        e.bOnlcr = c.pKind->bOnlcr;
        e.Feed(Render(f, st, c.pKind->o));
        for (int x = c.x0; x < c.x1; ++x)
            Set(f, x, 1, ' ', c.uBlank);
        const std::string out = Render(f, st, c.pKind->o);
        EXPECT_EQ(out, c.pBytes);
        e.Feed(out);
        ExpectShows(e, f, c.pKind->o);
    }
    // Erasing leaves the cursor where it was: the cells after the run are
    // reached from there.
    RenderFrame f = Frame(40, 3, ' ', 0x10);
    for (int x = 0; x < 40; ++x)
        Set(f, x, 1, 'x', 0x1F);
    RenderState st = Fresh(40, 3);
    Render(f, st, kXterm.o);
    for (int x = 10; x < 30; ++x)
        Set(f, x, 1, ' ', 0x10);
    Set(f, 35, 1, 'y', 0x1F);
    EXPECT_EQ(Render(f, st, kXterm.o), "\x1b[2;11H\x1b[20X\x1b[25Cy");
    // A space between words is written with them.
    const std::string sWords = "Chat request";
    for (std::size_t i = 0; i < sWords.size(); ++i)
        Set(f, 10 + static_cast<int>(i), 1, static_cast<uint8_t>(sWords[i]), 0x1F);
    EXPECT_EQ(Render(f, st, kXterm.o), "\x1b[26D" + sWords);
}

// Relative moves never meet a margin of the scroll region (CUD, CUU and a
// newline stop there, and a newline on the bottom margin scrolls), nor
// start from the last column, where a write leaves the cursor pending.
TEST(RenderTest, CursorMovesStayClearOfMarginsAndThePendingWrap)
{
    struct Case {
        int iFromX, iFromY, iToX, iToY;
        const char *pMove;
    } const cases[] = {
        {5, 11, 5, 12, "\x1b[13;6H"},  // a newline on the bottom margin would scroll
        {0, 11, 0, 12, "\x1b[13H"},
        {5, 11, 5, 2, "\x1b[3;6H"},   // CUU would stop at the top margin
        {5, 2, 5, 20, "\x1b[21;6H"},  // CUD would stop at the bottom margin
        {5, 23, 5, 11, "\x1b[12A"},   // from below up into the region
        {5, 12, 5, 13, "\x1b[B"},     // below the region
        {5, 2, 5, 11, "\x1b[9B"},     // down to the bottom margin
        {5, 8, 0, 9, "\r\n"},         // inside the region
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pMove);
        RenderFrame f = Frame(80, 25);
        RenderState st = Fresh(80, 25);
        Render(f, st);
        st.iRegionTop = 4;
        st.iRegionBottom = 11;
        st.bCursorKnown = true;
        st.iCursorX = c.iFromX;
        st.iCursorY = c.iFromY;
        f.bCursorVisible = true;
        f.iCursorX = c.iToX;
        f.iCursorY = c.iToY;
        EXPECT_EQ(Render(f, st), std::string(c.pMove) + "\x1b[?25h");
    }

    // After a write into the last column the next move is absolute.
    RenderFrame f = Frame(80, 25);
    f.bCursorVisible = true;
    RenderState st = Fresh(80, 25);
    Emulator e(80, 25);
    e.bBce = false;
    e.Feed(Render(f, st));
    Set(f, 79, 5, 'X', 0x07);
    f.iCursorX = 78;
    f.iCursorY = 5;
    const std::string out = Render(f, st);
    EXPECT_EQ(out, "\x1b[6;80HX\x1b[6;79H");
    e.Feed(out);
    ExpectShows(e, f, RenderOptions{});

    // A tty that sends a newline as CR LF: the next row's start is one byte.
    RenderOptions onlcr;
    onlcr.bNewlineReturns = true;
    RenderFrame g = Frame(80, 25);
    RenderState st2 = Fresh(80, 25);
    Render(g, st2, onlcr);
    st2.bCursorKnown = true;
    st2.iCursorX = 10;
    st2.iCursorY = 5;
    g.bCursorVisible = true;
    g.iCursorX = 0;
    g.iCursorY = 6;
    EXPECT_EQ(Render(g, st2, onlcr), "\n\x1b[?25h");
}

// Text memory made to hold the frame's cells.
void PaintTextMemory(const RenderFrame &f)
{
    uint8_t *pText = PCFarAddress(0xB800, 0);
    for (std::size_t i = 0; i < f.cells.size(); ++i) {
        pText[2 * i] = static_cast<uint8_t>(f.cells[i] & 0xFF);
        pText[2 * i + 1] = static_cast<uint8_t>(f.cells[i] >> 8);
    }
}

// fnChild in a child process on a pseudo-terminal of the given size whose
// far end answers cursor queries as a terminal does, the child's
// environment an xterm's in a UTF-8 locale; the child's exit status is
// fnChild's answer. What the child wrote, cut at each query (the query left
// out): before the first query, then up to each query after it, then the
// rest.
std::vector<std::string> RunChildOnPty(int iColumns, int iRows, const std::function<int()> &fnChild,
                                       const std::function<std::string(int iQuery)> &fnAnswer)
{
    int fdMaster = -1;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(iColumns);
    ws.ws_row = static_cast<unsigned short>(iRows);
    std::fflush(nullptr);
    const pid_t pid = forkpty(&fdMaster, nullptr, nullptr, &ws);
    if (pid == 0) {
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        unsetenv("NO_COLOR");
        std::exit(fnChild());
    }
    std::vector<std::string> parts(1);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty";
        return parts;
    }
    const std::string kQuery = "\x1b[6n";
    std::string sPending;
    for (;;) {
        pollfd pfd{fdMaster, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0) {
            ADD_FAILURE() << "the back end never ended";
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        const ssize_t n = read(fdMaster, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO: the child has gone
        sPending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = sPending.find(kQuery)) != std::string::npos;) {
            parts.back() += sPending.substr(0, at);
            sPending.erase(0, at + kQuery.size());
            const std::string sAnswer = fnAnswer(static_cast<int>(parts.size()));
            parts.emplace_back();
            EXPECT_EQ(write(fdMaster, sAnswer.data(), sAnswer.size()),
                      static_cast<ssize_t>(sAnswer.size()));
        }
    }
    parts.back() += sPending;
    close(fdMaster);
    int iStatus = -1;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    return parts;
}

// The terminal back end itself on such a pseudo-terminal: the frame
// painted into text memory and flushed, then fnAfterPaint.
std::vector<std::string> RunOnPty(const RenderFrame &f, const std::function<void()> &fnAfterPaint,
                                  const std::function<std::string(int iQuery)> &fnAnswer)
{
    return RunChildOnPty(
        f.iColumns, f.iRows,
        [&] {
            pcimpl::TerminalStart();
            PaintTextMemory(f);
            PCConsoleFlush();
            fnAfterPaint();
            return 0;
        },
        fnAnswer);
}

// The desktop's shade under a title bar and a menu.
RenderFrame Desktop(int iColumns, int iRows, RenderCell shade)
{
    RenderFrame f = Frame(iColumns, iRows, static_cast<uint8_t>(shade & 0xFF),
                          static_cast<uint8_t>(shade >> 8));
    for (int x = 0; x < iColumns; ++x)
        Set(f, x, 0, ' ', 0x1F);
    const std::string sTitle = "Quillor";
    for (std::size_t i = 0; i < sTitle.size(); ++i)
        Set(f, 1 + static_cast<int>(i), 0, static_cast<uint8_t>(sTitle[i]), 0x1F);
    const std::string sItems[] = {" Accept Call ", " Place Call  "};
    for (int y = 0; y < 2; ++y)
        for (std::size_t x = 0; x < sItems[y].size(); ++x)
            Set(f, 30 + static_cast<int>(x), 10 + y, static_cast<uint8_t>(sItems[y][x]),
                y == 0 ? 0x70 : 0x1F);
    f.bCursorVisible = false;
    return f;
}

RenderFrame WithCellsErased(RenderFrame f, RenderCell c)
{
    for (RenderCell &cell : f.cells)
        if (cell == c)
            cell = MakeCell(' ', static_cast<uint8_t>(c >> 8));
    return f;
}

TEST(TerminalRepaintTest, TheFillPatternComesLastInAWriteOfItsOwn)
{
    // The desktop's shade, and the cell whose value the renderer's state
    // also keeps for unknown cells: a pattern like any other.
    struct Case {
        RenderCell shade;
        const char *pGlyph;
    } const cases[] = {{MakeCell(0xB0, 0x13), "\u2591"}, {kUnknownCell, "\u00a0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pGlyph);
        const std::string kShadeGlyph = c.pGlyph;
        const RenderCell shade = c.shade;
        const RenderFrame f = Desktop(80, 25, shade);
        // After the first paint a Ctrl-L asks for a whole repaint; a key after
        // the repaint's query ends the run.
        const std::vector<std::string> parts = RunOnPty(
            f,
            [] {
                while (PCConsoleInputStatus() == 0) {}
            },
            [](int iQuery) {
                return std::string("\x1b[1;1R") + (iQuery == 2 ? "\x0c" : iQuery == 3 ? "x" : "");
            });
        ASSERT_EQ(parts.size(), 4u) << "the start-up query and one query a paint";
        const std::string kClear = "\x1b[0m\x1b[2J";
        const std::size_t uRepaint = parts[2].find(kClear);
        ASSERT_NE(uRepaint, std::string::npos);
        const std::string sFills[] = {parts[2].substr(0, uRepaint), parts[3]};
        const std::string sFirsts[] = {parts[1], parts[2].substr(uRepaint)};
        const RenderOptions o;
        Emulator e(80, 25);
        e.bOnlcr = true;
        e.Feed(parts[0]);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "first paint" : "repaint");
            EXPECT_EQ(sFirsts[i].find(kShadeGlyph), std::string::npos);
            EXPECT_NE(sFirsts[i].find("Accept Call"), std::string::npos);
            EXPECT_NE(sFirsts[i].find("Quillor"), std::string::npos);
            e.Feed(sFirsts[i]);
            ExpectShows(e, WithCellsErased(f, shade), o);
            EXPECT_EQ(sFills[i].find("Accept"), std::string::npos);
            e.Feed(sFills[i]);
            ExpectShows(e, f, o);
        }
    }
}

// Terminfo's xterm-256color claims REP; the pattern goes out with it only
// where the answer to the first paint's query puts the cursor where the
// trial in that write leaves it on a terminal that repeats (row 2, column
// 6: five cells from the start of the first row of shade).
TEST(TerminalRepaintTest, ThePatternUsesRepOnlyWhereTheTrialShowedIt)
{
    const RenderFrame f = Desktop(80, 25, MakeCell(0xB0, 0x13));
    const std::regex kRep("\x1b\\[[0-9]*b");
    struct Case {
        const char *pAnswer;
        bool bRepeats;
    } const cases[] = {{"\x1b[2;6R", true}, {"\x1b[2;2R", false}, {"\x1b[1;1R", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pAnswer);
        const std::vector<std::string> parts = RunOnPty(
            f, [] {},
            [&](int iQuery) { return std::string(iQuery == 2 ? c.pAnswer : "\x1b[1;1R"); });
        ASSERT_EQ(parts.size(), 3u) << "the start-up query and the first paint's";
        // The trial itself is the first write's one REP.
        const std::string &sFirst = parts[1];
        EXPECT_EQ(std::distance(std::sregex_iterator(sFirst.begin(), sFirst.end(), kRep),
                                std::sregex_iterator()),
                  1);
        const std::string sFill = parts[2].substr(0, parts[2].rfind(kRestoreFromAlternate));
        EXPECT_EQ(std::regex_search(sFill, kRep), c.bRepeats);
        Emulator e(80, 25);
        e.bOnlcr = true;
        e.Feed(parts[0]);
        e.Feed(sFirst);
        e.Feed(sFill);
        ExpectShows(e, f, RenderOptions{});
    }
}

// A screen that no cell but a blank fills is painted in one write.
TEST(TerminalRepaintTest, AScreenWithoutAFillPatternIsPaintedAtOnce)
{
    RenderFrame f = Desktop(80, 25, MakeCell(' ', 0x13));
    for (int y = 14; y < 25; ++y)
        for (int x = 0; x < 80; ++x)
            Set(f, x, y, 0xB0, 0x13);  // a shade, but less than half the screen
    const std::vector<std::string> parts = RunOnPty(
        f, [] {}, [](int) { return std::string("\x1b[1;1R"); });
    ASSERT_EQ(parts.size(), 2u) << "only the start-up query";
    Emulator e(80, 25);
    e.bOnlcr = true;
    e.Feed(parts[0]);
    e.Feed(parts[1].substr(0, parts[1].rfind(kRestoreFromAlternate)));
    ExpectShows(e, f, RenderOptions{});
}

}  // namespace

namespace {

// After the first paint a flush takes in only the rows marked as written:
// a row written and marked shows, a row written behind the machine's back
// (never marked) is not even looked at.
TEST(TerminalRepaintTest, AFlushLooksOnlyAtTheRowsMarkedAsWritten)
{
    RenderFrame f = Frame(80, 25);
    for (int x = 0; x < 80; ++x)
        Set(f, x, 0, 'T', 0x1F);
    const std::vector<std::string> parts = RunOnPty(
        f,
        [] {
            uint8_t *pText = PCFarAddress(0xB800, 0);  // which marks every row
            PCConsoleFlush();
            pText[2 * (80 * 3 + 7)] = 'M';
            PCTextWritten(pText + 2 * (80 * 3 + 7), 2);
            pText[2 * (80 * 5 + 7)] = 'U';
            PCConsoleFlush();
        },
        [](int) { return std::string("\x1b[1;1R"); });
    ASSERT_EQ(parts.size(), 2u) << "only the start-up query";
    Emulator e(80, 25);
    e.bOnlcr = true;
    e.Feed(parts[0]);
    e.Feed(parts[1].substr(0, parts[1].rfind(kRestoreFromAlternate)));
    RenderFrame shown = f;
    Set(shown, 7, 3, 'M', 0x07);
    ExpectShows(e, shown, RenderOptions{});
}

// The terminal belongs to the machine that took it: when that machine ends
// the terminal is put back as it was found (the user's screen and modes),
// and the next machine takes it afresh, with a start-up query of its own,
// and sends every cell.
TEST(TerminalRepaintTest, EachMachineTakesTheTerminalAfreshAndGivesItBack)
{
    RenderFrame first = Frame(80, 25);
    RenderFrame second = Frame(80, 25);
    for (int x = 0; x < 80; ++x) {
        Set(first, x, 0, 'F', 0x1F);
        Set(second, x, 2, 'S', 0x4E);
    }
    const std::vector<std::string> parts = RunChildOnPty(
        80, 25,
        [&] {
            termios found{};
            tcgetattr(STDIN_FILENO, &found);
            for (const RenderFrame *pFrame : {&first, &second}) {
                {
                    PCMachine machine;
                    PaintTextMemory(*pFrame);
                    PCConsoleFlush();
                }
                termios now{};
                tcgetattr(STDIN_FILENO, &now);
                if (now.c_lflag != found.c_lflag || now.c_iflag != found.c_iflag)
                    return 1;
            }
            return 0;
        },
        [](int) { return std::string("\x1b[1;1R"); });
    ASSERT_EQ(parts.size(), 3u) << "a start-up query for each machine";
    const std::string kGivenBack = kRestoreFromAlternate;
    Emulator e(80, 25);
    e.bOnlcr = true;
    e.Feed(parts[0]);
    const RenderFrame *frames[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first machine" : "second machine");
        const std::string &sPart = parts[1 + i];
        ASSERT_TRUE(sPart.ends_with(kGivenBack));
        e.Feed(sPart.substr(0, sPart.size() - kGivenBack.size()));
        ExpectShows(e, *frames[i], RenderOptions{});
    }
}

}  // namespace
