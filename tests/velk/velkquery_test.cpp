// The Yes/No query and the exit confirmation: the "End Chat" box's exact
// cells, the answers for each key, the cursor put back, the help section
// kept, and the exit title (refused when it cannot be had).
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

class QueryTest : public DialogTest {};

struct QueryLook {
    const char *pName;
    bool bColour;
    uint8_t uFill, uBorder, uNorm, uBar;
};

class QueryLookTest : public QueryTest, public ::testing::WithParamInterface<QueryLook> {};

// "End Chat" is 8 characters: a box 12 x 6, columns 34 to 45 and rows 11 to
// 16 on 80 x 25 below the 3-row title bar.
TEST_P(QueryLookTest, EndChatBoxHasExactCells)
{
    const QueryLook &c = GetParam();
    StartDesktop(c.bColour ? ColourDisplay() : MonoDisplay());
    const std::vector<PCCell> before = Screen();
    Step([&] {
        ExpectBorder(34, 11, 45, 16, kDouble, c.uBorder, true);
        // The title centred on column (45 - 34) / 2 + 34 + 1 = 40.
        ExpectRun(35, 12, " ", c.uFill);
        ExpectRun(36, 12, "End Chat", c.uBorder);
        ExpectRun(44, 12, " ", c.uFill);
        for (int y : {14, 15}) {
            EXPECT_EQ(At(35, y), Cell(' ', c.uFill)) << "no scroll mark on " << y;
            EXPECT_EQ(At(36, y), Cell(0xB3, c.uNorm));
        }
        ExpectRun(37, 14, "No", c.uNorm);
        ExpectRun(39, 14, "      ", c.uFill);
        // Yes is preselected: the bar spans columns 37 to 44.
        ExpectRun(37, 15, "Yes     ", c.uBar);
        Type({VELK_KEY_ENTER});
    });
    VELKNUM iAnswer = -1;
    Run([&] { iAnswer = VELKQueryMenu("End Chat", 1); });
    EXPECT_EQ(iAnswer, 1);
    EXPECT_EQ(Screen(), before);
}

INSTANTIATE_TEST_SUITE_P(Looks, QueryLookTest,
                         ::testing::Values(QueryLook{"Colour", true, 0x10, 0x1E, 0x1F, 0x71},
                                           QueryLook{"Mono", false, 0x00, 0x0F, 0x07, 0x70}),
                         [](const auto &info) { return std::string(info.param.pName); });

struct AnswerCase {
    const char *pName;
    VELKBOOL bYes;
    std::vector<VELKKEY> keys;
    VELKNUM iAnswer;
};

