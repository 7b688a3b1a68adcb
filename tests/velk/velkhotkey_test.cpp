// The global hot keys served inside every key read: exit with its
// confirmation and abort procedure, help, the diagnostics, their re-entry
// guards, and boxes over boxes that leave the screen as it was.
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

class HotKeyTest : public DialogTest {
protected:
    // A key read as a screen waiting for a key does it; the key comes back.
    void ExpectKeyBack(VELKKEY wKey)
    {
        Type({wKey});
        VELKKEY wGot = 0;
        Run([&] { wGot = VELKWaitForKeyPress(); });
        EXPECT_EQ(wGot, wKey);
    }
};

// ---------------------------------------------------------------------------
// Alt-F10.

struct ExitCase {
    const char *pName;
    bool bAllowed;
    bool bAbortProc;
    std::vector<VELKKEY> answer;  // keys typed into the confirmation, if it shows
    int iAborts;
};

class HotKeyExitTest : public HotKeyTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(HotKeyExitTest, AltF10AsksAndRunsTheAbortProcedureOnYes)
{
    const ExitCase &c = GetParam();
    StartScreen(ColourDisplay());
    VELKInitApplication(3, "Quillor", c.bAbortProc ? &DialogTest::CountAbort : nullptr, nullptr);
    VELKAllowExit(c.bAllowed ? 1 : 0);
    const std::vector<PCCell> before = Screen();
    if (!c.answer.empty()) {
        Step([&] {
            EXPECT_EQ(TextAt(34, 12, 12), "Exit Quillor");
            EXPECT_EQ(bExitShown, 1);
            TypeAll(c.answer);
        });
    }
    ExpectKeyBack(VELK_KEY_ALT_F10);
    EXPECT_EQ(s_iAborts, c.iAborts);
    EXPECT_EQ(bExitShown, 0);
    EXPECT_EQ(Screen(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, HotKeyExitTest,
                         ::testing::Values(ExitCase{"Yes", true, true, {VELK_KEY_ENTER}, 1},
                                           ExitCase{"No", true, true, {'n', VELK_KEY_ENTER}, 0},
                                           ExitCase{"Escape", true, true, {VELK_KEY_ESC}, 0},
                                           // No confirmation shows: the key is only a key.
                                           ExitCase{"ExitRefused", false, true, {}, 0},
                                           ExitCase{"NoAbortProcedure", true, false, {}, 0}),
                         [](const auto &info) { return std::string(info.param.pName); });

TEST_F(HotKeyTest, AltF10InsideTheConfirmationIsAnOrdinaryKey)
{
    StartDesktop();
    std::vector<PCCell> asked;
    Step([&] {
        asked = Screen();
        Type({VELK_KEY_ALT_F10});
    });
    Step([&] {
        EXPECT_EQ(Screen(), asked) << "no second confirmation";
        Type({VELK_KEY_ESC});
    });
    ExpectKeyBack(VELK_KEY_ALT_F10);
    EXPECT_EQ(s_iAborts, 0);
}

TEST_F(HotKeyTest, AltF10DoesNothingInsideAMessageBox)
{
    StartDesktop();
    std::vector<PCCell> shown;
    Step([&] {
        shown = Screen();
        Type({VELK_KEY_ALT_F10});
    });
    Step([&] {
        EXPECT_EQ(Screen(), shown);
        Type({VELK_KEY_ESC});
    });
    Run([] { VELKInfoMessage("No Users Found"); });
    EXPECT_EQ(s_iAborts, 0);
}

// The menu gets the key code after the action and ignores it.
TEST_F(HotKeyTest, ConfirmedAltF10InsideAMenuRunsTheAbortProcedure)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(5), 20, 9, "Menu");
    std::vector<PCCell> menu;
    Step([&] { Type({VELK_KEY_DOWN, VELK_KEY_UP}); });
    Step([&] {
        menu = Screen();
        Type({VELK_KEY_ALT_F10});
    });
    Step([] {
        EXPECT_EQ(TextAt(34, 12, 12), "Exit Quillor");
        Type({VELK_KEY_ENTER});
    });
    Step([&] {
        EXPECT_EQ(s_iAborts, 1);
        EXPECT_EQ(Screen(), menu) << "the menu goes on, as it was";
        Type({VELK_KEY_DOWN, VELK_KEY_ENTER});
    });
    VELKNUM iResult = -1;
    Run([&] { iResult = m.Open(); });
    EXPECT_EQ(iResult, 2);
}

