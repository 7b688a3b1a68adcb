// The conversation screen on the headless display, with a fake peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/ipxcode.h"
#include "app/quillor.h"
#include "app/talk.h"
#include "netware/netware.h"
#include "station.h"

using namespace apptest;

namespace {

PCHeadlessConfig Display(uint16_t wColumns, uint16_t wRows, bool bMono = false)
{
    PCHeadlessConfig config;
    config.wColumns = wColumns;
    config.wRows = wRows;
    config.uMode = bMono ? 7 : 3;
    config.wCRTAddress = bMono ? 0x3B4 : 0x3D4;
    return config;
}

tagCursor Cursor()
{
    const auto *pVideo = reinterpret_cast<const tagVideoData *>(PCFarAddress(0x0040, 0x0049));
    return pVideo->CursorPos[pVideo->uActivePage & 7];
}

::testing::AssertionResult CursorAt(int x, int y)
{
    const tagCursor cursor = Cursor();
    if (cursor.uX == x && cursor.uY == y)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "cursor at " << +cursor.uX << "," << +cursor.uY << ", not " << x << "," << y;
}

class Conversation : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    // This station as alice on a display of the size given, with the link
    // to bob open.
    void Start(const PCHeadlessConfig &config = Display(80, 25))
    {
        StartApp(server, "alice", config);
        desktop = Snapshot();
        bob.emplace(server, "bob");
        aliceNode = bob->NodeOf(bob->ConnectionOf("alice").value_or(0)).value_or(aliceNode);
        ASSERT_EQ(IPXSetup(bob->Connection()), 1);
    }
    // Runs the conversation under the script; the link is closed after it.
    void Run(Script &script)
    {
        script.EveryPass([this] { bob->Poll(); });
        Talk("bob");
        IPXShutDown();
        EXPECT_TRUE(script.Finished()) << "steps done: " << script.StepsDone();
        EXPECT_TRUE(SameCells(Snapshot(), desktop)) << "the desktop is back";
        bob->Poll();
    }
    void Say(const std::string &sText) { bob->SendTo(aliceNode, sText); }
    std::vector<std::string> Heard()
    {
        std::vector<std::string> texts;
        for (const Packet &packet : bob->Packets())
            texts.push_back(packet.text);
        return texts;
    }
    // Ends the conversation from this side: Esc, then Yes.
    static std::string EndChat() { return kEsc + "\r"; }

    Server server;
    std::optional<FakeStation> bob;
    std::array<uint8_t, 6> aliceNode{};
    std::vector<PCCell> desktop;
};

bool Up() { return TextAt(39, 12, 3) == "YOU"; }

}  // namespace

