// Message boxes and the wait box on the headless display: exact corners,
// text places and attributes, the measuring rules, Esc-only closing, the
// exit switch, texts too big for the screen, and the wait box's two states.
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

class MessageBoxTest : public DialogTest {};

// The box a text of these lines gets: 23 columns of text at least, centred
// below the 3-row title bar of an 80 x 25 screen.
struct BoxPlace {
    int iSX, iSY, iDX, iDY;
};

BoxPlace PlaceFor(int iWidth, int iHeight, int iCols = 80, int iRows = 25)
{
    const int iSX = (iCols - iWidth) / 2;
    const int iSY = (iRows - 3 - iHeight) / 2 + 3;
    return {iSX, iSY, iSX + iWidth - 1, iSY + iHeight - 1};
}

// The rows inside a message box's border: empty, the lines, empty, prompt.
std::vector<std::string> MessageRows(const std::vector<std::string> &lines)
{
    std::vector<std::string> rows{""};
    rows.insert(rows.end(), lines.begin(), lines.end());
    rows.push_back("");
    rows.push_back("Press [ESC] to continue");
    return rows;
}

// ---------------------------------------------------------------------------
// The "No Users Found" box in each kind, colour and mono.

struct KindCase {
    const char *pName;
    void (*fnShow)(const char *);
    bool bColour;
    uint8_t uText;  // border, text and prompt
    uint8_t uFill;  // every other cell of the box
};

class MessageKindTest : public MessageBoxTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(MessageKindTest, NoUsersFoundBoxHasExactCellsAndClosesOnEscape)
{
    const KindCase &c = GetParam();
    StartDesktop(c.bColour ? ColourDisplay() : MonoDisplay());
    const std::vector<PCCell> before = Screen();

