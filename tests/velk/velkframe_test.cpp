// Box frames, screen metrics, placement and the window stack.
#include <string>
#include <vector>

#include "velktest.h"

namespace {

// Checks frame drawing, the metric table, box placement and the window stack on a headless 80 by
// 25 display, comparing what the library leaves on the screen with cells worked out here.
// VelkFrameTest starts the screen before a test, and VelkWindowTest builds on it with a 3-row
// title bar, which shifts centred windows down. ExpectedFrameCell is the model of a drawn box that
// bare frames and windows share. A report reaches both the output and the screen, so tests that
// provoke one take the output and allow for its text among the cells. An open window is held on a
// global stack by address, so it has to be closed before its tagFrame goes out of scope.
class VelkFrameTest : public VelkTest {
protected:
    void SetUp() override
    {
        VelkTest::SetUp();
        StartScreen();
    }
};

// A space in colour 3 on background 1. The frame test fills the screen with the same cell, so the
// two must change together.
constexpr PCCell kBlank = {0x20, 0x13};

// ---------------------------------------------------------------------------
// Box frames

struct FramePieces {
    // The corners run clockwise from the top left. The tables below are filled by position, so a
    // changed order here would swap pieces without a compile error.
    uint8_t uHoriz, uVert, uTL, uTR, uBR, uBL, uLTee, uRTee;
};
constexpr FramePieces kSingle = {0xC4, 0xB3, 0xDA, 0xBF, 0xD9, 0xC0, 0xC3, 0xB4};
constexpr FramePieces kDouble = {0xCD, 0xBA, 0xC9, 0xBB, 0xBC, 0xC8, 0xCC, 0xB9};

// The cells of a box drawn at (iSX, iSY)-(iDX, iDY) with the given border
// and fill attributes, outside cells as kBlank.
PCCell ExpectedFrameCell(int x, int y, int iSX, int iSY, int iDX, int iDY, bool bTitle,
                         const FramePieces &p, uint8_t uBorder, uint8_t uInside)
{
    // Both corners belong to the box, so iSX equal to iDX is one column wide, not empty.
    const bool bInBox = x >= iSX && x <= iDX && y >= iSY && y <= iDY;
    // The divider row depends only on the top edge. For a titled box on rows 5 to 6 it is row 7,
    // one below the box, and still counts as drawn.
    const bool bDivider = bTitle && y == iSY + 2 && x >= iSX && x <= iDX;
    if (!bInBox && !bDivider)
        return kBlank;
    // Tested ahead of the corners, so a titled box on rows 10 to 12 shows tees, not corners, at
    // the ends of its bottom line.
    if (bDivider) {
        // Below a short box the divider stands on the old background.
        const uint8_t uAttr = bInBox ? uBorder : static_cast<uint8_t>((uBorder & 0x0F) | 0x10);
        if (x == iSX)
            return Cell(p.uLTee, uAttr);
        if (x == iDX)
            return Cell(p.uRTee, uAttr);
        return Cell(p.uHoriz, uAttr);
    }
    // The corners go on last, bottom-left last of all, so where corners
    // fall together the later one shows.
    if (x == iSX && y == iDY)
        return Cell(p.uBL, uBorder);
    // For a box one row high the bottom corners win over the top ones: the left end shows uBL and
    // the right end uBR. A single cell has already matched uBL above.
    if (x == iDX && y == iDY)
        return Cell(p.uBR, uBorder);
    if (x == iDX && y == iSY)
        return Cell(p.uTR, uBorder);
    if (x == iSX && y == iSY)
        return Cell(p.uTL, uBorder);
    if (y == iSY || y == iDY)
        return Cell(p.uHoriz, uBorder);
    if (x == iSX || x == iDX)
        return Cell(p.uVert, uBorder);
    return Cell(0x20, uInside);
}

struct DrawFrameCase {
    const char *pName;
    int iSX, iSY, iDX, iDY;
    VELKBOOL bTitle;
    // Any bit set selects the double border, which the 0x8000 case holds to.
    VELKWORD wStyle;
    const FramePieces *pPieces;
};

TEST_F(VelkFrameTest, FramesAreFilledBoxesWithSingleOrDoubleBorders)
{
    const DrawFrameCase cases[] = {
        {"single", 10, 5, 20, 9, 0, 0, &kSingle},
        {"double", 10, 5, 20, 9, 0, 1, &kDouble},
        {"any non-zero style is double", 10, 5, 20, 9, 0, 0x8000, &kDouble},
        {"single with title", 10, 5, 20, 9, 1, 0, &kSingle},
        {"double with title", 0, 0, 79, 24, 1, 1, &kDouble},
        {"two rows high, divider below", 10, 5, 20, 6, 1, 0, &kSingle},
        {"one cell", 3, 3, 3, 3, 0, 0, &kSingle},
        {"one row", 3, 3, 9, 3, 0, 1, &kDouble},
        {"three rows, divider on the bottom line", 30, 10, 40, 12, 1, 0, &kSingle},
    };
    for (const DrawFrameCase &c : cases) {
        SCOPED_TRACE(c.pName);
        VELKFillRect(0, 0, 79, 24, 0x20, 3, 1);
        VELKDrawFrame(c.iSX, c.iSY, c.iDX, c.iDY, c.bTitle, c.wStyle, 14, 2);
        EXPECT_EQ(TakeOutput(), "");
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 80; ++x)
                ASSERT_EQ(PCHeadlessCell(x, y),
                          ExpectedFrameCell(x, y, c.iSX, c.iSY, c.iDX, c.iDY, c.bTitle != 0,
                                            *c.pPieces, 0x2E, 0x20))
                    << x << "," << y;
    }
}