// The frame from row 3 down, the peer's name on its top border, the two
// dividers joined to the frame's sides, the panes and the input line, for
// displays of any size.
TEST_F(Conversation, LaysItselfOutForTheDisplay)
{
    struct Case {
        uint16_t wColumns, wRows;
        bool bMono;
    };
    for (const Case c : {Case{80, 25, false}, Case{80, 25, true}, Case{80, 50, false},
                         Case{100, 30, false}, Case{80, 23, false}}) {
        SCOPED_TRACE(testing::Message()
                     << c.wColumns << "x" << c.wRows << (c.bMono ? " mono" : ""));
        const int W = c.wColumns, H = c.wRows, T = (H - 8) / 2;
        const uint8_t uBack = c.bMono ? 0x00 : 0x10;
        Start(Display(c.wColumns, c.wRows, c.bMono));
        Script script;
        script.When([&] { return TextAt(W / 2 - 1, 4 + T, 3) == "YOU"; },
                    [&] {
                        EXPECT_EQ(iTopSY, 4);
                        EXPECT_EQ(iTopDY, 3 + T);
                        EXPECT_EQ(iBotSY, T + 5);
                        EXPECT_EQ(iBotDY, H - 4);
                        EXPECT_EQ(PCHeadlessCell(0, 3).uChar, 0xC9);
                        EXPECT_EQ(PCHeadlessCell(W - 1, H - 1).uChar, 0xBC);
                        EXPECT_EQ(TextAt(W / 2 - 1, 3, 3), "bob");
                        EXPECT_EQ(PCHeadlessCell(W / 2 - 1, 3).uAttr, uBack | 15);
                        EXPECT_EQ(TextAt(W / 2 - 3, H - 3, 7), "MESSAGE");
                        for (int y : {4 + T, H - 3}) {
                            EXPECT_EQ(PCHeadlessCell(0, y).uChar, 0xCC);
                            EXPECT_EQ(PCHeadlessCell(1, y).uChar, 0xCD);
                            EXPECT_EQ(PCHeadlessCell(W - 2, y).uChar, 0xCD);
                            EXPECT_EQ(PCHeadlessCell(W - 1, y).uChar, 0xB9);
                            EXPECT_EQ(PCHeadlessCell(1, y).uAttr, uBack | 14);
                            EXPECT_EQ(PCHeadlessCell(W - 1, y).uAttr, uBack | 14);
                        }
                        EXPECT_EQ(PCHeadlessCell(1, H - 2).uAttr, uBack | 15);
                        EXPECT_EQ(PCHeadlessCell(W - 1, H - 2).uChar, 0xBA);
                        EXPECT_TRUE(CursorAt(1, H - 2));
                        PCHeadlessQueueKeys(EndChat());
                    });
        Run(script);
        EXPECT_EQ(Heard(), std::vector<std::string>{"ENDCHAT"});
        bob.reset();
    }
}

// Typing, Backspace and Enter: the line goes to the lower pane and to the
// peer, and the input line is cleared; an empty line takes its row too.
TEST_F(Conversation, EnterSendsTheTypedLine)
{
    Start();
    Script script;
    script.When(Up, std::string("\b") + "hello" + "\b")
        .When([] { return true; },
              [] {
                  EXPECT_EQ(TextAt(1, 23, 6), "hell  ");
                  EXPECT_TRUE(CursorAt(5, 23));
                  EXPECT_STREQ(Buffer, "hell");
                  PCHeadlessQueueKeys("\r\rCONNECT\rACK\r");
              })
        .When([] { return TextAt(1, 16, 3) == "ACK"; },
              [] {
                  EXPECT_EQ(TextAt(1, 13, 5), "hell ");
                  EXPECT_EQ(TextAt(1, 14, 5), "     ");
                  EXPECT_EQ(TextAt(1, 15, 8), "CONNECT ");
                  EXPECT_EQ(TextAt(1, 23, 78), std::string(78, ' '));
                  EXPECT_TRUE(CursorAt(1, 23));
                  PCHeadlessQueueKeys(EndChat());
              });
    Run(script);
    EXPECT_EQ(Heard(), (std::vector<std::string>{"hell", "", "CONNECT", "ACK", "ENDCHAT"}));
}

// The cursor follows the first 49 characters and is parked in the top-left
// cell from the 50th on; the line takes W - 2 characters and no more.
TEST_F(Conversation, TheInputLineTakesWidthLessTwo)
{
    Start();
    Script script;
    script.When(Up, std::string(49, 'a'))
        .When([] { return true; },
              [] {
                  EXPECT_TRUE(CursorAt(50, 23));
                  PCHeadlessQueueKeys("b");
              })
        .When([] { return true; },
              [] {
                  EXPECT_TRUE(CursorAt(0, 0));
                  PCHeadlessQueueKeys("\b");
              })
        .When([] { return true; },
              [] {
                  EXPECT_TRUE(CursorAt(50, 23));
                  PCHeadlessQueueKeys(std::string(40, 'c'));
              })
        .When([] { return true; },
              [] {
                  EXPECT_EQ(std::strlen(Buffer), 78u);
                  EXPECT_EQ(PCHeadlessCell(78, 23).uChar, 'c');
                  EXPECT_EQ(PCHeadlessCell(79, 23).uChar, 0xBA);
                  PCHeadlessQueueKeys("\r" + EndChat());
              });
    Run(script);
    ASSERT_EQ(Heard().size(), 2u);
    EXPECT_EQ(Heard()[0], std::string(49, 'a') + std::string(29, 'c'));
}

