// Taking over the screen, the desktop, and giving the user's screen back.
#include <cstring>
#include <string>
#include <vector>

#include "velktest.h"

namespace {

// The pointer is far address 0040:0049, linear 0x40 * 16 + 0x49 = 0x449. The tests compare
// lpVideoData with it, so the library must point at the BIOS record itself and not at a copy.
tagVideoData *BiosVideoData()
{
    return reinterpret_cast<tagVideoData *>(PCFarAddress(0x0040, 0x0049));
}

// What the user had on the screen before the program started.
void PaintUserScreen(uint16_t wSegment, int iWidth, int iHeight)
{
    uint8_t *p = PCFarAddress(wSegment, BiosVideoData()->wBufferOffset);
    // A fatal assertion leaves only this helper. The calling test carries on with an unpainted
    // screen.
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < iWidth * iHeight; ++i) {
        p[2 * i] = static_cast<uint8_t>('a' + i % 26);
        p[2 * i + 1] = static_cast<uint8_t>(i % 251);
    }
}

class VelkInitTest : public VelkTest {};

struct ModeCase {
    uint8_t uMode;
    uint16_t wCRTAddress;
    uint16_t wColumns;
    int16_t iType;
    uint8_t uClearAttr;
};

// The screen type follows the controller's port, not the video mode.
TEST_F(VelkInitTest, AcceptedModesAreClearedInTheColourOfTheirScreenType)
{
    const ModeCase cases[] = {
        {3, 0x3D4, 80, 1, 0x13}, {7, 0x3B4, 80, 0, 0x0F}, {2, 0x3D4, 80, 1, 0x13},
        {2, 0x3B4, 80, 0, 0x0F}, {0, 0x3D4, 40, 1, 0x13}, {1, 0x3D4, 40, 1, 0x13},
        {7, 0x3D4, 80, 1, 0x13}, {3, 0x3B4, 80, 0, 0x0F},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.uMode) << " port " << c.wCRTAddress);
        ResetVelk();
        PCHeadlessConfig config;
        config.uMode = c.uMode;
        config.wCRTAddress = c.wCRTAddress;
        config.wColumns = c.wColumns;
        config.wRows = 25;
        config.uCursorX = 12;
        config.uCursorY = 20;
        PCHeadlessStart(config);
        EXPECT_EQ(VELKInitScreen(), 0u);
        EXPECT_NE(lpScnOrigin, nullptr);
        EXPECT_EQ(lpVideoData, BiosVideoData());
        EXPECT_EQ(lpScnOrigin,
                  PCFarAddress(c.uMode == 7 ? 0xB000 : 0xB800, lpVideoData->wBufferOffset));
        EXPECT_EQ(iScnType, c.iType);
        EXPECT_EQ(iScnWidth, c.wColumns);
        EXPECT_EQ(iScnHeight, 25);
        EXPECT_EQ(iOldCurX, 12);
        EXPECT_EQ(iOldCurY, 20);
        EXPECT_EQ(BiosCursor().uX, 0);
        EXPECT_EQ(BiosCursor().uY, 0);
        EXPECT_EQ(Snapshot(c.wColumns, 25),
                  std::vector<PCCell>(c.wColumns * 25u, Cell(0x20, c.uClearAttr)));
    }
}

TEST_F(VelkInitTest, SizeAndPageComeFromTheBiosRecord)
{
    PCHeadlessConfig config;
    config.wColumns = 132;
    config.wRows = 43;
    config.uPage = 1;
    config.uCursorX = 100;
    config.uCursorY = 40;
    PCHeadlessStart(config);
    ASSERT_EQ(VELKInitScreen(), 0u);
    EXPECT_EQ(iScnWidth, 132);
    // The BIOS record holds the number of the last row, so 43 rows are stored as 42 and the height
    // is one more.
    EXPECT_EQ(iScnHeight, lpVideoData->uNumRows + 1);
    EXPECT_EQ(iScnHeight, 43);
    EXPECT_EQ(iScnPage, 1);
    EXPECT_EQ(iOldCurX, 100);
    EXPECT_EQ(iOldCurY, 40);
    EXPECT_EQ(lpScnOrigin, PCFarAddress(0xB800, lpVideoData->wBufferOffset));
    // This is the last cell of a 132 x 43 screen. A clear that assumed 80 x 25 would not reach it.
    EXPECT_EQ(PCHeadlessCell(131, 42), Cell(0x20, 0x13));
}

