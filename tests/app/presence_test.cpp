// Calls on or off, the picker's marks and the missed calls, on the headless
// display against a real server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "app/presence.h"
#include "app/quillor.h"
#include "app/usermenu.h"
#include "netware/netware.h"
#include "pc/pc.h"
#include "station.h"

using namespace apptest;

namespace {

const std::string kF2 = Key(0x00, 0x3C);
constexpr int kStateX = 33;  // "Calls: ..." centred on column 40 of row 1

PCHeadlessConfig Display(uint8_t uMode, bool bRefuse = false)
{
    PCHeadlessConfig config;
    config.uMode = uMode;
    config.wCRTAddress = uMode == 7 ? 0x3B4 : 0x3D4;
    config.bRefuseMessages = bRefuse;
    return config;
}

// What the server holds for a user, asked by another station.
uint8_t StateOf(FakeStation &asker, const std::string &sName)
{
    fsp::Frame reply;
    fsp::UserStateReply state;
    if (!asker.Ask(fsp::kUserState, fsp::encodePayload(fsp::UserStateRequest{sName, 0}), reply) ||
        !fsp::decodePayload(reply.payload, state))
        return 0xFF;
    return state.state;
}

void NoteMissedFrom(FakeStation &caller, const std::string &sCallee)
{
    fsp::Frame reply;
    ASSERT_TRUE(caller.Ask(fsp::kUserState,
                           fsp::encodePayload(fsp::UserStateRequest{sCallee, fsp::kNoteMissed}),
                           reply));
}

class Presence : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("QUILLOR_CONFIG"); }
    Server server{"alice,bob,carol,dave"};
};

}  // namespace

// In the middle of the title bar, in the title bar's colours, from the
// start: on for an open terminal, off where the terminal refuses messages
// (and then the server holds it off for the user).
TEST_F(Presence, TheStateShowsInTheTitleBarFromTheStart)
{
    struct Case {
        uint8_t uMode;
        bool bRefuse;
        const char *pText;
        uint8_t uAttr;
        uint8_t uHeld;
    };
    const Case cases[] = {
        {3, false, "Calls: on  (F2)", 0x31, fsp::kFree},
        {7, false, "Calls: on  (F2)", 0x70, fsp::kFree},
        {3, true, "Calls: off (F2)", 0x31, fsp::kNotNow},
        {7, true, "Calls: off (F2)", 0x70, fsp::kNotNow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << +c.uMode << " refuse " << c.bRefuse);
        StartApp(server, "alice", Display(c.uMode, c.bRefuse));
        StartCalls();
        EXPECT_EQ(TextAt(kStateX, 1, 15), c.pText);
        for (int x = kStateX; x < kStateX + 15; ++x)
            EXPECT_EQ(PCHeadlessCell(x, 1).uAttr, c.uAttr) << x;
        EXPECT_EQ(TextAt(2, 1, 12), "Quillor v1.0");
        EXPECT_EQ(TextAt(56, 1, 22), "Terminal chat over IPX");
        FakeStation bob(server, "bob");
        EXPECT_EQ(StateOf(bob, "alice"), c.uHeld);
    }
}

TEST_F(Presence, TheSettingsCanStartTheStationTakingNoCalls)
{
    const std::string sPath = std::string(::testing::TempDir()) + "quillor-presence.conf";
    std::ofstream(sPath) << "calls = off\n";
    ::setenv("QUILLOR_CONFIG", sPath.c_str(), 1);
    StartApp(server, "alice");
    StartCalls();
    EXPECT_EQ(TextAt(kStateX, 1, 15), "Calls: off (F2)");
    FakeStation bob(server, "bob");
    EXPECT_EQ(StateOf(bob, "alice"), fsp::kNotNow);
    std::remove(sPath.c_str());
}

// F2 in any key read: off, then on again; the server follows, and the key
// still reaches the reader as every hot key does.
TEST_F(Presence, F2TurnsCallsOffAndOnForTheServer)
{
    StartApp(server, "alice");
    StartCalls();
    FakeStation bob(server, "bob");
    PCHeadlessQueueKeys(kF2);
    EXPECT_EQ(VELKWaitForKeyPress(), kCallsKey);
    EXPECT_EQ(TextAt(kStateX, 1, 15), "Calls: off (F2)");
    EXPECT_EQ(StateOf(bob, "alice"), fsp::kNotNow);
    PCHeadlessQueueKeys(kF2);
    EXPECT_EQ(VELKWaitForKeyPress(), kCallsKey);
    EXPECT_EQ(TextAt(kStateX, 1, 15), "Calls: on  (F2)");
    EXPECT_EQ(StateOf(bob, "alice"), fsp::kFree);
}