// Wider than 81 columns, a line still fits Buffer and the packet: 78.
TEST_F(Conversation, AWideDisplayStillTakesSeventyEightCharacters)
{
    Start(Display(100, 25));
    Script script;
    script.When([] { return TextAt(49, 12, 3) == "YOU"; }, std::string(90, 'w'))
        .When([] { return true; },
              [] {
                  EXPECT_EQ(std::strlen(Buffer), 78u);
                  EXPECT_EQ(PCHeadlessCell(79, 23).uChar, ' ');
                  PCHeadlessQueueKeys("\r" + EndChat());
              });
    Run(script);
    ASSERT_FALSE(Heard().empty());
    EXPECT_EQ(Heard()[0], std::string(78, 'w'));
}

// The peer's lines fill the upper pane from its top; the ninth scrolls it.
// CONNECT and ACK are lines like any other here; a line too long for the
// pane is cut at its edge.
TEST_F(Conversation, ThePeersLinesScrollTheUpperPane)
{
    Start();
    Script script;
    script
        .When(Up,
              [&] {
                  Say("CONNECT");
                  Say("ACK");
                  for (int i = 3; i <= 8; ++i)
                      Say("line " + std::to_string(i));
              })
        .When([] { return TextAt(1, 11, 6) == "line 8"; },
              [&] {
                  EXPECT_EQ(TextAt(1, 4, 8), "CONNECT ");
                  EXPECT_EQ(TextAt(1, 5, 4), "ACK ");
                  Say(std::string(80, 'z'));
              })
        .When([] { return TextAt(1, 11, 1) == "z"; },
              [] {
                  EXPECT_EQ(TextAt(1, 4, 4), "ACK ");
                  EXPECT_EQ(TextAt(1, 10, 6), "line 8");
                  EXPECT_EQ(TextAt(1, 11, 78), std::string(78, 'z'));
                  EXPECT_EQ(PCHeadlessCell(79, 11).uChar, 0xBA);
                  EXPECT_EQ(TextAt(1, 12, 3), std::string(3, static_cast<char>(0xCD)));
                  PCHeadlessQueueKeys(EndChat());
              });
    Run(script);
}

// Only what the peer sealed shows, once: from the peer's own address, a
// datagram sent again, one with any byte changed, and the plain form of
// older stations show nothing, and are never taken for "ENDCHAT".
TEST_F(Conversation, OnlyThePeersSealedLinesShowAndEachOnce)
{
    Start();
    Script script;
    std::vector<uint8_t> first;
    script
        .When(Up,
              [&] {
                  first = bob->Sealed(aliceNode, "first");
                  bob->SendRawTo(aliceNode, first);
              })
        .When([] { return TextAt(1, 4, 6) == "first "; },
              [&] {
                  bob->SendRawTo(aliceNode, first);
                  const std::vector<uint8_t> changed = bob->Sealed(aliceNode, "changed");
                  for (std::size_t i = 0; i < changed.size(); ++i) {
                      std::vector<uint8_t> one = changed;
                      one[i] ^= 0x01;
                      bob->SendRawTo(aliceNode, one);
                  }
                  bob->SendPlainTo(aliceNode, "plain");
                  bob->SendPlainTo(aliceNode, "ENDCHAT");
                  const std::vector<uint8_t> end = bob->Sealed(aliceNode, "ENDCHAT");
                  std::vector<uint8_t> endChanged = end;
                  endChanged[end.size() - 1] ^= 0x80;
                  bob->SendRawTo(aliceNode, endChanged);
                  Say("second");
              })
        .When([] { return TextAt(1, 5, 7) == "second "; },
              [&] {
                  EXPECT_EQ(TextAt(1, 4, 6), "first ");
                  EXPECT_EQ(TextAt(1, 6, 10), std::string(10, ' '));
                  EXPECT_FALSE(ScreenShows("Recipient Has Disconnected"));
                  PCHeadlessQueueKeys(EndChat());
              });
    Run(script);
}

