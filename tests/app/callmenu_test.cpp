// The call-type menu, the program's home screen.
#include <gtest/gtest.h>

#include <string>

#include "app/callmenu.h"
#include "netware/netware.h"
#include "station.h"
#include "velk/velk.h"

using namespace apptest;

namespace {

class HomeMenu : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override
    {
        StartApp(server, "alice");
        desktop = Snapshot();
    }
    Server server;
    std::vector<PCCell> desktop;
};

// 16 x 6 at columns 32 to 47, rows 11 to 16, "Make Call" lit first.
bool MenuUp() { return TextAt(35, 14, 9) == "Make Call" && TextAt(35, 15, 11) == "Accept Call"; }
bool ExitAsked() { return ScreenShows("Exit Quillor"); }
bool HelpUp() { return ScreenShows("Help 1 of 1"); }

}  // namespace

TEST_F(HomeMenu, StaysUpUntilEscAndYes)
{
    Script script;
    script
        .When(MenuUp,
              [] {
                  EXPECT_EQ(PCHeadlessCell(32, 11).uChar, 0xC9);
                  EXPECT_EQ(PCHeadlessCell(47, 16).uChar, 0xBC);
                  EXPECT_EQ(TextAt(36, 12, 9), "Call Type");
                  EXPECT_EQ(PCHeadlessCell(35, 14).uAttr, 0x71) << "Make Call lit";
                  PCHeadlessQueueKeys(kDown + kEsc);
              })
        .When(ExitAsked, "n\r")
        .When([] { return MenuUp() && !ExitAsked(); },
              [] {
                  EXPECT_EQ(PCHeadlessCell(35, 15).uAttr, 0x71) << "Accept Call still lit";
                  PCHeadlessQueueKeys(kEsc);
              })
        .When(ExitAsked, kEsc)
        .When([] { return MenuUp() && !ExitAsked(); }, kEsc)
        .When(ExitAsked, kEnter);
    CallMenu();
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
}

// F1 shows the "Call Type" section: 45 x 7 at columns 17 to 61, rows 10 to
// 16, in the menu and in the picker.
TEST_F(HomeMenu, F1ShowsTheCallTypeHelp)
{
    Script script;
    script.When(MenuUp, kF1)
        .When(HelpUp,
              [] {
                  EXPECT_EQ(TextAt(19, 11, 9), "Call Type");
                  EXPECT_EQ(TextAt(19, 13, 41), "Select whether you are going to be making");
                  EXPECT_EQ(TextAt(19, 15, 18), "from another user.");
                  EXPECT_EQ(PCHeadlessCell(17, 10).uChar, 0xC9);
                  // Esc closes the help, and Enter then takes the lit Make Call, which opens the
                  // picker.
                  PCHeadlessQueueKeys(kEsc + kEnter);
              })
        .When([] { return ScreenShows("Select User"); }, kF1)
        .When(HelpUp, kEsc + kEsc)
        .When([] { return MenuUp() && !ScreenShows("Select User"); }, kEsc)
        .When(ExitAsked, kEnter);
    CallMenu();
    EXPECT_TRUE(script.Finished());
}

// Neither F1 nor Alt-F10 acts while a call is being set up; both act again
// once the menu is back.
TEST_F(HomeMenu, HelpAndExitAreOffForTheLengthOfACall)
{
    FakeStation bob(server, "bob");
    std::vector<PCCell> waiting;
    Script script;
    // CallMenu() keeps the thread, so bob's sockets are read from the idle hook.
    script.EveryPass([&] { bob.Poll(); });
    script.When(MenuUp, kEnter)
        .When([] { return ScreenShows("Select User"); }, "bob\r")
        .When([] { return ScreenShows("Waiting For Connection..."); },
              [&] {
                  EXPECT_EQ(bAllowExit, 0);
                  EXPECT_EQ(bAllowHelp, 0);
                  // Taken before the keys are queued; the following step runs on a later idle pass
                  // and compares against it.
                  waiting = Snapshot();
                  PCHeadlessQueueKeys(kF1 + kAltF10);
              })
        .When([] { return true; },
              [&] {
                  EXPECT_TRUE(SameCells(Snapshot(), waiting)) << "no help, no exit question";
                  PCHeadlessQueueKeys(kEsc);
              })
        .When([] { return MenuUp() && !ScreenShows("Waiting"); },
              [] {
                  EXPECT_EQ(bAllowExit, 1);
                  EXPECT_EQ(bAllowHelp, 1);
                  PCHeadlessQueueKeys(kF1);
              })
        .When(HelpUp, kEsc + kAltF10)
        .When(ExitAsked, kEsc)
        .When([] { return MenuUp() && !ExitAsked(); }, kEsc)
        .When(ExitAsked, kEnter);
    CallMenu();
    EXPECT_TRUE(script.Finished()) << "steps done: " << script.StepsDone();
    // Counts over the call and its cancelling together: exactly one broadcast reached bob.
    EXPECT_EQ(bob.Broadcasts().size(), 1u);
}

// Esc in the picker is back in the menu without a word.
TEST_F(HomeMenu, EscInThePickerComesBack)
{
    std::vector<PCCell> menu;
    Script script;
    script
        .When(MenuUp,
              [&] {
                  menu = Snapshot();
                  PCHeadlessQueueKeys(kDown + kEnter);
              })
        .When([] { return ScreenShows("Select User"); }, kEsc)
        .When([] { return MenuUp() && !ScreenShows("Select User"); },
              [&] {
                  EXPECT_FALSE(ScreenShows("Press [ESC]"));
                  PCHeadlessQueueKeys(kEsc);
              })
        .When(ExitAsked, kEnter);
    CallMenu();
    EXPECT_TRUE(script.Finished());
}
