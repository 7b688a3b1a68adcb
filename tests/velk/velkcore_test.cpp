// The drawing primitives on the headless display: exact cells, exact report
// texts, the fatal path before the screen is set up.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "velktest.h"

namespace {

// A space in attribute 0x13: foreground 3 in the low four bits, background 1 in the high four.
// Drawing in colour 14 on such a cell keeps the background, which is why 0x1E is expected so often
// below.
constexpr PCCell kBlank = {0x20, 0x13};  // the cleared colour screen

// For the tests that need a screen already set up. The fatal and highlight tests use plain TEST
// instead, since they reset the globals and start the headless display themselves.
class VelkCoreTest : public VelkTest {
protected:
    void SetUp() override
    {
        VelkTest::SetUp();
        StartScreen();
    }
};

// ---------------------------------------------------------------------------
// The fatal path: any velkcore function before VELKInitScreen.

struct FatalCase {
    const char *pName;
    std::function<void()> fnCall;
    const char *pMessage;
};

const std::vector<FatalCase> &FatalCases()
{
    static const std::vector<FatalCase> cases = {
        {"SetCursorPos", [] { VELKSetCursorPos(1, 1); },
         "VELKSetCursorPos(): Screen uninitialised.\n"},
        {"GetCursorPos",
         [] {
             VELKPOS x, y;
             VELKGetCursorPos(&x, &y);
         },
         "VELKGetCursorPos(): Screen uninitialised.\n"},
        {"HideCursor", [] { VELKHideCursor(); }, "VELKHideCursor(): Screen uninitialised.\n"},
        {"PlotChar", [] { VELKPlotChar(0, 0, 'A', 7); }, "VELKPlotChar(): Screen uninitialised.\n"},
        {"DrawHorizLine", [] { VELKDrawHorizLine(0, 5, 0, '-', 7); },
         "VELKDrawHorizLine(): Screen uninitialised.\n"},
        {"DrawVertLine", [] { VELKDrawVertLine(0, 0, 5, '|', 7); },
         "VELKDrawVertLine(): Screen uninitialised.\n"},
        // The set-up test comes before the argument tests.
        {"DrawString", [] { VELKDrawString(0, 0, 0, nullptr, 7); },
         "VELKDrawString(): Screen uninitialised.\n"},
        {"SaveRect", [] { (void)VELKSaveRect(0, 0, 1, 1); },
         "VELKSaveRect(): Screen uninitialised.\n"},
        {"RestoreRect", [] { VELKRestoreRect(0, 0, 1, 1, nullptr); },
         "VELKRestoreRect(): Screen uninitialised.\n"},
        {"FillRect", [] { VELKFillRect(0, 0, 1, 1, 'x', 1, 2); },
         "VELKFillRect(): Screen uninitialised.\n"},
        {"ClearRect", [] { VELKClearRect(0, 0, 1, 1); },
         "VELKClearRect(): Screen uninitialised.\n"},
        {"ScrollRectUp", [] { VELKScrollRectUp(0, 0, 1, 1); },
         "VELKScrollRectUp(): Screen uninitialised.\n"},
        {"ScrollRectDown", [] { VELKScrollRectDown(0, 0, 1, 1); },
         "VELKScrollRectDown(): Screen uninitialised.\n"},
        {"HiliteField", [] { VELKHiliteField(0, 1, 0, 0, 1); },
         "VELKHiliteField(): Screen uninitialised.\n"},
        // Functions that do not test the set-up end it through the report's
        // cursor move.
        {"UnknownMetric", [] { (void)VELKGetScreenMetric(16); },
         "VELKSetCursorPos(): Screen uninitialised.\n"},
        {"DestroyEmptyStack", [] { VELKDestroyWindow(); },
         "VELKSetCursorPos(): Screen uninitialised.\n"},
        {"DrawFrame", [] { VELKDrawFrame(0, 0, 5, 5, 0, 0, 7, 0); },
         "VELKFillRect(): Screen uninitialised.\n"},
    };
    return cases;
}

TEST(VelkFatalTest, EveryPrimitiveBeforeSetUpEndsTheProgramWithItsMessage)
{
    for (const FatalCase &c : FatalCases()) {
        SCOPED_TRACE(c.pName);
        // One child for each case, because the call under test ends its process. Capturing c by
        // reference is fine: the child works on a copy of the parent's memory.
        const ChildResult result = RunInChild([&] {
            // The child inherits whatever globals earlier tests left in the parent. Without the
            // reset a screen set up there would still count as set up here.
            ResetVelk();
            // The display is started but VELKInitScreen is not called; that gap is the state under
            // test.
            PCHeadlessStart({});
            c.fnCall();
        });
        EXPECT_TRUE(result.bExited);
        // Status 1 tells the fatal exit from a call that merely returned, which RunInChild turns
        // into status 0. Death by a signal would leave bExited false and the status at -1.
        EXPECT_EQ(result.iExitStatus, 1);
        EXPECT_EQ(result.sOutput, c.pMessage);
    }
}

// With a refused mode the BIOS record is known but the screen is not set up.
TEST(VelkFatalTest, AfterARefusedModeOnlyTheCursorReadWorks)
{
    const ChildResult result = RunInChild([] {
        ResetVelk();
        PCHeadlessConfig config;
        // A mode that VELKInitScreen must refuse with 0xFFFE. The cursor is placed at 7,4 so that
        // a correct read differs from the zeros x and y start with.
        config.uMode = 0x13;
        config.uCursorX = 7;
        config.uCursorY = 4;
        PCHeadlessStart(config);
        // Each step that goes wrong leaves with its own status, 3 here and 4 below, so the failed
        // check on the exit status also tells which step it was.
        if (VELKInitScreen() != 0xFFFE)
            std::exit(3);
        VELKPOS x = 0, y = 0;
        VELKGetCursorPos(&x, &y);
        if (x != 7 || y != 4)
            std::exit(4);
        // The refused mode leaves this call as fatal as before any set-up. It must be what ends
        // the child: returning from it would give status 0.
        VELKPlotChar(0, 0, 'A', 7);
    });
    EXPECT_EQ(result.iExitStatus, 1);
    EXPECT_EQ(result.sOutput, "VELKPlotChar(): Screen uninitialised.\n");
}

// ---------------------------------------------------------------------------
// Bad arguments: the cursor goes to the top-left cell, the message is
// written, nothing is drawn.

struct BadArgumentCase {
    const char *pName;
    std::function<void()> fnCall;
    const char *pMessage;
};

TEST_F(VelkCoreTest, EachBadArgumentIsReportedAtTheTopLeftAndDrawsNothing)
{
    static VELKPOS x, y;
    const std::vector<BadArgumentCase> cases = {
        {"GetCursorPos x", [] { VELKGetCursorPos(nullptr, &y); },
         "VELKGetCursorPos(): NULL position pointer."},
        {"GetCursorPos y", [] { VELKGetCursorPos(&x, nullptr); },
         "VELKGetCursorPos(): NULL position pointer."},
        {"PlotChar left", [] { VELKPlotChar(-1, 3, 'A', 7); },
         "VELKPlotChar(): Attempt to plot outside of the screen."},
        {"PlotChar right", [] { VELKPlotChar(80, 3, 'A', 7); },
         "VELKPlotChar(): Attempt to plot outside of the screen."},
        {"PlotChar top", [] { VELKPlotChar(3, -1, 'A', 7); },
         "VELKPlotChar(): Attempt to plot outside of the screen."},
        {"PlotChar bottom", [] { VELKPlotChar(3, 25, 'A', 7); },
         "VELKPlotChar(): Attempt to plot outside of the screen."},
        {"HorizLine end off", [] { VELKDrawHorizLine(70, 80, 5, '-', 7); },
         "VELKDrawHorizLine(): Attempt to draw outside of the screen."},
        {"HorizLine start off", [] { VELKDrawHorizLine(-1, 5, 5, '-', 7); },
         "VELKDrawHorizLine(): Attempt to draw outside of the screen."},
        {"HorizLine row off", [] { VELKDrawHorizLine(1, 5, 25, '-', 7); },
         "VELKDrawHorizLine(): Attempt to draw outside of the screen."},
        {"HorizLine reversed", [] { VELKDrawHorizLine(10, 8, 5, '-', 7); },
         "VELKDrawHorizLine(): Attempt to draw outside of the screen."},
        {"VertLine end off", [] { VELKDrawVertLine(5, 20, 25, '|', 7); },
         "VELKDrawVertLine(): Attempt to draw outside of the screen."},
        {"VertLine column off", [] { VELKDrawVertLine(80, 1, 2, '|', 7); },
         "VELKDrawVertLine(): Attempt to draw outside of the screen."},
        {"VertLine reversed", [] { VELKDrawVertLine(5, 10, 8, '|', 7); },
         "VELKDrawVertLine(): Attempt to draw outside of the screen."},
        {"DrawString null", [] { VELKDrawString(5, 5, VELK_ALIGN_LEFT, nullptr, 7); },
         "VELKDrawString(): Null string address.\n"},
        {"DrawString too long", [] { VELKDrawString(78, 5, VELK_ALIGN_LEFT, "abc", 7); },
         "VELKDrawString(): Attempt to draw outside of the screen."},
        {"DrawString right past left edge",
         [] { VELKDrawString(1, 5, VELK_ALIGN_RIGHT, "abc", 7); },
         "VELKDrawString(): Attempt to draw outside of the screen."},
        {"DrawString row off", [] { VELKDrawString(1, -1, VELK_ALIGN_LEFT, "abc", 7); },
         "VELKDrawString(): Attempt to draw outside of the screen."},
        {"SaveRect", [] { EXPECT_EQ(VELKSaveRect(0, 0, 80, 3), nullptr); },
         "VELKSaveRect(): Attempt to blit an area outside of the screen."},
        {"SaveRect reversed", [] { EXPECT_EQ(VELKSaveRect(5, 5, 2, 6), nullptr); },
         "VELKSaveRect(): Attempt to blit an area outside of the screen."},
        {"RestoreRect", [] { VELKRestoreRect(0, -1, 3, 3, nullptr); },
         "VELKRestoreRect(): Attempt to blit an area outside of the screen."},
        {"FillRect", [] { VELKFillRect(0, 0, 3, 25, 'x', 1, 2); },
         "VELKFillRect(): Attempt to fill an area outside of the screen."},
        {"FillRect reversed", [] { VELKFillRect(5, 9, 6, 4, 'x', 1, 2); },
         "VELKFillRect(): Attempt to fill an area outside of the screen."},
        {"ClearRect", [] { VELKClearRect(-1, 0, 3, 3); },
         "VELKClearRect(): Attempt to clear an area outside of the screen."},
        {"ScrollRectUp", [] { VELKScrollRectUp(0, 0, 80, 3); },
         "VELKScrollRectUp(): Attempt to scroll an area outside of the screen."},
        {"ScrollRectUp no rows", [] { VELKScrollRectUp(0, 5, 3, 4); },
         "VELKScrollRectUp(): Attempt to scroll an area outside of the screen."},
        {"ScrollRectDown", [] { VELKScrollRectDown(0, 0, 3, 25); },
         "VELKScrollRectDown(): Attempt to scroll an area outside of the screen."},
        {"ScrollRectDown no rows", [] { VELKScrollRectDown(0, 5, 3, 4); },
         "VELKScrollRectDown(): Attempt to scroll an area outside of the screen."},
        {"HiliteField", [] { VELKHiliteField(75, 80, 2, 0, 1); },
         "VELKHiliteField(): Attempt to hilite outside of the screen."},
        {"HiliteField reversed", [] { VELKHiliteField(9, 7, 2, 0, 1); },
         "VELKHiliteField(): Attempt to hilite outside of the screen."},
    };
    for (const BadArgumentCase &c : cases) {
        SCOPED_TRACE(c.pName);
        VELKSetCursorPos(40, 12);
        const std::vector<PCCell> before = Screen();
        c.fnCall();
        const std::string sOutput = TakeOutput();
        const std::vector<PCCell> after = Screen();
        EXPECT_EQ(sOutput, c.pMessage);
        // The text lies at the top-left corner: the cursor went there.
        EXPECT_EQ(after, WithReports(before, 80, {c.pMessage}));
    }
}

// Reports that follow each other run on: most have no newline.
TEST_F(VelkCoreTest, ConsecutiveReportsRunOn)
{
    VELKPlotChar(-1, 0, 'A', 7);
    VELKDrawString(0, 0, 0, nullptr, 7);
    VELKPlotChar(0, -1, 'A', 7);
    EXPECT_EQ(TakeOutput(), "VELKPlotChar(): Attempt to plot outside of the screen."
                            "VELKDrawString(): Null string address.\n"
                            "VELKPlotChar(): Attempt to plot outside of the screen.");
}

// ---------------------------------------------------------------------------
// The cursor

TEST_F(VelkCoreTest, CursorIsSetThroughTheBiosAndReadFromIt)
{
    VELKSetCursorPos(17, 9);
    // The position is checked twice: first in the BIOS record itself, then through the library's
    // own read, so a fault in one cannot hide behind the other.
    EXPECT_EQ(BiosCursor().uX, 17);
    EXPECT_EQ(BiosCursor().uY, 9);
    VELKPOS x = -1, y = -1;
    VELKGetCursorPos(&x, &y);
    EXPECT_EQ(x, 17);
    EXPECT_EQ(y, 9);

    // No range test; only the low byte of each reaches the BIOS.
    VELKSetCursorPos(0x105, 0x203);
    // 0x105 is cut to 0x05 and 0x203 to 0x03, so the cursor lands at 5,3. Callers get no report
    // for a position outside the screen.
    VELKGetCursorPos(&x, &y);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 3);
    EXPECT_EQ(TakeOutput(), "");
}