// A paste of 200 lines on the peer's side arrives all at once: the upper
// pane shows every one of them, each once and in the order sent, although
// the loop takes one packet a pass.
TEST_F(Conversation, ABurstOfTwoHundredLinesShowsWholeAndInOrder)
{
    Start();
    constexpr int kLines = 200;
    std::vector<int> shown;
    // The lines of the upper pane (rows 4 to 11) not seen before, top down.
    auto record = [&shown] {
        for (int y = 4; y <= 11; ++y) {
            const std::string sText = TextAt(1, y, 10);
            int n = 0;
            if (std::sscanf(sText.c_str(), "paste %d", &n) == 1 &&
                std::find(shown.begin(), shown.end(), n) == shown.end())
                shown.push_back(n);
        }
    };
    Script script;
    script
        .When(Up,
              [&] {
                  for (int i = 1; i <= kLines; ++i)
                      Say("paste " + std::to_string(i));
              })
        .When(
            [&] {
                record();
                return TextAt(1, 11, 9) == "paste 200";
            },
            EndChat());
    Run(script);
    std::vector<int> expected(kLines);
    for (int i = 0; i < kLines; ++i)
        expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(shown, expected);
}

// Own lines: the tenth scrolls the lower pane on 25 rows.
TEST_F(Conversation, OwnLinesScrollTheLowerPane)
{
    Start();
    std::string sKeys;
    for (int i = 1; i <= 10; ++i)
        sKeys += "own " + std::to_string(i) + "\r";
    Script script;
    script.When(Up, sKeys).When([] { return TextAt(1, 21, 6) == "own 10"; },
                                [] {
                                    EXPECT_EQ(TextAt(1, 13, 6), "own 2 ");
                                    EXPECT_EQ(TextAt(1, 20, 6), "own 9 ");
                                    PCHeadlessQueueKeys(EndChat());
                                });
    Run(script);
}

// The peer's ENDCHAT: the message stays until Esc, then the screen closes.
TEST_F(Conversation, ThePeerEndingShowsTheDisconnection)
{
    Start();
    Script script;
    script.When(Up, [&] { Say("ENDCHAT"); })
        .When([] { return ScreenShows("Recipient Has Disconnected."); }, "\r x")
        .When([] { return true; },
              [] {
                  EXPECT_TRUE(ScreenShows("Recipient Has Disconnected."));
                  PCHeadlessQueueKeys(kEsc);
              });
    Run(script);
    EXPECT_TRUE(Heard().empty()) << "nothing is sent back";
}

// The peer's station logs out without a word (killed, its host gone): the
// file server's watch ends the conversation as the peer's ENDCHAT would,
// and what comes from its old address afterwards is nobody's words.
TEST_F(Conversation, ThePeersStationLoggingOutEndsItAndItsOldAddressIsNotHeard)
{
    Start();
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    ASSERT_EQ(NWWATCHCONNECTION(hConn, bob->Connection()), 0);
    FakeStation carol(server, "carol");
    Script script;
    script.When(Up, [&] { Say("still here"); })
        .When([] { return TextAt(1, 4, 10) == "still here"; },
              [&] {
                  bob->LogOut();
                  EXPECT_TRUE(PumpUntil([&] { return !carol.ConnectionOf("bob"); }));
                  Say("I am bob");
              })
        .When([] { return ScreenShows("Recipient Has Disconnected."); },
              [] {
                  EXPECT_EQ(Row(5).substr(1, 8), std::string(8, ' '));
                  EXPECT_FALSE(ScreenShows("I am bob"));
                  PCHeadlessQueueKeys(kEsc);
              });
    Run(script);
    EXPECT_TRUE(Heard().empty()) << "nothing is sent back";
    NWCLEARWATCHES(hConn);
}