TEST_F(VelkFrameTest, AFramePartlyOffTheScreenGetsThePiecesThatFitAndOneReportPerPiece)
{
    std::vector<PCCell> want = Screen();
    want[20 * 80 + 70] = Cell(0xDA, 0x1E);  // the one piece that fits
    VELKDrawFrame(70, 20, 85, 27, 0, 0, 14, 2);
    const std::string sOutput = TakeOutput();
    const std::vector<PCCell> after = Screen();
    const char *pFill = "VELKFillRect(): Attempt to fill an area outside of the screen.";
    const char *pHoriz = "VELKDrawHorizLine(): Attempt to draw outside of the screen.";
    const char *pVert = "VELKDrawVertLine(): Attempt to draw outside of the screen.";
    const char *pPlot = "VELKPlotChar(): Attempt to plot outside of the screen.";
    EXPECT_EQ(sOutput,
              std::string(pFill) + pHoriz + pHoriz + pVert + pVert + pPlot + pPlot + pPlot);
    EXPECT_EQ(after, WithReports(want, 80, {pFill, pHoriz, pVert, pPlot}));
}

// ---------------------------------------------------------------------------
// Screen metrics

TEST_F(VelkFrameTest, StandardColoursArePickedByScreenType)
{
    // The index is the metric number. Entries 0 and 1 are the screen's width and height, and both
    // tables assume 80 by 25.
    const int16_t kMono[] = {80, 25, 0, 0, 15, 7, 7, 0, 7, 0, 7, 0, 7, 0, 0, 15};
    const int16_t kColour[] = {80, 25, 1, 1, 14, 15, 3, 1, 4, 14, 5, 15, 2, 0, 1, 3};
    for (VELKNUM i = 0; i < 16; ++i)
        EXPECT_EQ(VELKGetScreenMetric(i), kColour[i]) << i;
    // The fixture has already started the colour screen, so the library is reset before the
    // monochrome one starts.
    ResetVelk();
    StartScreen(Mono());
    for (VELKNUM i = 0; i < 16; ++i)
        EXPECT_EQ(VELKGetScreenMetric(i), kMono[i]) << i;
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkFrameTest, AnUnknownMetricIsReportedAndGivesZero)
{
    // Valid metrics are 0 to 15, so 16 is the first one past the end. The others cover negative
    // numbers and both ends of the 16-bit range.
    for (VELKNUM i : {16, 17, -1, -32768, 32767}) {
        // Moves the cursor away from the top left, so the row 0 check below shows that the report
        // does not start at the cursor.
        VELKSetCursorPos(5, 5);
        const int16_t iResult = VELKGetScreenMetric(i);
        const std::string sOutput = TakeOutput();
        EXPECT_EQ(iResult, 0) << i;
        EXPECT_EQ(sOutput, "VELKGetScreenMetric(): Unknown metric.") << i;
        // The message is exactly 38 characters long, so this compares all of it, from column 0.
        EXPECT_EQ(PCHeadlessRowText(0).substr(0, 38), "VELKGetScreenMetric(): Unknown metric.");
    }
}