TEST_F(VelkInitTest, AnUnsupportedModeIsRefusedAndTheScreenUntouched)
{
    // The values 6 and 8 sit on either side of mode 7, which is accepted, so a plain range check
    // up to 7 would fail here.
    for (uint8_t uMode : {4, 5, 6, 8, 0x0D, 0x13, 0xFF}) {
        SCOPED_TRACE(int(uMode));
        ResetVelk();
        PCHeadlessConfig config;
        config.uMode = uMode;
        config.uCursorX = 9;
        config.uCursorY = 8;
        PCHeadlessStart(config);
        // The screen is painted before the snapshot so that a clear, or any stray write, differs
        // from what was there.
        PaintUserScreen(0xB800, 80, 25);
        const std::vector<PCCell> before = Snapshot(80, 25);
        // This code differs from 0xFFFF, which start-up returns when there is no memory for the
        // screen copy.
        EXPECT_EQ(VELKInitScreen(), 0xFFFEu);
        // Both pointers stay null: the refusal comes before the origin is set and leaves no copy
        // of the screen behind.
        EXPECT_EQ(lpScnOrigin, nullptr);
        EXPECT_EQ(lpOldScreen, nullptr);
        // The display state read before the refusal stays set.
        EXPECT_EQ(lpVideoData, BiosVideoData());
        EXPECT_EQ(iScnWidth, 80);
        EXPECT_EQ(iScnHeight, 25);
        EXPECT_EQ(iScnType, 1);
        EXPECT_EQ(iOldCurX, 9);
        EXPECT_EQ(iOldCurY, 8);
        EXPECT_EQ(Snapshot(80, 25), before);
        EXPECT_EQ(BiosCursor().uX, 9);
        EXPECT_EQ(BiosCursor().uY, 8);
        // The cursor can still be asked for after a refused start-up, and the answer is the user's
        // own position.
        VELKPOS x = 0, y = 0;
        VELKGetCursorPos(&x, &y);
        EXPECT_EQ(x, 9);
        EXPECT_EQ(y, 8);
    }
}

TEST_F(VelkInitTest, CleanUpPutsBackTheUserScreenAndCursor)
{
    PCHeadlessConfig config;
    config.uCursorX = 33;
    config.uCursorY = 17;
    PCHeadlessStart(config);
    PaintUserScreen(0xB800, 80, 25);
    const std::vector<PCCell> before = Snapshot(80, 25);
    // Measured before start-up allocates its copy, so the comparison after clean-up shows that the
    // copy, and whatever else was taken, went back.
    const uint32_t uHeapBefore = PCHeapFree();
    ASSERT_EQ(VELKInitScreen(), 0u);
    // Without a copy the clean-up only moves the cursor, and the screen comparison below would
    // test nothing.
    ASSERT_NE(lpOldScreen, nullptr);
    VELKInitApplication(3, "Quillor", nullptr, nullptr);
    VELKDrawString(5, 5, VELK_ALIGN_LEFT, "hello", 14);

    VELKCleanUp();
    EXPECT_EQ(Snapshot(80, 25), before);
    EXPECT_EQ(BiosCursor().uX, 33);
    EXPECT_EQ(BiosCursor().uY, 17);
    EXPECT_EQ(PCHeapFree(), uHeapBefore);  // the copy is released
    EXPECT_EQ(lpOldScreen, nullptr);

    // The primitives still draw afterwards.
    VELKPlotChar(0, 0, 'Z', 4);
    EXPECT_EQ(PCHeadlessCell(0, 0).uChar, 'Z');
    // Text still buffered in stdout has to be pushed out first, or a report could go unnoticed.
    std::fflush(stdout);
    EXPECT_EQ(PCHeadlessConsoleOutput(), "");
}