// Esc and No go on where the cursor was; a typed ENDCHAT is sent as a line
// and this side stays in the conversation until its own Esc and Yes.
TEST_F(Conversation, EscAsksAndATypedEndChatIsOnlyALine)
{
    Start();
    Script script;
    script.When(Up, "ab" + kEsc)
        .When([] { return ScreenShows("End Chat"); }, "n\r")
        .When([] { return true; },
              [] {
                  EXPECT_FALSE(ScreenShows("End Chat"));
                  EXPECT_TRUE(CursorAt(3, 23));
                  PCHeadlessQueueKeys("\b\bENDCHAT\r");
              })
        .When([] { return TextAt(1, 13, 7) == "ENDCHAT"; }, [] {})
        .When([&] { return Heard().size() == 1; }, [] { EXPECT_TRUE(Up()); })
        .When([] { return true; }, EndChat());
    Run(script);
    EXPECT_EQ(Heard(), (std::vector<std::string>{"ENDCHAT", "ENDCHAT"}));
}

// The peer's last line and this side's Yes in one pass: the line is still
// taken in, and the peer's ENDCHAT still gets its message.
TEST_F(Conversation, APacketInTheLastPassIsStillTakenIn)
{
    Start();
    Script script;
    script
        .When(Up,
              [&] {
                  Say("ENDCHAT");
                  EXPECT_TRUE(PumpUntil([] { return RecvECB.inUseFlag == 0; }));
                  PCHeadlessQueueKeys(EndChat());
              })
        .When([] { return ScreenShows("Recipient Has Disconnected."); }, kEsc);
    Run(script);
    EXPECT_EQ(Heard(), std::vector<std::string>{"ENDCHAT"});
}

namespace {

const std::string kPgUp = Key(0xE0, 0x49);
const std::string kPgDn = Key(0xE0, 0x51);
const std::string kCtrlPgUp = Key(0xE0, 0x84);
const std::string kCtrlPgDn = Key(0xE0, 0x76);
const std::string kEnd = Key(0xE0, 0x4F);

// The first 10 columns of a pane's rows, a scrolled row's 0 cells shown as
// the blanks they are.
std::vector<std::string> PaneRows(int iFirstRow, int iLastRow)
{
    std::vector<std::string> rows;
    for (int y = iFirstRow; y <= iLastRow; ++y) {
        std::string s = TextAt(1, y, 10);
        std::replace(s.begin(), s.end(), '\0', ' ');
        rows.push_back(s);
    }
    return rows;
}

// The upper pane's rows, 4 to 11 on 25 rows.
std::vector<std::string> UpperPane() { return PaneRows(4, 11); }

// The lines "name first" to "name last", each padded to 10 as the pane shows it.
std::vector<std::string> Lines(const std::string &sName, int iFirst, int iLast)
{
    std::vector<std::string> rows;
    for (int i = iFirst; i <= iLast; ++i) {
        std::string s = sName + " " + std::to_string(i);
        s.resize(10, ' ');
        rows.push_back(s);
    }
    return rows;
}

// The frame's top border from column 1 to 78 as characters.
std::string BorderText(int y) { return TextAt(1, y, 78); }

// A border row of double lines with the label centred on column 40 and,
// when given, a mark ending on column 77.
std::string ExpectedLabelRow(const std::string &sLabel, const std::string &sMark)
{
    std::string s(78, static_cast<char>(0xCD));
    s.replace(static_cast<std::size_t>(40 - static_cast<int>(sLabel.size()) / 2 - 1), sLabel.size(),
              sLabel);
    if (!sMark.empty())
        s.replace(77 - sMark.size(), sMark.size(), sMark);
    return s;
}

}  // namespace