// Uses plain TEST because the fixture would set the screen up. Only the headless display is
// started here.
TEST(VelkMetricTest, BeforeSetUpMetricsAnswerFromTheZeroedGlobals)
{
    ResetVelk();
    PCHeadlessStart({});
    // The size is still 0 by 0, and the colours are those of the monochrome table.
    const int16_t kMono[] = {0, 0, 0, 0, 15, 7, 7, 0, 7, 0, 7, 0, 7, 0, 0, 15};
    for (VELKNUM i = 0; i < 16; ++i)
        EXPECT_EQ(VELKGetScreenMetric(i), kMono[i]) << i;
}

// ---------------------------------------------------------------------------
// Placement

struct Box {
    // Corners are inclusive: the width is iDX - iSX + 1, so an empty box has iDX one less than
    // iSX.
    VELKPOS iSX, iSY, iDX, iDY;
    bool operator==(const Box &) const = default;
};

// Lets a failed comparison print the corners as numbers.
std::ostream &operator<<(std::ostream &os, const Box &b)
{
    return os << "(" << b.iSX << ", " << b.iSY << ")-(" << b.iDX << ", " << b.iDY << ")";
}

Box Centred(VELKDIM iWidth, VELKDIM iHeight)
{
    // No expected box contains -99, so a corner the call fails to write shows up as a mismatch.
    Box b{-99, -99, -99, -99};
    VELKCalcCentredFrame(iWidth, iHeight, &b.iSX, &b.iSY, &b.iDX, &b.iDY);
    return b;
}

Box Absolute(VELKTYPE iType, VELKPOS a, VELKPOS b, VELKPOS c, VELKPOS d)
{
    // Marked with -99 as in Centred. This matters for unknown types, where the zeros must have
    // been written by the call.
    Box box{-99, -99, -99, -99};
    VELKCalcAbsoluteFrame(iType, a, b, c, d, &box.iSX, &box.iSY, &box.iDX, &box.iDY);
    return box;
}

struct CentredCase {
    // Copied to the global iTitleHt before the call, since the placement functions take no title
    // height argument.
    int16_t iTitleHt;
    VELKDIM iWidth, iHeight;
    Box want;
};

TEST_F(VelkFrameTest, CentredBoxesSitInTheMiddleBelowTheTitleBar)
{
    const CentredCase cases[] = {
        {3, 31, 7, {24, 10, 54, 16}},  // odd spare width: the extra column on the right
        {3, 15, 5, {32, 11, 46, 15}},
        {3, 30, 6, {25, 11, 54, 16}},  // even spare space
        {3, 10, 21, {35, 3, 44, 23}},  // odd spare height: the extra row below
        {3, 10, 22, {35, 3, 44, 24}},
        {3, 10, 23, {35, 3, 44, 25}},  // (22 - 23) / 2 drops to 0
        {3, 10, 25, {35, 2, 44, 26}},
        {3, 81, 5, {0, 11, 80, 15}},  // (80 - 81) / 2 drops to 0: right edge off
        {3, 83, 5, {-1, 11, 81, 15}},
        {0, 31, 7, {24, 9, 54, 15}},  // no title bar: the whole screen
        {0, 0, 0, {40, 12, 39, 11}},
        {3, -4, 3, {42, 12, 37, 14}},
        // Signed 16-bit arithmetic: 80 + 32768 wraps to -32688.
        {0, -32768, 1, {-16344, 12, 16423, 12}},
    };
    for (const CentredCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.iWidth << " x " << c.iHeight << " title " << c.iTitleHt);
        iTitleHt = c.iTitleHt;
        EXPECT_EQ(Centred(c.iWidth, c.iHeight), c.want);
    }
    EXPECT_EQ(TakeOutput(), "");
}