class QueryAnswerTest : public QueryTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(QueryAnswerTest, KeysGiveTheAnswer)
{
    const AnswerCase &c = GetParam();
    StartDesktop();
    TypeAll(c.keys);
    VELKNUM iAnswer = -1;
    Run([&] { iAnswer = VELKQueryMenu("End Chat", c.bYes); });
    EXPECT_EQ(iAnswer, c.iAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, QueryAnswerTest,
    ::testing::Values(AnswerCase{"EnterOnYes", 1, {VELK_KEY_ENTER}, 1},
                      AnswerCase{"EnterOnNo", 0, {VELK_KEY_ENTER}, 0},
                      AnswerCase{"EscapeOnYes", 1, {VELK_KEY_ESC}, 0},
                      AnswerCase{"EscapeOnNo", 0, {VELK_KEY_ESC}, 0},
                      AnswerCase{"DownToYes", 0, {VELK_KEY_DOWN, VELK_KEY_ENTER}, 1},
                      AnswerCase{"UpToNo", 1, {VELK_KEY_UP, VELK_KEY_ENTER}, 0},
                      AnswerCase{"LowerY", 0, {'y', VELK_KEY_ENTER}, 1},
                      AnswerCase{"UpperY", 0, {'Y', VELK_KEY_ENTER}, 1},
                      AnswerCase{"LowerN", 1, {'n', VELK_KEY_ENTER}, 0},
                      AnswerCase{"UpperN", 1, {'N', VELK_KEY_ENTER}, 0},
                      // After y, n is ignored until the search is emptied or
                      // the bar moves.
                      AnswerCase{"NAfterYIsIgnored", 0, {'y', 'n', VELK_KEY_ENTER}, 1},
                      AnswerCase{"NAfterF3", 0, {'y', VELK_KEY_F3, 'n', VELK_KEY_ENTER}, 0},
                      AnswerCase{
                          "NAfterBackspace", 0, {'y', VELK_KEY_BACKSPACE, 'n', VELK_KEY_ENTER}, 0},
                      AnswerCase{"NAfterUp", 0, {'y', VELK_KEY_UP, 'n', VELK_KEY_ENTER}, 0},
                      AnswerCase{"OtherLettersIgnored", 1, {'x', 'q', VELK_KEY_ENTER}, 1}),
    [](const auto &info) { return std::string(info.param.pName); });

TEST_F(QueryTest, CursorIsPutBackWhateverTheAnswer)
{
    StartDesktop();
    for (VELKKEY k : {VELK_KEY_ENTER, VELK_KEY_ESC}) {
        VELKSetCursorPos(12, 21);
        Step([] {
            EXPECT_EQ(BiosCursor().uX, 0) << "hidden while the question is up";
            EXPECT_EQ(BiosCursor().uY, 0);
        });
        Step([k] { Type({'y', k}); });  // a search moves the cursor too
        Run([] { VELKQueryMenu("Sure?", 0); });
        EXPECT_EQ(BiosCursor().uX, 12);
        EXPECT_EQ(BiosCursor().uY, 21);
    }
}

TEST_F(QueryTest, QueryKeepsTheCallersHelpSection)
{
    StartDesktop();
    VELKSetHelpSection(6);
    Step([] {
        EXPECT_EQ(VELKGetHelpSection(), 6);
        Type({VELK_KEY_ESC});
    });
    Run([] { VELKQueryMenu("Help?", 1); });
    EXPECT_EQ(VELKGetHelpSection(), 6);
}

TEST_F(QueryTest, NullQuestionIsReportedAndAnsweredNo)
{
    StartDesktop();
    VELKSetCursorPos(9, 9);
    EXPECT_EQ(VELKQueryMenu(nullptr, 1), 0);
    EXPECT_EQ(TakeOutput(), "VELKQueryMenu(): NULL title pointer.");
}

// A question wider than the screen allows is cut so the box fits.
TEST_F(QueryTest, LongQuestionIsCutToTheScreen)
{
    StartDesktop();
    const std::string question = std::string(70, 'q') + std::string(20, 'Q');
    Step([&] {
        ExpectBorder(0, 11, 79, 16, kDouble, 0x1E, true);
        const std::string title = PCHeadlessRowText(12).substr(1, 78);
        EXPECT_EQ(title, " " + std::string(70, 'q') + std::string(6, 'Q') + " ");
        Type({VELK_KEY_ENTER});
    });
    VELKNUM iAnswer = -1;
    Run([&] { iAnswer = VELKQueryMenu(question.c_str(), 1); });
    EXPECT_EQ(iAnswer, 1);
    EXPECT_EQ(TakeOutput(), "");
}

// ---------------------------------------------------------------------------
// The exit confirmation.

TEST_F(QueryTest, ExitAsksWithTheApplicationName)
{
    StartDesktop();
    // "Exit Quillor": 12 characters, a box 16 wide from column 32.
    Step([] {
        EXPECT_EQ(TextAt(34, 12, 12), "Exit Quillor");
        EXPECT_EQ(At(32, 11).uChar, 0xC9);
        EXPECT_EQ(At(47, 11).uChar, 0xBB);
        EXPECT_EQ(At(35, 15).uAttr, 0x71) << "Yes is preselected";
    });
    Step([] { Type({VELK_KEY_ENTER}); });
    VELKNUM bExit = -1;
    Run([&] { bExit = VELKExitMenu(); });
    EXPECT_EQ(bExit, 1);
    EXPECT_EQ(PCHeapCheck(), -2);
}

TEST_F(QueryTest, ExitWithoutANameAsksExit)
{
    StartScreen(ColourDisplay());
    VELKInitApplication(3, "", nullptr, nullptr);
    Step([] {
        EXPECT_EQ(TextAt(38, 12, 4), "Exit");
        EXPECT_EQ(At(36, 11).uChar, 0xC9) << "a box 8 wide";
        EXPECT_EQ(At(43, 11).uChar, 0xBB);
        Type({VELK_KEY_ENTER});
    });
    VELKNUM bExit = -1;
    Run([&] { bExit = VELKExitMenu(); });
    EXPECT_EQ(bExit, 1);
}

TEST_F(QueryTest, ExitIsConfirmedOnlyByYes)
{
    StartDesktop();
    const std::vector<std::pair<std::vector<VELKKEY>, VELKNUM>> cases = {
        {{VELK_KEY_ENTER}, 1},
        {{VELK_KEY_ESC}, 0},
        {{'n', VELK_KEY_ENTER}, 0},
        {{VELK_KEY_UP, VELK_KEY_ENTER}, 0}};
    for (const auto &[keys, bWanted] : cases) {
        TypeAll(keys);
        VELKNUM bExit = -1;
        Run([&] { bExit = VELKExitMenu(); });
        EXPECT_EQ(bExit, bWanted);
    }
}

// With no heap left for the title the exit is refused, without asking: it
// can never be confirmed without the user's Yes.
TEST_F(QueryTest, ExitIsRefusedWhenTheTitleCannotBeHad)
{
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    constexpr uint32_t kHeap = 640u * 1024u;
    PCHeadlessSetHeapLimit(kHeap);
    const uint32_t uInUse = kHeap - PCHeapFree() - 20;
    PCHeadlessSetHeapLimit(uInUse);
    Type({VELK_KEY_ENTER});  // would be a Yes, were the question asked
    EXPECT_EQ(VELKExitMenu(), 0);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(VELKIsKeyPressed(), 255) << "no key was read";
    PCHeadlessSetHeapLimit(kHeap);
    (void)VELKGetKeyPressed();
}

}  // namespace