// PgUp looks back a page less one line in the peer's pane, with a mark on
// the frame that says how far; lines that arrive meanwhile leave the view
// where it is and count on the mark; PgDn and End come back, End to the
// newest line with the border as it was.
TEST_F(Conversation, PgUpLooksBackInThePeersPaneAndEndReturns)
{
    Start();
    Script script;
    script
        .When(Up,
              [&] {
                  for (int i = 1; i <= 30; ++i)
                      Say("line " + std::to_string(i));
              })
        .When([] { return TextAt(1, 11, 7) == "line 30"; }, kPgUp)
        .When([] { return TextAt(1, 11, 7) == "line 23"; },
              [&] {
                  EXPECT_EQ(UpperPane(), Lines("line", 16, 23));
                  EXPECT_EQ(BorderText(3), ExpectedLabelRow("bob", " 7 lines back, End: newest "));
                  EXPECT_EQ(PCHeadlessCell(77, 3).uAttr, 0x1F);
                  EXPECT_EQ(PCHeadlessCell(78, 3).uAttr, 0x1E);
                  EXPECT_EQ(PCHeadlessCell(51, 3).uChar, ' ');
                  EXPECT_EQ(PCHeadlessCell(51, 3).uAttr, 0x1F);
                  EXPECT_EQ(PCHeadlessCell(50, 3).uAttr, 0x1E);
                  EXPECT_TRUE(CursorAt(1, 23)) << "the cursor stays on the input line";
                  Say("line 31");
              })
        .When([] { return TextAt(51, 3, 2) == " 8"; },
              [&] {
                  EXPECT_EQ(UpperPane(), Lines("line", 16, 23)) << "the view stays";
                  EXPECT_EQ(BorderText(3), ExpectedLabelRow("bob", " 8 lines back, End: newest "));
                  PCHeadlessQueueKeys(kPgUp + kPgUp + kPgUp + kPgUp);
              })
        .When([] { return TextAt(1, 4, 7) == "line 1 "; },
              [&] {
                  EXPECT_EQ(UpperPane(), Lines("line", 1, 8)) << "no farther than the oldest";
                  EXPECT_EQ(BorderText(3), ExpectedLabelRow("bob", " 23 lines back, End: newest "));
                  PCHeadlessQueueKeys(kPgDn);
              })
        .When([] { return TextAt(1, 4, 7) == "line 8 "; },
              [&] {
                  EXPECT_EQ(UpperPane(), Lines("line", 8, 15));
                  PCHeadlessQueueKeys(kEnd);
              })
        .When([] { return TextAt(1, 11, 7) == "line 31"; },
              [&] {
                  EXPECT_EQ(UpperPane(), Lines("line", 24, 31));
                  EXPECT_EQ(BorderText(3), ExpectedLabelRow("bob", ""));
                  EXPECT_EQ(PCHeadlessCell(60, 3).uAttr, 0x1E);
                  Say("line 32");
              })
        .When([] { return TextAt(1, 11, 7) == "line 32"; },
              [&] {
                  EXPECT_EQ(UpperPane(), Lines("line", 25, 32)) << "live again";
                  PCHeadlessQueueKeys(EndChat());
              });
    Run(script);
}