// Parked, not switched off: the cursor's shape stays as it was.
TEST_F(VelkCoreTest, HideCursorParksItAtTheTopLeft)
{
    const uint16_t wShape = lpVideoData->wCursorMode;
    // Moves the cursor off the corner first; otherwise a VELKHideCursor that did nothing would
    // pass too.
    VELKSetCursorPos(30, 20);
    VELKHideCursor();
    EXPECT_EQ(lpVideoData->wCursorMode, wShape);
    VELKPOS x = -1, y = -1;
    VELKGetCursorPos(&x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST_F(VelkCoreTest, CursorCallsUseTheActivePage)
{
    PCHeadlessConfig config;
    config.uPage = 2;
    // The fixture has already started a screen on the default page, so its globals must go before
    // a second start with another page.
    ResetVelk();
    StartScreen(config);
    // The checks below index the cursor table by page 2, so they mean nothing if the page was not
    // taken over.
    ASSERT_EQ(iScnPage, 2);
    VELKSetCursorPos(11, 6);
    EXPECT_EQ(lpVideoData->CursorPos[2].uX, 11);
    EXPECT_EQ(lpVideoData->CursorPos[2].uY, 6);
    // Each page has its own cursor entry. Page 0 staying at zero shows that the move did not go to
    // the first page as well.
    EXPECT_EQ(lpVideoData->CursorPos[0].uX, 0);
    VELKPlotChar(3, 4, 'Q', 0x0E);
    EXPECT_EQ(PCHeadlessCell(3, 4), Cell('Q', 0x1E));
}

// ---------------------------------------------------------------------------
// Cells, lines and strings: the foreground rule

TEST_F(VelkCoreTest, PlotKeepsTheBackgroundAndBlinkBit)
{
    struct {
        uint8_t uOld, uColour, uWant;
    } cases[] = {
        {0x13, 14, 0x1E},
        {0x00, 7, 0x07},
        {0xC3, 0x0A, 0xCA},  // blink kept
        {0x13, 0x40, 0x50},  // the rule ORs the whole colour byte in
    };
    for (const auto &c : cases) {
        VELKFillRect(5, 5, 5, 5, ' ', c.uOld & 0x0F, c.uOld >> 4);
        VELKPlotChar(5, 5, static_cast<VELKCHAR>(0xDB), c.uColour);
        EXPECT_EQ(PCHeadlessCell(5, 5), Cell(0xDB, c.uWant))
            << int(c.uOld) << " " << int(c.uColour);
    }
}

TEST_F(VelkCoreTest, PlotReachesEveryCornerOfTheScreen)
{
    VELKPlotChar(0, 0, 'a', 2);
    VELKPlotChar(79, 0, 'b', 2);
    VELKPlotChar(0, 24, 'c', 2);
    VELKPlotChar(79, 24, 'd', 2);
    EXPECT_EQ(PCHeadlessCell(0, 0), Cell('a', 0x12));
    EXPECT_EQ(PCHeadlessCell(79, 0), Cell('b', 0x12));
    EXPECT_EQ(PCHeadlessCell(0, 24), Cell('c', 0x12));
    EXPECT_EQ(PCHeadlessCell(79, 24), Cell('d', 0x12));
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkCoreTest, LinesCoverBothEndsInclusive)
{
    VELKDrawHorizLine(3, 7, 2, static_cast<VELKCHAR>(0xC4), 14);
    VELKDrawVertLine(10, 4, 6, static_cast<VELKCHAR>(0xB3), 12);
    // The loop runs past both ends of the line, so a line one cell too long fails as surely as one
    // too short.
    for (int x = 0; x < 12; ++x)
        EXPECT_EQ(PCHeadlessCell(x, 2), x >= 3 && x <= 7 ? Cell(0xC4, 0x1E) : kBlank) << x;
    for (int y = 0; y < 9; ++y)
        EXPECT_EQ(PCHeadlessCell(10, y), y >= 4 && y <= 6 ? Cell(0xB3, 0x1C) : kBlank) << y;
    // The longest line that fits, columns 0 to 79 on the last row. Only the characters are
    // compared.
    VELKDrawHorizLine(0, 79, 24, '=', 0);
    EXPECT_EQ(PCHeadlessRowText(24), std::string(80, '='));
}

TEST_F(VelkCoreTest, ALineEndingOneBeforeItsStartDrawsNothingAndReportsNothing)
{
    const std::vector<PCCell> before = Screen();
    // From 10 to 9 the length is 0, which is accepted quietly. From 10 to 8 it would be -1, which
    // the bad-argument table expects to be reported.
    VELKDrawHorizLine(10, 9, 3, '-', 7);
    VELKDrawVertLine(10, 9, 8, '|', 7);
    VELKHiliteField(10, 9, 3, 1, 1);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(TakeOutput(), "");
}

struct StringCase {
    VELKPOS iX;
    VELKTYPE iStyle;
    const char *pText;
    int iFirst;  // first column drawn
};

TEST_F(VelkCoreTest, StringsAreAlignedByStyle)
{
    const StringCase cases[] = {
        {10, VELK_ALIGN_LEFT, "abc", 10},   {79, VELK_ALIGN_RIGHT, "abc", 77},
        {10, VELK_ALIGN_CENTRE, "abc", 9},   // middle character on iX
        {10, VELK_ALIGN_CENTRE, "abcd", 8},  // first of the right half on iX
        {0, VELK_ALIGN_RIGHT, "z", 0},      {0, VELK_ALIGN_CENTRE, "z", 0},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.pText);
        VELKFillRect(0, 7, 79, 7, ' ', 3, 1);
        VELKDrawString(c.iX, 7, c.iStyle, c.pText, 14);
        const int iLength = static_cast<int>(std::strlen(c.pText));
        for (int x = 0; x < 80; ++x) {
            const bool bIn = x >= c.iFirst && x < c.iFirst + iLength;
            EXPECT_EQ(PCHeadlessCell(x, 7),
                      bIn ? Cell(static_cast<uint8_t>(c.pText[x - c.iFirst]), 0x1E) : kBlank)
                << x;
        }
    }
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkCoreTest, AFullWidthStringFitsOnlyFromColumnZero)
{
    const std::string sRow(80, 'W');
    // Eighty characters from column 1 would end at column 80, one too far. The string is refused
    // whole, not cut at the edge.
    VELKDrawString(1, 3, VELK_ALIGN_LEFT, sRow.c_str(), 7);
    const std::string sOutput = TakeOutput();
    // Row 3 is still blank; the report itself lies on the top row and does not disturb this check.
    EXPECT_EQ(PCHeadlessRowText(3), std::string(80, ' '));
    EXPECT_EQ(sOutput, "VELKDrawString(): Attempt to draw outside of the screen.");
    VELKDrawString(0, 3, VELK_ALIGN_LEFT, sRow.c_str(), 7);
    EXPECT_EQ(TakeOutput(), "");
    EXPECT_EQ(PCHeadlessRowText(3), sRow);
}

TEST_F(VelkCoreTest, EmptyStringsAndUnknownStylesDrawNothingAndReportNothing)
{
    const std::vector<PCCell> before = Screen();
    // Column -50 and row 300 are far off the screen, so silence here means that an empty string is
    // let go before any range test.
    VELKDrawString(-50, 300, VELK_ALIGN_LEFT, "", 7);
    VELKDrawString(5, 5, VELK_ALIGN_CENTRE, "", 7);
    // "abc" at column 5 would fit under each of the three alignments, so it is the unknown style
    // alone that stops the drawing.
    VELKDrawString(5, 5, 3, "abc", 7);
    VELKDrawString(5, 5, -1, "abc", 7);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkCoreTest, StringsLongerThanAWordAreRejectedNotWrapped)
{
    // Above 65535, so the length does not fit in 16 bits.
    const std::string sHuge(70000, 'x');
    const std::vector<PCCell> before = Screen();
    const char *pReport = "VELKDrawString(): Attempt to draw outside of the screen.";
    VELKDrawString(10, 2, VELK_ALIGN_LEFT, sHuge.c_str(), 7);
    VELKDrawString(10, 2, VELK_ALIGN_RIGHT, sHuge.c_str(), 7);
    VELKDrawString(10, 2, VELK_ALIGN_CENTRE, sHuge.c_str(), 7);
    const std::string sOutput = TakeOutput();
    // Three reports are written but the screen shows one: each starts again at the top left and
    // covers the one before. The output text keeps all three.
    EXPECT_EQ(Screen(), WithReports(before, 80, {pReport}));
    EXPECT_EQ(sOutput, std::string(pReport) + pReport + pReport);
}

// ---------------------------------------------------------------------------
// Rectangles

TEST_F(VelkCoreTest, FillUsesTheWholeByteRule)
{
    struct {
        uint8_t uFG, uBG, uWant;
    } cases[] = {
        {14, 1, 0x1E}, {0, 7, 0x70},
        {15, 8, 0x8F},                      // a background of 8 or more sets the blink bit
        {2, 12, 0xC2}, {0x1F, 0x1F, 0xFF},  // kept to 8 bits
    };
    for (const auto &c : cases) {
        VELKFillRect(2, 3, 4, 5, '#', c.uFG, c.uBG);
        for (int y = 2; y <= 6; ++y)
            for (int x = 1; x <= 5; ++x)
                EXPECT_EQ(PCHeadlessCell(x, y),
                          x >= 2 && x <= 4 && y >= 3 && y <= 5 ? Cell('#', c.uWant) : kBlank)
                    << x << "," << y;
    }
}

TEST_F(VelkCoreTest, AnEmptyRectangleDrawsNothingAndReportsNothing)
{
    const std::vector<PCCell> before = Screen();
    // A right edge of 4 with a left edge of 5 is a width of 0. The next call does the same with
    // the height; both are valid and empty.
    VELKFillRect(5, 5, 4, 9, '#', 1, 2);
    VELKFillRect(5, 5, 9, 4, '#', 1, 2);
    VELKClearRect(5, 5, 4, 9);
    // An empty width is accepted for scrolls, whereas an empty height is reported as a bad
    // argument.
    VELKScrollRectUp(5, 5, 4, 9);
    VELKScrollRectDown(5, 5, 4, 9);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkCoreTest, ClearBlanksCharactersAndForegroundsOnly)
{
    VELKFillRect(0, 0, 9, 1, 'x', 14, 1);
    // One cell in attribute 0xC7, to show that clearing works cell by cell and does not spread one
    // background over the rectangle.
    VELKFillRect(3, 0, 3, 0, 'y', 7, 12);  // blinking background
    VELKClearRect(2, 0, 4, 1);
    for (int x = 0; x < 10; ++x) {
        const bool bIn = x >= 2 && x <= 4;
        // A cleared cell holds character 0, not a space, and keeps only the high four bits: 0x1E
        // becomes 0x10.
        EXPECT_EQ(PCHeadlessCell(x, 1), bIn ? Cell(0, 0x10) : Cell('x', 0x1E)) << x;
    }
    EXPECT_EQ(PCHeadlessCell(3, 0), Cell(0, 0xC0));
    EXPECT_EQ(PCHeadlessCell(5, 0), Cell('x', 0x1E));
}

// Rows 0 to 4 get their own characters and colours.
void PaintRows(int iSX, int iDX)
{
    // Row 2, for example, is filled with 'C' in foreground 4 on background 2, attribute 0x24. No
    // two rows are alike, so a moved row can be told by any of its cells.
    for (int y = 0; y < 5; ++y)
        VELKFillRect(iSX, y, iDX, y, static_cast<VELKCHAR>('A' + y), static_cast<VELKCOLOUR>(y + 2),
                     static_cast<VELKCOLOUR>(y));
}

PCCell RowCell(int y)
{
    return Cell(static_cast<uint8_t>('A' + y), static_cast<uint8_t>((y << 4) | (y + 2)));
}

TEST_F(VelkCoreTest, ScrollUpMovesRowsByOneAndClearsTheBottom)
{
    PaintRows(0, 79);
    // Only columns 2 to 5 of rows 1 to 4 take part. Row 1 is overwritten and lost, and row 0 just
    // above must stay.
    VELKScrollRectUp(2, 1, 5, 4);
    for (int y = 0; y < 5; ++y) {
        EXPECT_EQ(PCHeadlessCell(1, y), RowCell(y)) << y;  // outside, left
        EXPECT_EQ(PCHeadlessCell(6, y), RowCell(y)) << y;  // outside, right
    }
    EXPECT_EQ(PCHeadlessCell(3, 0), RowCell(0));
    EXPECT_EQ(PCHeadlessCell(3, 1), RowCell(2));
    EXPECT_EQ(PCHeadlessCell(3, 2), RowCell(3));
    EXPECT_EQ(PCHeadlessCell(3, 3), RowCell(4));
    // Row 4 had attribute 0x46. Its content has moved up, but its own background stays behind,
    // giving 0x40.
    EXPECT_EQ(PCHeadlessCell(3, 4), Cell(0, 0x40));  // cleared, background kept
}

TEST_F(VelkCoreTest, ScrollDownMovesRowsByOneAndClearsTheTop)
{
    PaintRows(0, 79);
    VELKScrollRectDown(2, 0, 5, 3);
    // The top row had attribute 0x02, so clearing the foreground leaves 0x00.
    EXPECT_EQ(PCHeadlessCell(5, 0), Cell(0, 0x00));
    EXPECT_EQ(PCHeadlessCell(5, 1), RowCell(0));
    EXPECT_EQ(PCHeadlessCell(5, 2), RowCell(1));
    EXPECT_EQ(PCHeadlessCell(5, 3), RowCell(2));
    // Row 4 lies just below the rectangle and must not receive row 3, whose content is dropped.
    EXPECT_EQ(PCHeadlessCell(5, 4), RowCell(4));
    EXPECT_EQ(PCHeadlessCell(1, 1), RowCell(1));
}

TEST_F(VelkCoreTest, ScrollingOneRowOnlyClearsIt)
{
    PaintRows(0, 79);
    // With top and bottom equal there is no row to move, so the only effect is the clearing: 0x24
    // becomes 0x20 here and 0x35 becomes 0x30 in the next call.
    VELKScrollRectUp(0, 2, 79, 2);
    VELKScrollRectDown(0, 3, 79, 3);
    for (int x = 0; x < 80; ++x) {
        // The rows on either side are checked too, since a scroll that copied one row too many
        // would draw from them or write into them.
        EXPECT_EQ(PCHeadlessCell(x, 1), RowCell(1));
        EXPECT_EQ(PCHeadlessCell(x, 2), Cell(0, 0x20));
        EXPECT_EQ(PCHeadlessCell(x, 3), Cell(0, 0x30));
        EXPECT_EQ(PCHeadlessCell(x, 4), RowCell(4));
    }
}

TEST_F(VelkCoreTest, SaveCopiesTheCellsRowByRowCharacterThenAttribute)
{
    PaintRows(0, 79);
    // One odd cell in the middle of the first row gives away a wrong column order. Colour 9 over
    // 0x13 makes 0x19.
    VELKPlotChar(4, 1, 'z', 9);
    VELKFARBUF lpBuffer = VELKSaveRect(3, 1, 5, 2);
    ASSERT_NE(lpBuffer, nullptr);
    // Three columns by two rows at two bytes a cell: 12 bytes, with no header before them and no
    // gap between rows.
    const uint8_t want[] = {'B', 0x13, 'z', 0x19, 'B', 0x13, 'C', 0x24, 'C', 0x24, 'C', 0x24};
    EXPECT_EQ(std::vector<uint8_t>(lpBuffer, lpBuffer + sizeof want),
              std::vector<uint8_t>(want, want + sizeof want));
    // Restoring is also what releases the buffer; without it the block would stay allocated after
    // the test.
    VELKRestoreRect(3, 1, 5, 2, lpBuffer);
}

TEST_F(VelkCoreTest, SaveThenRestoreGivesTheScreenBackAndReleasesTheBuffer)
{
    PaintRows(0, 79);
    const std::vector<PCCell> before = Screen();
    const uint32_t uHeapBefore = PCHeapFree();
    VELKFARBUF lpBuffer = VELKSaveRect(0, 0, 79, 24);
    ASSERT_NE(lpBuffer, nullptr);
    // Only a drop is asked for, not an exact amount, so the test does not depend on how the heap
    // rounds or manages its blocks.
    EXPECT_LT(PCHeapFree(), uHeapBefore);
    VELKFillRect(0, 0, 79, 24, '.', 1, 1);
    VELKRestoreRect(0, 0, 79, 24, lpBuffer);
    EXPECT_EQ(Screen(), before);
    // The restore has given the memory back, so a buffer must not be used again after a restore
    // that succeeded.
    EXPECT_EQ(PCHeapFree(), uHeapBefore);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkCoreTest, ASavedBlockCanGoBackElsewhere)
{
    VELKDrawString(0, 0, VELK_ALIGN_LEFT, "ab", 14);
    VELKDrawString(0, 1, VELK_ALIGN_LEFT, "cd", 12);
    // The target has the same two by two size as the source, since the buffer is read by the
    // target rectangle's shape. Attributes travel whole with the characters.
    VELKRestoreRect(70, 20, 71, 21, VELKSaveRect(0, 0, 1, 1));
    EXPECT_EQ(PCHeadlessCell(70, 20), Cell('a', 0x1E));
    EXPECT_EQ(PCHeadlessCell(71, 20), Cell('b', 0x1E));
    EXPECT_EQ(PCHeadlessCell(70, 21), Cell('c', 0x1C));
    EXPECT_EQ(PCHeadlessCell(71, 21), Cell('d', 0x1C));
}

TEST_F(VelkCoreTest, ARejectedRestoreKeepsTheBuffer)
{
    VELKDrawString(0, 0, VELK_ALIGN_LEFT, "ab", 14);
    VELKFARBUF lpBuffer = VELKSaveRect(0, 0, 1, 0);
    // Measured while the buffer is held, so that an equal value after the refused restore proves
    // it was not released.
    const uint32_t uHeapHeld = PCHeapFree();
    // Column 80 is off the screen. After a refusal the caller still owns the buffer and has to
    // restore it properly to release it.
    VELKRestoreRect(79, 0, 80, 0, lpBuffer);
    const std::string sOutput = TakeOutput();
    EXPECT_EQ(sOutput, "VELKRestoreRect(): Attempt to blit an area outside of the screen.");
    EXPECT_EQ(PCHeapFree(), uHeapHeld);
    VELKRestoreRect(10, 0, 11, 0, lpBuffer);  // still whole and usable
    EXPECT_EQ(PCHeadlessCell(10, 0), Cell('a', 0x1E));
    EXPECT_EQ(PCHeadlessCell(11, 0), Cell('b', 0x1E));
}

TEST_F(VelkCoreTest, RestoringANullBufferDoesNothing)
{
    const std::vector<PCCell> before = Screen();
    // The rectangle is valid, so the null buffer alone decides. The null that a refused
    // VELKSaveRect returns can thus be handed on without a test.
    VELKRestoreRect(0, 0, 79, 24, nullptr);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(TakeOutput(), "");
}

// ---------------------------------------------------------------------------
// Highlight bars

struct HiliteCase {
    bool bColour;
    VELKBOOL bHiLite;
    VELKBOOL bSelected;
    // The attribute the whole field must have, whatever colours its cells had before.
    uint8_t uAttr;
};

TEST(VelkHiliteTest, FieldColoursFollowScreenTypeHighlightAndSelection)
{
    const HiliteCase cases[] = {
        {false, 1, 1, 0xF0}, {false, 1, 0, 0x70}, {false, 0, 1, 0x0F},
        {false, 0, 0, 0x07}, {true, 1, 1, 0xF1},  {true, 1, 0, 0x71},
        {true, 0, 1, 0x1E},  {true, 0, 0, 0x1F},  {true, -5, 9, 0xF1},  // any non-zero flag counts
    };
    for (const HiliteCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bColour << c.bHiLite << c.bSelected);
        ResetVelk();
        PCHeadlessConfig config;
        if (!c.bColour) {
            config.uMode = 7;
            config.wCRTAddress = 0x3B4;
        }
        PCHeadlessStart(config);
        ASSERT_EQ(VELKInitScreen(), 0u);
        VELKDrawString(10, 4, VELK_ALIGN_LEFT, "Item", 5);
        VELKHiliteField(9, 14, 4, c.bSelected, c.bHiLite);
        const std::string sRow = PCHeadlessRowText(4);
        EXPECT_EQ(sRow.substr(9, 6), " Item ");
        for (int x = 8; x <= 15; ++x) {
            const PCCell cell = PCHeadlessCell(x, 4);
            if (x >= 9 && x <= 14)
                EXPECT_EQ(cell.uAttr, c.uAttr) << x;
            else
                EXPECT_EQ(cell.uAttr, c.bColour ? 0x13 : 0x0F) << x;
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The rows each primitive marks as written: exactly the rows of what it
// drew, so that the terminal's flush sends those again and looks at no
// other. Every row whose cells changed is among them.

struct WrittenCase {
    const char *pName;
    std::function<void()> fnDraw;
    int iFirstRow;  // -1: none
    int iLastRow;
};

TEST_F(VelkCoreTest, EachPrimitiveMarksTheRowsItWrote)
{
    const WrittenCase cases[] = {
        {"PlotChar", [] { VELKPlotChar(5, 3, 'A', 4); }, 3, 3},
        {"DrawHorizLine", [] { VELKDrawHorizLine(2, 10, 7, '-', 4); }, 7, 7},
        {"DrawVertLine", [] { VELKDrawVertLine(4, 2, 9, '|', 4); }, 2, 9},
        {"DrawString", [] { VELKDrawString(40, 12, VELK_ALIGN_CENTRE, "hello", 4); }, 12, 12},
        {"FillRect", [] { VELKFillRect(1, 5, 20, 8, 'x', 1, 2); }, 5, 8},
        {"ClearRect", [] { VELKClearRect(0, 10, 79, 11); }, 10, 11},
        {"ScrollRectUp", [] { VELKScrollRectUp(0, 14, 79, 20); }, 14, 20},
        {"ScrollRectDown", [] { VELKScrollRectDown(3, 2, 30, 4); }, 2, 4},
        {"HiliteField", [] { VELKHiliteField(9, 14, 24, 1, 1); }, 24, 24},
        {"an empty line", [] { VELKDrawHorizLine(5, 4, 3, '-', 4); }, -1, -1},
        {"an empty rectangle", [] { VELKFillRect(5, 6, 4, 9, 'x', 1, 2); }, -1, -1},
        {"console output",
         [] {
             VELKSetCursorPos(0, 22);
             std::printf("one\ntwo");
         },
         22, 23},
        {"console output past the bottom row, which scrolls the page",
         [] {
             VELKSetCursorPos(0, 24);
             std::printf("one\ntwo");
         },
         0, 24},
    };
    // Something on every row, so that a scroll or a clear changes each.
    for (int y = 0; y < 25; ++y)
        VELKDrawString(0, y, VELK_ALIGN_LEFT, ("row " + std::to_string(y)).c_str(), 14);
    for (const WrittenCase &c : cases) {
        SCOPED_TRACE(c.pName);
        (void)PCHeadlessTakeRowsWritten();
        const std::vector<PCCell> before = Snapshot(80, 25);
        c.fnDraw();
        const std::vector<bool> written = PCHeadlessTakeRowsWritten();
        const std::vector<PCCell> after = Snapshot(80, 25);
        ASSERT_EQ(written.size(), 25u);
        for (int y = 0; y < 25; ++y) {
            const auto row = [y](const std::vector<PCCell> &cells) {
                return cells.begin() + 80 * y;
            };
            const bool bChanged = !std::equal(row(before), row(before) + 80, row(after));
            EXPECT_EQ(written[static_cast<std::size_t>(y)], y >= c.iFirstRow && y <= c.iLastRow)
                << "row " << y;
            if (bChanged)
                EXPECT_TRUE(written[static_cast<std::size_t>(y)])
                    << "row " << y << " changed unmarked";
        }
    }
}

// A rectangle put back marks its rows; saving it marks none.
TEST_F(VelkCoreTest, ARestoredRectangleMarksItsRowsAndItsSaveNone)
{
    VELKFillRect(10, 20, 30, 22, '#', 1, 2);
    (void)PCHeadlessTakeRowsWritten();
    VELKFARBUF lpSaved = VELKSaveRect(10, 20, 30, 22);
    ASSERT_NE(lpSaved, nullptr);
    EXPECT_EQ(PCHeadlessTakeRowsWritten(), std::vector<bool>(25, false));
    VELKRestoreRect(0, 1, 20, 3, lpSaved);
    std::vector<bool> want(25, false);
    want[1] = want[2] = want[3] = true;
    EXPECT_EQ(PCHeadlessTakeRowsWritten(), want);
    EXPECT_EQ(PCHeadlessCell(0, 1), Cell('#', 0x21));
}

}  // namespace