// Another station of the same user turns calls off: this one shows it.
TEST_F(Presence, AnotherStationOfTheUserChangesWhatTheTitleBarShows)
{
    StartApp(server, "alice");
    StartCalls();
    FakeStation other(server, "alice");
    fsp::Frame reply;
    ASSERT_TRUE(
        other.Ask(fsp::kSetCalls, fsp::encodePayload(fsp::CallsPayload{fsp::kCallsOff}), reply));
    // What the key wait does while it waits: the server's socket is read.
    EXPECT_TRUE(PumpUntil([] {
        PCRunWatchers();
        return TextAt(kStateX, 1, 15) == "Calls: off (F2)";
    }));
    EXPECT_EQ(bCallsOff, 1);
}

// At the start: the missed calls in a box, newest first, each caller once
// with how many times; gone from the server once the box is closed.
TEST_F(Presence, TheMissedCallsShowOnceAtTheStart)
{
    {
        FakeStation bob(server, "bob");
        FakeStation carol(server, "carol");
        NoteMissedFrom(bob, "alice");
        NoteMissedFrom(bob, "alice");
        NoteMissedFrom(bob, "alice");
        NoteMissedFrom(carol, "alice");
    }
    StartApp(server, "alice");
    PCHeadlessSetClock(static_cast<int32_t>(std::time(nullptr)));
    Script script;
    script.When([] { return ScreenShows("Missed calls:"); },
                [] {
                    int y = 0;
                    while (y < Rows() && Row(y).find("Missed calls:") == std::string::npos)
                        ++y;
                    const int x = static_cast<int>(Row(y).find("Missed calls:"));
                    EXPECT_EQ(Row(y + 1).substr(x, 6), "carol ");
                    EXPECT_EQ(Row(y + 1)[x + 8], ':');
                    EXPECT_EQ(Row(y + 2).substr(x, 4), "bob ");
                    EXPECT_EQ(Row(y + 2).substr(x + 10, 9), "(3 times)");
                    EXPECT_EQ(PCHeadlessCell(x, y).uAttr, 0x5F);
                    PCHeadlessQueueKeys(kEsc);
                });
    StartCalls();
    EXPECT_TRUE(script.Finished());
    EXPECT_FALSE(ScreenShows("Missed calls:"));
    FakeStation alice(server, "alice");
    fsp::Frame reply;
    ASSERT_TRUE(alice.Ask(fsp::kGetMissedCalls, {}, reply));
    fsp::MissedCallsReply missed;
    ASSERT_TRUE(fsp::decodePayload(reply.payload, missed));
    EXPECT_TRUE(missed.calls.empty());
}

// Turned back on (outside a call), the calls missed meanwhile show.
TEST_F(Presence, TurningCallsOnShowsTheCallsMissedMeanwhile)
{
    StartApp(server, "alice");
    StartCalls();
    PCHeadlessQueueKeys(kF2);
    VELKWaitForKeyPress();
    FakeStation bob(server, "bob");
    NoteMissedFrom(bob, "alice");
    Script script;
    script.When([] { return ScreenShows("Missed calls:"); }, kEsc);
    PCHeadlessQueueKeys(kF2);
    VELKWaitForKeyPress();
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(TextAt(kStateX, 1, 15), "Calls: on  (F2)");
}

// Turned on during a call, the box waits until the call is over.
TEST_F(Presence, CallsTurnedOnInACallShowTheMissedCallsAfterIt)
{
    StartApp(server, "alice");
    StartCalls();
    PCHeadlessQueueKeys(kF2);
    VELKWaitForKeyPress();
    FakeStation bob(server, "bob");
    NoteMissedFrom(bob, "alice");
    bInCall = 1;
    PCHeadlessQueueKeys(kF2);
    VELKWaitForKeyPress();
    EXPECT_FALSE(ScreenShows("Missed calls:"));
    EXPECT_EQ(bMissedDue, 1);
    Script script;
    script.When([] { return ScreenShows("Missed calls:"); }, kEsc);
    EndOfCall();
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(bInCall, 0);
    EXPECT_EQ(bMissedDue, 0);
}