// The pane keeps its last 1,000 lines: of 1,200, looking back as far as
// it goes shows line 201 on its first row, and 202 once one more has come;
// typing brings it back.
TEST_F(Conversation, APaneKeepsItsLastThousandLines)
{
    Start();
    Script script;
    for (int iBatch = 0; iBatch < 12; ++iBatch) {
        auto say = [this, iBatch] {
            for (int i = 100 * iBatch + 1; i <= 100 * (iBatch + 1); ++i)
                Say("keep " + std::to_string(i));
        };
        if (iBatch == 0)
            script.When(Up, say);
        else
            script.When(
                [iBatch] {
                    return PaneRows(11, 11)[0] == Lines("keep", 100 * iBatch, 100 * iBatch)[0];
                },
                say);
    }
    std::string sBack;
    for (int i = 0; i < 150; ++i)
        sBack += kPgUp;
    script.When([] { return TextAt(1, 11, 9) == "keep 1200"; }, sBack)
        .When([] { return TextAt(1, 4, 9) == "keep 201 "; },
              [this] {
                  EXPECT_EQ(UpperPane(), Lines("keep", 201, 208));
                  EXPECT_EQ(BorderText(3),
                            ExpectedLabelRow("bob", " 992 lines back, End: newest "));
                  Say("keep 1201");
              })
        .When([] { return TextAt(1, 4, 9) == "keep 202 "; },
              [] {
                  EXPECT_EQ(UpperPane(), Lines("keep", 202, 209)) << "the oldest went";
                  EXPECT_EQ(BorderText(3),
                            ExpectedLabelRow("bob", " 992 lines back, End: newest "));
                  PCHeadlessQueueKeys("x");
              })
        .When([] { return TextAt(1, 11, 9) == "keep 1201"; },
              [] {
                  EXPECT_EQ(UpperPane(), Lines("keep", 1194, 1201));
                  EXPECT_EQ(BorderText(3), ExpectedLabelRow("bob", ""));
                  EXPECT_STREQ(Buffer, "x");
                  PCHeadlessQueueKeys("\b" + EndChat());
              });
    Run(script);
}

// Ctrl-PgUp and Ctrl-PgDn look back in one's own pane a page at a time,
// Ctrl-Up and Ctrl-Down a line, its mark on the "YOU" divider; Enter sends
// the line and shows the newest again.
TEST_F(Conversation, CtrlPgUpLooksBackInOwnPane)
{
    Start();
    std::string sKeys;
    for (int i = 1; i <= 20; ++i)
        sKeys += "own " + std::to_string(i) + "\r";
    auto lowerPane = [] { return PaneRows(13, 21); };
    Script script;
    script.When(Up, sKeys)
        .When([] { return TextAt(1, 21, 6) == "own 20"; }, kCtrlPgUp)
        .When([] { return TextAt(1, 21, 6) == "own 12"; },
              [&] {
                  EXPECT_EQ(lowerPane(), Lines("own", 4, 12));
                  std::string sRow(78, static_cast<char>(0xCD));
                  sRow.replace(38, 3, "YOU");
                  const std::string sMark = " 8 lines back, End: newest ";
                  sRow.replace(77 - sMark.size(), sMark.size(), sMark);
                  EXPECT_EQ(BorderText(12), sRow);
                  EXPECT_EQ(PCHeadlessCell(0, 12).uChar, 0xCC);
                  EXPECT_EQ(PCHeadlessCell(79, 12).uChar, 0xB9);
                  EXPECT_EQ(TextAt(51, 3, 6), std::string(6, static_cast<char>(0xCD)))
                      << "the peer's pane is not looking back";
                  PCHeadlessQueueKeys(kCtrlPgDn);
              })
        .When([] { return TextAt(1, 21, 6) == "own 20"; },
              [&] {
                  EXPECT_EQ(lowerPane(), Lines("own", 12, 20));
                  PCHeadlessQueueKeys(Key(0xE0, 0x8D) + Key(0xE0, 0x8D) + Key(0xE0, 0x91));
              })
        .When([] { return TextAt(1, 21, 6) == "own 19"; },
              [&] {
                  EXPECT_EQ(lowerPane(), Lines("own", 11, 19)) << "Ctrl-Up twice, Ctrl-Down once";
                  PCHeadlessQueueKeys(kCtrlPgUp + "more\r");
              })
        .When([] { return TextAt(1, 21, 4) == "more"; },
              [&] {
                  std::vector<std::string> expected = Lines("own", 13, 20);
                  expected.push_back("more      ");
                  EXPECT_EQ(lowerPane(), expected);
                  PCHeadlessQueueKeys(EndChat());
              });
    Run(script);
}