struct AbsoluteCase {
    const char *pName;
    VELKTYPE iType;
    // Their meaning depends on iType: two corners for absolute, origin and size for sized, width
    // and height for centred, which ignores c and d.
    VELKPOS a, b, c, d;
    Box want;
};

TEST_F(VelkFrameTest, PositionTypesGiveInclusiveCorners)
{
    // Only the centred cases depend on this; their rows are worked out below a 3-row title bar.
    iTitleHt = 3;
    // A negative sized origin counts back from the last column or row: -10 gives 79 - 10 = 69, and
    // a width of 10 then ends at 78. So -1 means column 78, not 79. Absolute corners pass through
    // unclipped, and an unknown type gives all zeros.
    const AbsoluteCase cases[] = {
        {"absolute", VELK_POS_ABSOLUTE, 3, 4, 50, 20, {3, 4, 50, 20}},
        {"absolute off screen, unchanged", VELK_POS_ABSOLUTE, -5, 30, 100, -2, {-5, 30, 100, -2}},
        {"sized", VELK_POS_SIZED, 5, 2, 10, 4, {5, 2, 14, 5}},
        {"sized from the right", VELK_POS_SIZED, -10, 3, 10, 2, {69, 3, 78, 4}},
        {"sized from the bottom", VELK_POS_SIZED, 0, -3, 1, 2, {0, 21, 0, 22}},
        {"sized -1", VELK_POS_SIZED, -1, -1, 1, 1, {78, 23, 78, 23}},
        {"sized, negative counts", VELK_POS_SIZED, 5, 5, -3, -2, {5, 5, 1, 2}},
        {"sized, zero size", VELK_POS_SIZED, 5, 5, 0, 0, {5, 5, 4, 4}},
        {"centred", VELK_POS_CENTRED, 31, 7, 99, 99, {24, 10, 54, 16}},
        {"centred, odd", VELK_POS_CENTRED, 15, 5, 0, 0, {32, 11, 46, 15}},
        {"type 3", 3, 3, 4, 50, 20, {0, 0, 0, 0}},
        {"type -1", -1, 3, 4, 50, 20, {0, 0, 0, 0}},
        {"type 0x7FFF", 0x7FFF, 3, 4, 50, 20, {0, 0, 0, 0}},
    };
    for (const AbsoluteCase &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(Absolute(c.iType, c.a, c.b, c.c, c.d), c.want);
    }
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkFrameTest, PlacementWithANullPointerIsReportedAndWritesNothing)
{
    // Each round nulls a different one of the four pointers. The other three must keep their -7,
    // so the check has to come before the first write.
    for (int iNull = 0; iNull < 4; ++iNull) {
        SCOPED_TRACE(iNull);
        VELKPOS v[4] = {-7, -7, -7, -7};
        VELKPOS *p[4] = {&v[0], &v[1], &v[2], &v[3]};
        p[iNull] = nullptr;
        VELKCalcCentredFrame(10, 5, p[0], p[1], p[2], p[3]);
        EXPECT_EQ(TakeOutput(), "VELKCalcCentredFrame(): NULL position pointer.");
        VELKCalcAbsoluteFrame(VELK_POS_ABSOLUTE, 1, 2, 3, 4, p[0], p[1], p[2], p[3]);
        EXPECT_EQ(TakeOutput(), "VELKCalcAbsoluteFrame(): NULL position pointer.");
        // The centred type goes through the same check: one report, naming VELKCalcAbsoluteFrame
        // and not the centred function.
        VELKCalcAbsoluteFrame(VELK_POS_CENTRED, 10, 5, 0, 0, p[0], p[1], p[2], p[3]);
        EXPECT_EQ(TakeOutput(), "VELKCalcAbsoluteFrame(): NULL position pointer.");
        for (VELKPOS x : v)
            EXPECT_EQ(x, -7);
    }
}

// ---------------------------------------------------------------------------
// Windows