TEST(MissedCallLine, GivesTheTimeTheCountAndTheDayWhenNotToday)
{
    const std::time_t tNow = std::time(nullptr);
    std::tm now{};
    localtime_r(&tNow, &now);
    char szHour[8];
    std::strftime(szHour, sizeof szHour, "%H:%M", &now);
    const std::time_t tWeekAgo = tNow - 6 * 24 * 3600;
    std::tm then{};
    localtime_r(&tWeekAgo, &then);
    char szThen[24];
    std::strftime(szThen, sizeof szThen, "%b %d %H:%M", &then);
    struct Case {
        int64_t tWhen;
        uint16_t wTimes;
        std::string sWant;
    };
    const Case cases[] = {
        {tNow, 1, std::string("bob ") + szHour},
        {tNow, 3, std::string("bob ") + szHour + " (3 times)"},
        {tWeekAgo, 9999, std::string("bob ") + szThen + " (9999 times)"},
    };
    for (const Case &c : cases) {
        char szLine[80];
        FormatMissedCall(szLine, sizeof szLine, "bob", c.tWhen, c.wTimes, tNow);
        EXPECT_EQ(std::string(szLine), c.sWant);
    }
}

// Each name with its mark at the end of its row (columns 49 to 52): free,
// busy, off, away; the names keep the server's order, and typing finds
// the name.
TEST_F(Presence, ThePickerMarksEachUserAndTypingFindsTheName)
{
    FakeStation bob(server, "bob");
    FakeStation carol(server, "carol");
    FakeStation erin(server, "erin");
    fsp::Frame reply;
    ASSERT_TRUE(bob.Ask(fsp::kWatchConnection,
                        fsp::encodePayload(fsp::ConnectionRequest{erin.Connection()}), reply));
    ASSERT_TRUE(
        carol.Ask(fsp::kSetCalls, fsp::encodePayload(fsp::CallsPayload{fsp::kCallsOff}), reply));
    for (uint8_t uMode : {3, 7}) {
        SCOPED_TRACE(+uMode);
        StartApp(server, "alice", Display(uMode));
        Script script;
        script
            .When([] { return ScreenShows("Select User"); },
                  [] {
                      std::vector<std::string> texts;
                      for (int32_t i = 0; i < UserSelect.iNumItems; ++i) {
                          const std::string sText = UserSelect.pItems[i].pItem;
                          for (const char *pName : {"alice ", "bob ", "carol ", "dave ", "erin "})
                              if (sText.starts_with(pName))
                                  texts.push_back(sText);
                      }
                      EXPECT_EQ(texts, (std::vector<std::string>{"alice                 free",
                                                                 "bob                   busy",
                                                                 "carol                 off ",
                                                                 "dave                  away",
                                                                 "erin                  free"}));
                      PCHeadlessQueueKeys("dav");
                  })
            .When([] { return ScreenShows("dave                  away"); },
                  [uMode] {
                      int y = 7;
                      while (y < 23 && TextAt(28, y, 4) != "dave")
                          ++y;
                      ASSERT_LT(y, 23);
                      EXPECT_EQ(TextAt(28, y, 26), "dave                  away");
                      for (int x = 28; x <= 53; ++x)
                          EXPECT_EQ(PCHeadlessCell(x, y).uAttr, uMode == 3 ? 0x71 : 0x70) << x;
                      PCHeadlessQueueKeys(kEnter);
                  });
        const char *pName = UserMenu();
        ASSERT_NE(pName, nullptr);
        EXPECT_STREQ(pName, "dave");
        EXPECT_TRUE(script.Finished());
    }
}

// F1 in the picker says what the marks mean; the key list names F2.
TEST_F(Presence, ThePickersHelpAndTheKeyListExplain)
{
    StartApp(server, "alice");
    StartCalls();
    Script script;
    script.When([] { return ScreenShows("Select User"); }, kF1)
        .When([] { return ScreenShows("Help 1 of 1"); },
              [] {
                  EXPECT_TRUE(ScreenShows("free  runs Quillor and is free to talk"));
                  EXPECT_TRUE(ScreenShows("busy  in a conversation now"));
                  EXPECT_TRUE(ScreenShows("off   takes no calls now"));
                  EXPECT_TRUE(ScreenShows("away  is not running Quillor"));
                  PCHeadlessQueueKeys(kF1);
              })
        .When([] { return ScreenShows("The key assignments are:"); }, std::string(Key(0x00, 0x51)))
        .When([] { return ScreenShows("CALLS    F2     Calls on or not now"); },
              [] {
                  // The second page: rows 18 to 27 on screen rows 6 to 15,
                  // a blank row, then the application's.
                  EXPECT_EQ(TextAt(2, 17, 35), "CALLS    F2     Calls on or not now");
                  EXPECT_EQ(TextAt(2, 16, 10), std::string(10, ' '));
                  EXPECT_EQ(PCHeadlessCell(2, 17).uAttr, 0x20);
                  PCHeadlessQueueKeys(kEsc + kEsc + kEsc);
              });
    EXPECT_EQ(UserMenu(), nullptr);
    EXPECT_TRUE(script.Finished());
}