// Two screens a user cannot tell apart: the same characters (0 shows as a
// blank) and colours, a blank's foreground aside, since it cannot show.
bool LooksTheSame(const std::vector<PCCell> &a, const std::vector<PCCell> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool bBlankA = a[i].uChar == 0 || a[i].uChar == ' ';
        const bool bBlankB = b[i].uChar == 0 || b[i].uChar == ' ';
        if (bBlankA != bBlankB)
            return false;
        const uint8_t uMask = bBlankA ? 0xF0 : 0xFF;
        if ((!bBlankA && a[i].uChar != b[i].uChar) || (a[i].uAttr & uMask) != (b[i].uAttr & uMask))
            return false;
    }
    return true;
}

// The window made 120 x 40 in the middle of a conversation: the frame fills
// it, the panes are taller and show more of what they keep, the pane that
// looks back stays as far back with its mark, the half-typed line stays;
// back at 80 x 25 the screen is exactly what it was, and a line typed on
// goes out whole.
TEST_F(Conversation, ThePanesFollowTheWindowsSize)
{
    Start();
    std::vector<PCCell> before;
    std::string sOwn;
    for (int i = 1; i <= 12; ++i)
        sOwn += "own " + std::to_string(i) + "\r";
    Script script;
    script
        .When(Up,
              [&] {
                  for (int i = 1; i <= 30; ++i)
                      Say("line " + std::to_string(i));
                  PCHeadlessQueueKeys(sOwn);
              })
        .When([] { return TextAt(1, 11, 7) == "line 30" && TextAt(1, 21, 6) == "own 12"; },
              "half" + kPgUp)
        .When([] { return TextAt(1, 23, 4) == "half" && TextAt(1, 11, 7) == "line 23"; },
              [&] {
                  before = Snapshot();
                  PCHeadlessResize(120, 40);
              })
        .When([] { return TextAt(59, 20, 3) == "YOU"; },
              [&] {
                  EXPECT_EQ(wDispWidth, 120);
                  EXPECT_EQ(iTopSY, 4);
                  EXPECT_EQ(iTopDY, 19);
                  EXPECT_EQ(iBotSY, 21);
                  EXPECT_EQ(iBotDY, 36);
                  EXPECT_EQ(PaneRows(4, 19), Lines("line", 8, 23)) << "as far back, more shown";
                  EXPECT_EQ(TextAt(91, 3, 27), " 7 lines back, End: newest ");
                  EXPECT_EQ(PCHeadlessCell(119, 3).uChar, 0xBB);
                  std::vector<std::string> own = Lines("own", 1, 12);
                  own.resize(16, std::string(10, ' '));
                  EXPECT_EQ(PaneRows(21, 36), own);
                  EXPECT_EQ(TextAt(57, 37, 7), "MESSAGE");
                  EXPECT_EQ(TextAt(1, 38, 5), "half ");
                  EXPECT_EQ(PCHeadlessCell(119, 39).uChar, 0xBC);
                  EXPECT_TRUE(CursorAt(5, 38));
                  PCHeadlessResize(80, 25);
              })
        .When([] { return TextAt(39, 12, 3) == "YOU"; },
              [&] {
                  EXPECT_TRUE(LooksTheSame(Snapshot(), before)) << "not the screen of before";
                  EXPECT_TRUE(CursorAt(5, 23));
                  PCHeadlessResize(70, 20);
                  PCHeadlessQueueKeys(" done\r");
              })
        .When([&] { return Heard().size() == 13; },
              [&] {
                  EXPECT_EQ(Heard().back(), "half done");
                  EXPECT_EQ(wDispWidth, 80) << "too small a window is not taken";
                  PCHeadlessQueueKeys(EndChat());
              });
    Run(script);
}