tagFrame Window(VELKTYPE iPosType, VELKPOS a, VELKPOS b, VELKPOS c, VELKPOS d, VELKFLAGS fFlags,
                const char *pTitle = nullptr)
{
    // lpFrameBuf starts out null, so a non-null value after VELKCreateWindow means that the screen
    // underneath was saved.
    return tagFrame{iPosType, a, b, c, d, fFlags, pTitle, nullptr};
}

class VelkWindowTest : public VelkFrameTest {
protected:
    void SetUp() override
    {
        // The screen has to be running before the application is set up on it.
        VelkFrameTest::SetUp();
        VELKInitApplication(3, "Quillor", nullptr, nullptr);
        // Discards whatever set-up printed, so a test sees only its own output.
        TakeOutput();
    }
};

TEST_F(VelkWindowTest, AWindowIsAFrameWithItsTitleCentred)
{
    tagFrame frame = Window(VELK_POS_CENTRED, 31, 7, 0, 0, VELK_FRAME_TITLE, "Chat Room");
    VELKCreateWindow(&frame);
    EXPECT_EQ(TakeOutput(), "");
    EXPECT_EQ(iCurrFrame, 1);
    EXPECT_EQ(Frames[0], &frame);
    EXPECT_NE(frame.lpFrameBuf, nullptr);
    for (int y = 10; y <= 16; ++y) {
        for (int x = 24; x <= 54; ++x) {
            const bool bTitleText = y == 11 && x >= 36 && x <= 44;
            const PCCell want =
                bTitleText ? Cell(static_cast<uint8_t>("Chat Room"[x - 36]), 0x1E)
                           : ExpectedFrameCell(x, y, 24, 10, 54, 16, true, kSingle, 0x1E, 0x10);
            ASSERT_EQ(PCHeadlessCell(x, y), want) << x << "," << y;
        }
    }
    EXPECT_EQ(PCHeadlessCell(23, 10), Cell(0xB0, 0x13));
    EXPECT_EQ(PCHeadlessCell(55, 16), Cell(0xB0, 0x13));
    VELKDestroyWindow();
}

struct WindowLookCase {
    const char *pName;
    bool bColour;
    // Only the two low bits count. 0xFFFC has both clear and so gives a plain single border, while
    // 0x0003 gives a double border with a title divider.
    VELKFLAGS fFlags;
    const FramePieces *pPieces;
    bool bTitle;
    uint8_t uBorder, uInside;
};

TEST_F(VelkWindowTest, FlagsChooseBorderAndTitleAndTheScreenTypeTheColours)
{
    const WindowLookCase cases[] = {
        {"plain colour", true, 0, &kSingle, false, 0x1E, 0x10},
        {"double colour", true, VELK_FRAME_DOUBLE, &kDouble, false, 0x1E, 0x10},
        {"double titled", true, VELK_FRAME_DOUBLE | VELK_FRAME_TITLE, &kDouble, true, 0x1E, 0x10},
        {"other bits ignored", true, 0xFFFC, &kSingle, false, 0x1E, 0x10},
        {"plain mono", false, 0, &kSingle, false, 0x0F, 0x00},
        {"double titled mono", false, 0x0003, &kDouble, true, 0x0F, 0x00},
    };
    for (const WindowLookCase &c : cases) {
        SCOPED_TRACE(c.pName);
        ResetVelk();
        StartScreen(c.bColour ? PCHeadlessConfig{} : Mono());
        tagFrame frame = Window(VELK_POS_ABSOLUTE, 5, 5, 15, 10, c.fFlags, "");
        VELKCreateWindow(&frame);
        for (int y = 5; y <= 10; ++y)
            for (int x = 5; x <= 15; ++x)
                ASSERT_EQ(PCHeadlessCell(x, y), ExpectedFrameCell(x, y, 5, 5, 15, 10, c.bTitle,
                                                                  *c.pPieces, c.uBorder, c.uInside))
                    << x << "," << y;
        VELKDestroyWindow();
    }
}