// Exit is allowed inside help (help does not switch it off), but not inside
// the no-help message, which is a message box.
TEST_F(HotKeyTest, AltF10InsideHelp)
{
    tagHelpString lines[] = {{"line"}};
    tagHelpSection help[] = {{30, 7, "Topic", 1, lines}};
    for (bool bHelpData : {true, false}) {
        StartDesktop(ColourDisplay(), bHelpData ? help : nullptr);
        s_iAborts = 0;
        Step([] { Type({VELK_KEY_ALT_F10}); });
        if (bHelpData)
            Step([] { Type({VELK_KEY_ENTER}); });  // Yes
        Step([] { Type({VELK_KEY_ESC}); });
        ExpectKeyBack(VELK_KEY_F1);
        EXPECT_EQ(s_iAborts, bHelpData ? 1 : 0) << bHelpData;
    }
}

TEST_F(HotKeyTest, AbortProcedureThatEndsTheProgramEndsItWithItsStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartScreen(ColourDisplay());
            VELKInitApplication(
                3, "Quillor", [] { std::exit(0); }, nullptr);
            Type({VELK_KEY_ALT_F10, VELK_KEY_ENTER});
            VELKWaitForKeyPress();
            std::exit(3);  // not reached
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// F1 and the diagnostics as plain keys where they do nothing.

TEST_F(HotKeyTest, HelpSwitchedOffLeavesF1AKey)
{
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    VELKAllowHelp(0);
    ExpectKeyBack(VELK_KEY_F1);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(iHelpLevel, 0);
}

TEST_F(HotKeyTest, DiagnosticsActWhetherOrNotExitAndHelpAreAllowed)
{
    StartDesktop();
    VELKAllowExit(0);
    VELKAllowHelp(0);
    for (VELKKEY k : {VELK_KEY_F11, VELK_KEY_F12, VELK_KEY_CTRL_F12}) {
        Step([] {
            EXPECT_NE(PCHeadlessRowText(15).find("Press [ESC] to continue"), std::string::npos);
            Type({VELK_KEY_ESC});
        });
        ExpectKeyBack(k);
    }
}

// ---------------------------------------------------------------------------
// Boxes over boxes.

TEST_F(HotKeyTest, DiagnosticsOpenOverAMessageBoxAndCloseInTurn)
{
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    std::vector<PCCell> message;
    Step([&] {
        message = Screen();
        Type({VELK_KEY_F11});
    });
    Step([&] {
        EXPECT_NE(PCHeadlessRowText(13).find("Free Stack Space: "), std::string::npos);
        Type({VELK_KEY_ESC});
    });
    Step([&] {
        EXPECT_EQ(Screen(), message);
        EXPECT_EQ(bAllowExit, 1) << "the read-out's close allowed exit again";
        Type({VELK_KEY_ESC});
    });
    Run([] { VELKErrorMessage("Recipient Has Disconnected."); });
    EXPECT_EQ(Screen(), before);
}

// A long walk through every kind of box, nested, with the screen checked
// against what it was before each box opened.
TEST_F(HotKeyTest, AnySequenceOfBoxesPutsTheScreenBack)
{
    tagHelpString lines[] = {{"Select whether you are going to be making"},
                             {"the initial call, or accepting one from"},
                             {"from another user."}};
    tagHelpSection help[] = {{45, 7, "Call Type", 3, lines}};
    for (bool bColour : {true, false}) {
        StartDesktop(bColour ? ColourDisplay() : MonoDisplay(), help);
        VELKSetCursorPos(4, 23);
        const std::vector<PCCell> desktop = Screen();
        TestMenu m(TestMenu::Numbered(30), 30, 20, "Main");
        enum Kind { kPlain, kOpen, kClose };
        struct Action {
            Kind kind;
            std::vector<VELKKEY> keys;
        };
        const std::vector<Action> actions = {
            {kPlain, {VELK_KEY_PGDN}},    {kOpen, {VELK_KEY_F1}},  // help over the menu
            {kOpen, {VELK_KEY_F11}},                               // stack over help
            {kOpen, {VELK_KEY_F12}},                               // heap over stack
            {kClose, {VELK_KEY_ESC}},     {kClose, {VELK_KEY_ESC}},
            {kOpen, {VELK_KEY_F1}},        // key list over help
            {kOpen, {VELK_KEY_CTRL_F12}},  // check over the key list
            {kClose, {VELK_KEY_ESC}},     {kClose, {VELK_KEY_PGDN, VELK_KEY_ESC}},
            {kClose, {VELK_KEY_ESC}},     // help
            {kOpen, {VELK_KEY_ALT_F10}},  // exit question over the menu
            {kOpen, {VELK_KEY_F1}},       // help over the question
            {kClose, {VELK_KEY_ESC}},     {kClose, {VELK_KEY_UP, VELK_KEY_ENTER}},  // No
            {kPlain, {VELK_KEY_ESC}},                                               // the menu
        };
        std::vector<std::vector<PCCell>> under;  // the screen before each box went up
        bool bCheckPending = false;
        for (const Action &a : actions) {
            Step([&] {
                // A box closed at the last step: the screen must be what lay
                // under it.
                if (bCheckPending) {
                    ASSERT_FALSE(under.empty());
                    EXPECT_EQ(Screen(), under.back()) << "after closing box " << under.size();
                    under.pop_back();
                }
                if (a.kind == kOpen)
                    under.push_back(Screen());
                bCheckPending = a.kind == kClose;
                TypeAll(a.keys);
            });
        }
        Run([&] { EXPECT_EQ(m.Open(), 0); });
        EXPECT_TRUE(under.empty());
        EXPECT_EQ(s_iAborts, 0);
        EXPECT_EQ(Screen(), desktop);
        EXPECT_EQ(BiosCursor().uX, 4);
        EXPECT_EQ(BiosCursor().uY, 23);
        EXPECT_EQ(PCHeapCheck(), -2);
        EXPECT_EQ(iHelpLevel, 0);
        EXPECT_EQ(bExitShown + bStackShown + bHeapShown + bCheckShown, 0);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The application's own hot key.

namespace {

int s_iAppKeyRuns = 0;
VELKKEY s_wInside = 0;

// The action reads a key itself: the same key pressed inside it is an
// ordinary key there, not the action again.
void AppKeyAction(void)
{
    ++s_iAppKeyRuns;
    s_wInside = VELKWaitForKeyPress();
}

}  // namespace

TEST_F(HotKeyTest, TheApplicationsKeyRunsItsActionOnceAndComesBack)
{
    StartScreen(ColourDisplay());
    VELKInitApplication(3, "Quillor", nullptr, nullptr);
    constexpr VELKKEY kF2 = 0xFF3C;
    s_iAppKeyRuns = 0;
    s_wInside = 0;
    VELKSetAppHotKey(kF2, AppKeyAction);
    Type({kF2, kF2});
    VELKKEY wGot = 0;
    Run([&] { wGot = VELKWaitForKeyPress(); });
    EXPECT_EQ(wGot, kF2);
    EXPECT_EQ(s_iAppKeyRuns, 1);
    EXPECT_EQ(s_wInside, kF2);
    EXPECT_EQ(bAppKeyShown, 0);

    // Another key does nothing, nor does the key once it is taken away.
    ExpectKeyBack(VELK_KEY_F3);
    VELKSetAppHotKey(0, nullptr);
    ExpectKeyBack(kF2);
    EXPECT_EQ(s_iAppKeyRuns, 1);
}