    Step([&] {
        // Columns 26 to 52, rows 11 to 16; text at (28, 13), prompt at (28, 15).
        ExpectBorder(26, 11, 52, 16, kSingle, c.uText);
        ExpectInterior(26, 11, 52, 16, 28, MessageRows({"No Users Found"}), c.uFill, c.uText);
        EXPECT_EQ(TextAt(28, 13, 14), "No Users Found");
        EXPECT_EQ(TextAt(28, 15, 23), "Press [ESC] to continue");
        EXPECT_EQ(bAllowExit, 0) << "exit is refused while the box is up";
        Type({VELK_KEY_ESC});
    });
    Run([&] { c.fnShow("No Users Found"); });

    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(bAllowExit, 1);
    EXPECT_EQ(TakeOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageKindTest,
    ::testing::Values(KindCase{"InfoColour", VELKInfoMessage, true, 0x5F, 0x50},
                      KindCase{"ErrorColour", VELKErrorMessage, true, 0x4E, 0x40},
                      KindCase{"HelpColour", VELKHelpMessage, true, 0x20, 0x20},
                      KindCase{"InfoMono", VELKInfoMessage, false, 0x70, 0x70},
                      KindCase{"ErrorMono", VELKErrorMessage, false, 0x70, 0x70},
                      KindCase{"HelpMono", VELKHelpMessage, false, 0x70, 0x70}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// Measuring: carriage returns separate lines, nothing else does.

struct MeasureCase {
    const char *pName;
    std::string text;
    int iWidth, iHeight;
    std::vector<std::string> lines;
};

class MessageMeasureTest : public MessageBoxTest,
                           public ::testing::WithParamInterface<MeasureCase> {};

TEST_P(MessageMeasureTest, BoxSizeAndLinesFollowTheCarriageReturns)
{
    const MeasureCase &c = GetParam();
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    const std::string caller = c.text;
    const BoxPlace b = PlaceFor(c.iWidth, c.iHeight);

    Step([&] {
        ExpectBorder(b.iSX, b.iSY, b.iDX, b.iDY, kSingle, 0x5F);
        ExpectInterior(b.iSX, b.iSY, b.iDX, b.iDY, b.iSX + 2, MessageRows(c.lines), 0x50, 0x5F);
        Type({VELK_KEY_ESC});
    });
    Run([&] { VELKMessageBox(caller.c_str(), 15, 5); });

    EXPECT_EQ(caller, c.text) << "the caller's text is never written to";
    EXPECT_EQ(Screen(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MessageMeasureTest,
    ::testing::Values(
        MeasureCase{"Empty", "", 27, 5, {}}, MeasureCase{"SingleCarriageReturn", "\r", 27, 6, {""}},
        MeasureCase{"TrailingCarriageReturnAddsNoLine", "abc\r", 27, 6, {"abc"}},
        MeasureCase{"TwoCarriageReturnsMakeAnEmptyLine", "a\r\rb", 27, 8, {"a", "", "b"}},
        MeasureCase{"ShortLinesKeepTheWidth",
                    "12345678901234567890123",
                    27,
                    6,
                    {"12345678901234567890123"}},
        MeasureCase{"LongLineWidens", std::string(30, 'w'), 34, 6, {std::string(30, 'w')}},
        MeasureCase{"NoHelpText",
                    "No help is available\rPress F1 again for a list of keys",
                    37,
                    7,
                    {"No help is available", "Press F1 again for a list of keys"}},
        MeasureCase{"LineFeedIsAGlyph", "a\nb", 27, 6, {"a\nb"}}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// A text too big for the screen is cut to what fits, never drawn partly off.

struct CutCase {
    const char *pName;
    PCHeadlessConfig config;
    std::string text;
    int iWidth, iHeight;
    std::vector<std::string> lines;
};

std::vector<std::string> Numbered(int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back("line " + std::to_string(i));
    return v;
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += l + "\r";
    return s;
}

class MessageCutTest : public MessageBoxTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(MessageCutTest, TooBigTextIsCutToTheScreen)
{
    const CutCase &c = GetParam();
    StartDesktop(c.config);
    const std::vector<PCCell> before = Screen();
    const BoxPlace b = PlaceFor(c.iWidth, c.iHeight, iScnWidth, iScnHeight);

    Step([&] {
        ASSERT_GE(b.iSX, 0);
        ASSERT_LT(b.iDX, iScnWidth);
        ASSERT_GE(b.iSY, 3);
        ASSERT_LT(b.iDY, iScnHeight);
        ExpectBorder(b.iSX, b.iSY, b.iDX, b.iDY, kSingle, 0x5F);
        ExpectInterior(b.iSX, b.iSY, b.iDX, b.iDY, b.iSX + 2, MessageRows(c.lines), 0x50, 0x5F);
        Type({VELK_KEY_ESC});
    });
    Run([&] { VELKInfoMessage(c.text.c_str()); });

    EXPECT_EQ(TakeOutput(), "") << "nothing is refused by the primitives";
    EXPECT_EQ(Screen(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MessageCutTest,
    ::testing::Values(
        // 76 characters is the widest line on 80 columns; the box fills the row.
        CutCase{"WideLine",
                ColourDisplay(),
                std::string(60, 'a') + std::string(40, 'b'),
                80,
                6,
                {std::string(60, 'a') + std::string(16, 'b')}},
        // 17 lines below a 3-row title bar on 25 rows; the box fills the area.
        CutCase{"ManyLines", ColourDisplay(), Joined(Numbered(30)), 27, 22, Numbered(17)},
        // Both at once, on 50 rows: 42 lines.
        CutCase{"WideAndTallOn50Rows", ColourDisplay(50),
                std::string(90, 'x') + "\r" + Joined(Numbered(60)), 80, 47,
                [] {
                    std::vector<std::string> v{std::string(76, 'x')};
                    std::vector<std::string> n = Numbered(41);
                    v.insert(v.end(), n.begin(), n.end());
                    return v;
                }()}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// Closing, the exit switch, reports.

TEST_F(MessageBoxTest, OnlyEscapeClosesTheBox)
{
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    std::vector<PCCell> shown;
    Step([&] {
        shown = Screen();
        Type({VELK_KEY_ENTER, ' ', 'x', 'q', VELK_KEY_F3, VELK_KEY_DOWN, VELK_KEY_PGDN,
              VELK_KEY_BACKSPACE});
    });
    Step([&] {
        EXPECT_EQ(Screen(), shown) << "every key but Esc leaves the box as it is";
        Type({VELK_KEY_ESC});
    });
    Run([] { VELKInfoMessage("Stay up"); });
    EXPECT_EQ(Screen(), before);
}

TEST_F(MessageBoxTest, ExitIsAllowedAfterTheBoxWhateverItWasBefore)
{
    StartDesktop();
    VELKAllowExit(0);
    Step([] {
        EXPECT_EQ(bAllowExit, 0);
        Type({VELK_KEY_ESC});
    });
    Run([] { VELKErrorMessage("Refused before"); });
    EXPECT_EQ(bAllowExit, 1);
}

TEST_F(MessageBoxTest, TheCursorIsNeitherMovedNorHidden)
{
    StartDesktop();
    VELKSetCursorPos(7, 20);
    Step([] {
        EXPECT_EQ(BiosCursor().uX, 7);
        EXPECT_EQ(BiosCursor().uY, 20);
        Type({VELK_KEY_ESC});
    });
    Run([] { VELKInfoMessage("Cursor"); });
    EXPECT_EQ(BiosCursor().uX, 7);
    EXPECT_EQ(BiosCursor().uY, 20);
}

TEST_F(MessageBoxTest, TheTextCopyIsReleasedAndNothingLeaks)
{
    StartDesktop();
    const uint32_t uFreeBefore = PCHeapFree();
    Step([&] {
        EXPECT_EQ(PCHeapCheck(), -2);
        Type({VELK_KEY_ESC});
    });
    Run([] { VELKInfoMessage("A copy of this text\rgoes back to the heap"); });
    EXPECT_EQ(PCHeapFree(), uFreeBefore);
    EXPECT_EQ(PCHeapCheck(), -2);
}

// The PC's heap run dry, either before the text copy or before the saved
// cells: no box goes up (it could not be taken down again) and no key is read.
TEST_F(MessageBoxTest, NoMemoryShowsNoBoxAndReadsNoKey)
{
    StartDesktop();
    const uint32_t uOverhead = 20;  // a block's bookkeeping and guards
    constexpr uint32_t kHeap = 640u * 1024u;
    PCHeadlessSetHeapLimit(kHeap);
    const uint32_t uInUse = kHeap - PCHeapFree() - uOverhead;
    const std::vector<PCCell> before = Screen();
    for (uint32_t uRoom : {0u, uOverhead + 40u}) {  // nothing / the copy but not the cells
        PCHeadlessSetHeapLimit(uInUse + uRoom);
        const uint32_t uFree = PCHeapFree();
        VELKInfoMessage("No Users Found");
        EXPECT_EQ(Screen(), before) << "room " << uRoom;
        EXPECT_EQ(PCHeapFree(), uFree) << "the copy went back";
        EXPECT_EQ(bAllowExit, 1);
    }
    EXPECT_EQ(TakeOutput(), "");
    EXPECT_EQ(PCHeapCheck(), -2);
}

struct NullCase {
    const char *pName;
    void (*fnShow)(const char *);
    const char *pReport;
};

class MessageNullTest : public MessageBoxTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(MessageNullTest, NullTextIsReportedAndNoKeyIsRead)
{
    StartDesktop();
    // No steps: a key read would find the keyboard empty and fail the test.
    GetParam().fnShow(nullptr);
    EXPECT_EQ(TakeOutput(), GetParam().pReport);
    EXPECT_EQ(bAllowExit, 1);
}

void ShowPlainBox(const char *pText) { VELKMessageBox(pText, 15, 1); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageNullTest,
    ::testing::Values(
        NullCase{"MessageBox", ShowPlainBox, "VELKMessageBox(): Null string address.\n"},
        NullCase{"Help", VELKHelpMessage, "VELKHelpMessage(): Null string address.\n"},
        NullCase{"Info", VELKInfoMessage, "VELKInfoMessage(): Null string address.\n"},
        NullCase{"Error", VELKErrorMessage, "VELKErrorMessage(): Null string address.\n"}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// The wait box.

class WaitBoxTest : public DialogTest {};

struct WaitCase {
    const char *pName;
    bool bColour;
    uint8_t uBorder;
    uint8_t uInside;
};

class WaitLookTest : public WaitBoxTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitLookTest, WaitBoxHasExactCellsAndComesDownWithoutAKey)
{
    const WaitCase &c = GetParam();
    StartDesktop(c.bColour ? ColourDisplay() : MonoDisplay());
    const std::vector<PCCell> before = Screen();

    VELKWaitMessage(1);
    // Columns 32 to 46, rows 11 to 15; "Please Wait" at (34, 13), blinking
    // on a colour screen (background 9 sets the blink bit).
    ExpectBorder(32, 11, 46, 15, kSingle, c.uBorder);
    ExpectInterior(32, 11, 46, 15, 34, {"", "Please Wait", ""}, c.uInside, c.uInside);
    EXPECT_EQ(TextAt(34, 13, 11), "Please Wait");
    EXPECT_EQ(bAllowExit, 1) << "the exit setting is not touched";

    VELKWaitMessage(0);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(TakeOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(Looks, WaitLookTest,
                         ::testing::Values(WaitCase{"Colour", true, 0x1E, 0x9E},
                                           WaitCase{"Mono", false, 0x0F, 0x0F}),
                         [](const auto &info) { return std::string(info.param.pName); });

TEST_F(WaitBoxTest, MisuseIsReportedAndChangesNothing)
{
    StartDesktop();
    const std::vector<PCCell> desktop = Screen();

    VELKWaitMessage(1);
    const std::vector<PCCell> shown = Screen();
    VELKWaitMessage(1);
    EXPECT_EQ(TakeOutput(), "VELKWaitMessage(): Wait message already displayed.\n");
    // The report lands at the top-left corner; the box itself is unchanged.
    for (int y = 11; y <= 15; ++y)
        for (int x = 32; x <= 46; ++x)
            EXPECT_EQ(At(x, y), shown[static_cast<std::size_t>(y * 80 + x)]);

    VELKWaitMessage(0);
    for (int y = 3; y < 25; ++y)
        for (int x = 0; x < 80; ++x)
            EXPECT_EQ(At(x, y), desktop[static_cast<std::size_t>(y * 80 + x)]);
    EXPECT_EQ(lpWaitBuf, nullptr);

    VELKWaitMessage(0);
    EXPECT_EQ(TakeOutput(), "VELKWaitMessage(): Wait message not displayed.\n");
    EXPECT_EQ(lpWaitBuf, nullptr);
}

}  // namespace