TEST_F(VelkWindowTest, ClosingWindowsInTurnGivesEachScreenBack)
{
    VELKDrawString(0, 24, VELK_ALIGN_LEFT, "status line", 14);
    const std::vector<PCCell> s0 = Screen();
    const uint32_t uHeap0 = PCHeapFree();
    tagFrame a = Window(VELK_POS_CENTRED, 40, 15, 0, 0, VELK_FRAME_TITLE, "A");
    tagFrame b = Window(VELK_POS_SIZED, -20, 2, 15, 20, VELK_FRAME_DOUBLE);
    tagFrame c =
        Window(VELK_POS_ABSOLUTE, 0, 20, 30, 24, VELK_FRAME_TITLE | VELK_FRAME_DOUBLE, "C");
    VELKCreateWindow(&a);
    VELKDrawString(30, 10, VELK_ALIGN_LEFT, "inside A", 15);
    const std::vector<PCCell> s1 = Screen();
    VELKCreateWindow(&b);
    const std::vector<PCCell> s2 = Screen();
    VELKCreateWindow(&c);
    EXPECT_EQ(iCurrFrame, 3);
    EXPECT_NE(Screen(), s2);

    VELKDestroyWindow();
    EXPECT_EQ(Screen(), s2);
    VELKDestroyWindow();
    EXPECT_EQ(Screen(), s1);
    VELKDestroyWindow();
    EXPECT_EQ(Screen(), s0);
    EXPECT_EQ(iCurrFrame, 0);
    EXPECT_EQ(PCHeapFree(), uHeap0);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkWindowTest, TenWindowsFitAndTheEleventhIsRefused)
{
    tagFrame frames[11];
    for (int i = 0; i < 10; ++i) {
        frames[i] =
            Window(VELK_POS_ABSOLUTE, static_cast<VELKPOS>(2 * i), static_cast<VELKPOS>(i + 3),
                   static_cast<VELKPOS>(2 * i + 20), static_cast<VELKPOS>(i + 10), 0);
        VELKCreateWindow(&frames[i]);
        EXPECT_EQ(iCurrFrame, i + 1);
    }
    EXPECT_EQ(TakeOutput(), "");
    const std::vector<PCCell> before = Screen();
    frames[10] = Window(VELK_POS_ABSOLUTE, 50, 3, 70, 20, VELK_FRAME_TITLE, "Eleven");
    VELKCreateWindow(&frames[10]);
    const std::string sOutput = TakeOutput();
    EXPECT_EQ(sOutput, "VELKCreateFrame(): No room on frame stack.");
    EXPECT_EQ(Screen(), WithReports(before, 80, {"VELKCreateFrame(): No room on frame stack."}));
    EXPECT_EQ(iCurrFrame, 10);
    EXPECT_EQ(frames[10].lpFrameBuf, nullptr);
    EXPECT_EQ(Frames[9], &frames[9]);
    for (int i = 0; i < 10; ++i)
        VELKDestroyWindow();
    EXPECT_EQ(iCurrFrame, 0);
}

TEST_F(VelkWindowTest, WithNoWindowOpenCloseAndRedrawAreReported)
{
    const std::vector<PCCell> before = Screen();
    VELKDestroyWindow();
    const std::string sDestroy = TakeOutput();
    VELKDrawWindow(1);
    const std::string sDraw = TakeOutput();
    VELKCreateWindow(nullptr);
    const std::string sCreate = TakeOutput();
    // The reports name the Frame functions although the Window functions were called; the texts
    // are compared exactly.
    EXPECT_EQ(sDestroy, "VELKDestroyFrame(): No frame on stack.");
    EXPECT_EQ(sDraw, "VELKDrawFrame(): No frame to draw.");
    EXPECT_EQ(sCreate, "VELKCreateFrame(): NULL frame pointer.");
    EXPECT_EQ(Screen(), WithReports(before, 80, {sDestroy, sDraw, sCreate}));
    EXPECT_EQ(iCurrFrame, 0);
}