TEST_F(VelkInitTest, WithoutMemoryForTheScreenCopyNothingIsDrawn)
{
    PCHeadlessConfig config;
    config.uCursorX = 4;
    config.uCursorY = 3;
    PCHeadlessStart(config);
    PaintUserScreen(0xB800, 80, 25);
    const std::vector<PCCell> before = Snapshot(80, 25);
    // The copy needs 80 * 25 cells of 2 bytes, 4000 bytes, so this limit is one byte short.
    PCHeadlessSetHeapLimit(3999);
    EXPECT_EQ(VELKInitScreen(), 0xFFFFu);
    EXPECT_EQ(lpOldScreen, nullptr);
    EXPECT_EQ(Snapshot(80, 25), before);
    EXPECT_EQ(BiosCursor().uX, 4);
    EXPECT_EQ(BiosCursor().uY, 3);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(VelkInitTest, CleanUpWithoutAStartUpCopyOnlyMovesTheCursor)
{
    PCHeadlessConfig config;
    config.uCursorX = 4;
    config.uCursorY = 3;
    PCHeadlessStart(config);
    PCHeadlessSetHeapLimit(0);
    ASSERT_EQ(VELKInitScreen(), 0xFFFFu);
    // Drawing works even though start-up failed. The text gives the clean-up something that it
    // must leave on the screen.
    VELKDrawString(0, 10, VELK_ALIGN_LEFT, "kept", 7);
    // The cursor is moved away from (4, 3) so that its return there can be seen.
    VELKSetCursorPos(50, 20);
    const std::vector<PCCell> before = Screen();
    VELKCleanUp();
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(BiosCursor().uX, 4);
    EXPECT_EQ(BiosCursor().uY, 3);
    EXPECT_EQ(TakeOutput(), "");
}

struct InitStringCase {
    bool bColour;
    // Both functions under test share this signature. It takes no colour, since the function picks
    // the foreground itself.
    void (*fnDraw)(VELKPOS, VELKPOS, VELKTYPE, const char *);
    uint8_t uForeground;
};

TEST_F(VelkInitTest, InitAndTitleStringsUseTheirFixedColours)
{
    const InitStringCase cases[] = {
        {true, VELKDrawInitString, 11},
        {false, VELKDrawInitString, 15},
        {true, VELKDrawTitleString, 1},
        {false, VELKDrawTitleString, 0},
    };
    for (const InitStringCase &c : cases) {
        ResetVelk();
        StartScreen(c.bColour ? PCHeadlessConfig{} : Mono());
        // Row 1 gets attribute 0x30, background 3 with foreground 0. The strings may change only
        // the foreground, so colour 11 must give 0x30 | 11 = 0x3B.
        VELKFillRect(0, 1, 79, 1, ' ', 0, 3);
        // Right alignment puts the last character at the given column: four characters ending at
        // 78 fill columns 75 to 78, and 74 keeps its fill.
        c.fnDraw(78, 1, VELK_ALIGN_RIGHT, "v1.0");
        EXPECT_EQ(PCHeadlessRowText(1).substr(75, 4), "v1.0");
        EXPECT_EQ(PCHeadlessCell(75, 1), Cell('v', static_cast<uint8_t>(0x30 | c.uForeground)));
        EXPECT_EQ(PCHeadlessCell(78, 1), Cell('0', static_cast<uint8_t>(0x30 | c.uForeground)));
        EXPECT_EQ(PCHeadlessCell(74, 1), Cell(' ', 0x30));
        // They are VELKDrawString underneath, reports included.
        c.fnDraw(0, 1, VELK_ALIGN_RIGHT, "v1.0");
        const std::string sOutput = TakeOutput();
        // Ending at column 0, the four characters would start at column -3, so the call is
        // refused. Comparing the whole output also shows that the draw before it reported nothing.
        EXPECT_EQ(sOutput, "VELKDrawString(): Attempt to draw outside of the screen.");
    }
}

struct DesktopCase {
    bool bColour;
    uint8_t uTitleBorder;  // border on the title bar's background
    uint8_t uTitleInside;
    uint8_t uDesktop;
};

TEST_F(VelkInitTest, ApplicationGetsATitleBarAndAShadedDesktop)
{
    const DesktopCase cases[] = {
        {true, 0x31, 0x30, 0x13},
        {false, 0x70, 0x70, 0x07},
    };
    for (const DesktopCase &c : cases) {
        SCOPED_TRACE(c.bColour);
        ResetVelk();
        StartScreen(c.bColour ? PCHeadlessConfig{} : Mono());
        VELKInitApplication(3, "Quillor", nullptr, nullptr);
        EXPECT_EQ(iTitleHt, 3);
        // The codes are the single-line box characters of code page 437: 0xDA, 0xBF, 0xC0 and 0xD9
        // for the corners, 0xC4 across and 0xB3 down.
        EXPECT_EQ(PCHeadlessCell(0, 0), Cell(0xDA, c.uTitleBorder));
        EXPECT_EQ(PCHeadlessCell(79, 0), Cell(0xBF, c.uTitleBorder));
        EXPECT_EQ(PCHeadlessCell(0, 2), Cell(0xC0, c.uTitleBorder));
        EXPECT_EQ(PCHeadlessCell(79, 2), Cell(0xD9, c.uTitleBorder));
        EXPECT_EQ(PCHeadlessCell(40, 0), Cell(0xC4, c.uTitleBorder));
        EXPECT_EQ(PCHeadlessCell(40, 2), Cell(0xC4, c.uTitleBorder));
        EXPECT_EQ(PCHeadlessCell(0, 1), Cell(0xB3, c.uTitleBorder));
        EXPECT_EQ(PCHeadlessCell(79, 1), Cell(0xB3, c.uTitleBorder));
        // The inside of the bar is blank although a name was passed: VELKInitApplication does not
        // draw it.
        for (int x = 1; x < 79; ++x)
            EXPECT_EQ(PCHeadlessCell(x, 1), Cell(0x20, c.uTitleInside)) << x;
        // The desktop starts right below the title bar, at row 3. The check in the loop is fatal
        // because a wrong shade would otherwise be reported for 22 * 80 = 1760 cells.
        for (int y = 3; y < 25; ++y)
            for (int x = 0; x < 80; ++x)
                ASSERT_EQ(PCHeadlessCell(x, y), Cell(0xB0, c.uDesktop)) << x << "," << y;
        EXPECT_EQ(TakeOutput(), "");
    }
}

// Only its address matters, as a value to find again in fnExit.
void Abort() {}

TEST_F(VelkInitTest, ApplicationRecordsNameAbortProcedureAndHelp)
{
    StartScreen();
    tagHelpSection help[1] = {};
    VELKInitApplication(3, "Quillor", Abort, help);
    EXPECT_STREQ(szAppName, "Quillor");
    EXPECT_EQ(fnExit, &Abort);
    EXPECT_EQ(hAppHelp, help);
}

TEST_F(VelkInitTest, ALongApplicationNameIsCutToNineteenCharacters)
{
    struct {
        const char *pName;
        const char *pKept;
    } cases[] = {
        {"", ""},
        {"1234567890123456789", "1234567890123456789"},
        {"12345678901234567890", "1234567890123456789"},
        {"A very long application name indeed", "A very long applica"},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        ResetVelk();
        StartScreen();
        // Filling the buffer first means the terminator at index 19 must really be written. A zero
        // left by the reset cannot stand in for it, not even for the empty and null names.
        std::memset(szAppName, 'X', sizeof szAppName);
        VELKInitApplication(3, c.pName, nullptr, nullptr);
        EXPECT_STREQ(szAppName, c.pKept);
        EXPECT_EQ(szAppName[19], '\0');
    }
}

TEST_F(VelkInitTest, TheMetricsOfTheScreenAreItsSizeAndType)
{
    // A mono screen is used because its type is 0, while the colour screens above have type 1.
    StartScreen(Mono());
    EXPECT_EQ(VELKGetScreenMetric(VELK_METRIC_WIDTH), 80);
    EXPECT_EQ(VELKGetScreenMetric(VELK_METRIC_HEIGHT), 25);
    EXPECT_EQ(VELKGetScreenMetric(VELK_METRIC_TYPE), 0);
}

}  // namespace