TEST_F(VelkWindowTest, RedrawingTheTopWindowChangesItsLookAndBlanksItsContent)
{
    const std::vector<PCCell> s0 = Screen();
    tagFrame frame = Window(VELK_POS_ABSOLUTE, 24, 10, 54, 16, VELK_FRAME_TITLE, "Chat Room");
    VELKCreateWindow(&frame);
    struct {
        VELKNUM iState;
        uint8_t uBorder;
    } cases[] = {{0, 0x1F}, {1, 0x1E}, {2, 0x1F}, {-1, 0x1F}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.iState);
        VELKDrawString(30, 14, VELK_ALIGN_LEFT, "content", 15);
        VELKDrawWindow(c.iState);
        for (int y = 10; y <= 16; ++y) {
            for (int x = 24; x <= 54; ++x) {
                const bool bTitleText = y == 11 && x >= 36 && x <= 44;
                const PCCell want =
                    bTitleText
                        ? Cell(static_cast<uint8_t>("Chat Room"[x - 36]), c.uBorder)
                        : ExpectedFrameCell(x, y, 24, 10, 54, 16, true, kSingle, c.uBorder, 0x10);
                ASSERT_EQ(PCHeadlessCell(x, y), want) << x << "," << y;
            }
        }
    }
    VELKDestroyWindow();  // the screen saved under it was not touched
    EXPECT_EQ(Screen(), s0);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkWindowTest, AWindowOffTheScreenIsStillPushedAndPopped)
{
    tagFrame frame = Window(VELK_POS_ABSOLUTE, 70, 20, 85, 27, 0);
    VELKCreateWindow(&frame);
    EXPECT_EQ(iCurrFrame, 1);
    EXPECT_EQ(frame.lpFrameBuf, nullptr);
    const std::string sOutput = TakeOutput();
    // A prefix test: the save is tried before the fill, and the reports for lines and corners that
    // follow are left unchecked.
    EXPECT_EQ(sOutput.rfind("VELKSaveRect(): Attempt to blit an area outside of the screen."
                            "VELKFillRect(): Attempt to fill an area outside of the screen.",
                            0),
              0u)
        << sOutput;
    EXPECT_EQ(PCHeadlessCell(70, 20), Cell(0xDA, 0x1E));
    const std::vector<PCCell> drawn = Screen();
    VELKDestroyWindow();
    const std::string sDestroy = TakeOutput();
    // Closing still tries to put the area back, and the range check reports it even though no
    // buffer was saved.
    EXPECT_EQ(sDestroy, "VELKRestoreRect(): Attempt to blit an area outside of the screen.");
    EXPECT_EQ(iCurrFrame, 0);
    EXPECT_EQ(Screen(), WithReports(drawn, 80, {sDestroy}));  // nothing to put back
}

TEST_F(VelkWindowTest, AWindowWhoseSaveFailedIsOnlyPopped)
{
    tagFrame frame = Window(VELK_POS_ABSOLUTE, 5, 5, 15, 10, 0);
    // Set only after set-up, which needs memory for its own copy of the screen. From here on the
    // window's save cannot get a block.
    PCHeadlessSetHeapLimit(0);
    VELKCreateWindow(&frame);
    EXPECT_EQ(iCurrFrame, 1);
    EXPECT_EQ(frame.lpFrameBuf, nullptr);
    EXPECT_EQ(PCHeadlessCell(5, 5), Cell(0xDA, 0x1E));  // drawn all the same
    const std::vector<PCCell> drawn = Screen();
    VELKDestroyWindow();
    EXPECT_EQ(iCurrFrame, 0);
    // With no saved copy the box stays on the screen. Unlike the off-screen window, this one
    // closes without a report.
    EXPECT_EQ(Screen(), drawn);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkWindowTest, ATitledWindowWithoutATitleIsReportedByTheStringDrawer)
{
    tagFrame frame = Window(VELK_POS_CENTRED, 20, 6, 0, 0, VELK_FRAME_TITLE, nullptr);
    VELKCreateWindow(&frame);
    // This message ends in a newline, unlike the others compared here. The missing title does not
    // stop the window from opening, so it still has to be closed.
    EXPECT_EQ(TakeOutput(), "VELKDrawString(): Null string address.\n");
    EXPECT_EQ(iCurrFrame, 1);
    VELKDestroyWindow();
}

}  // namespace
