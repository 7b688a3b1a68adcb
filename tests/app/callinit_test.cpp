// Call set-up between this station and a fake peer on a real server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/callinit.h"
#include "app/ipxcode.h"
#include "netware/netware.h"
#include "station.h"

using namespace apptest;

namespace {

constexpr int32_t kStart = 1000000;

class CallSetUp : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override
    {
        StartApp(server, "alice");
        PCHeadlessSetClock(kStart);
        desktop = Snapshot();
    }

    // This station's node, as the peer finds it through the server.
    std::array<uint8_t, 6> AliceNode(FakeStation &peer)
    {
        return peer.NodeOf(peer.ConnectionOf("alice").value_or(0))
            .value_or(std::array<uint8_t, 6>{});
    }

    // Keeps IPX busy until the packet just sent has completed this
    // station's posted receive, so that it waits in the same pass as a key.
    static void LetThePacketLand()
    {
        EXPECT_TRUE(PumpUntil([] { return RecvECB.inUseFlag == 0; }));
    }

    static std::vector<std::string> Texts(const FakeStation &peer)
    {
        std::vector<std::string> texts;
        for (const Packet &packet : peer.Packets())
            texts.push_back(packet.text);
        return texts;
    }

    Server server;
    std::vector<PCCell> desktop;
};

bool Waiting() { return ScreenShows("Waiting For Connection..."); }
bool Establishing() { return ScreenShows("Establishing Connection..."); }
bool Talking() { return TextAt(39, 12, 3) == "YOU"; }

}  // namespace

// Accepting: the caller has gone. (A caller of a user who is not running
// Quillor is told more, below.)
TEST_F(CallSetUp, AUserWithoutAConnectionIsNotLoggedIn)
{
    for (auto fnCall : {AcceptCall}) {
        Script script;
        script.When([] { return ScreenShows("User is not logged in."); },
                    [] {
                        EXPECT_EQ(TextAt(28, 13, 22), "User is not logged in.");
                        PCHeadlessQueueKeys(kEsc);
                    });
        fnCall("carol");
        EXPECT_TRUE(script.Finished());
        EXPECT_TRUE(SameCells(Snapshot(), desktop));
    }
}

// The caller of a user who is not running Quillor is told that the user
// will see the call, which the server keeps for them: a box at columns 23
// to 56, rows 10 to 16, its two lines from column 25 of rows 12 and 13.
TEST_F(CallSetUp, ACallerOfAUserNotRunningQuillorIsToldTheUserWillSeeIt)
{
    Script script;
    script.When([] { return ScreenShows("They will see that you called."); },
                [] {
                    EXPECT_EQ(TextAt(25, 12, 22), "User is not logged in.");
                    EXPECT_EQ(TextAt(25, 13, 30), "They will see that you called.");
                    EXPECT_EQ(PCHeadlessCell(25, 13).uAttr, 0x5F);
                    EXPECT_EQ(PCHeadlessCell(23, 10).uChar, 0xDA);
                    EXPECT_EQ(PCHeadlessCell(56, 16).uChar, 0xD9);
                    PCHeadlessQueueKeys(kEsc);
                });
    MakeCall("carol");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    FakeStation carol(server, "carol");
    fsp::Frame reply;
    ASSERT_TRUE(carol.Ask(fsp::kGetMissedCalls, {}, reply));
    fsp::MissedCallsReply missed;
    ASSERT_TRUE(fsp::decodePayload(reply.payload, missed));
    ASSERT_EQ(missed.calls.size(), 1u);
    EXPECT_EQ(missed.calls[0].caller, "alice");
}

// A user who takes no calls now is not called at all: the caller is told
// at once, and no request reaches the user's stations.
TEST_F(CallSetUp, AUserWhoTakesNoCallsIsNotCalled)
{
    FakeStation bob(server, "bob");
    fsp::Frame reply;
    ASSERT_TRUE(
        bob.Ask(fsp::kSetCalls, fsp::encodePayload(fsp::CallsPayload{fsp::kCallsOff}), reply));
    Script script;
    script.EveryPass([&] { bob.Poll(); });
    script.When([] { return ScreenShows("bob is not taking calls now."); },
                [] {
                    EXPECT_FALSE(Waiting());
                    EXPECT_EQ(TextAt(26, 13, 28), "bob is not taking calls now.");
                    EXPECT_EQ(PCHeadlessCell(26, 13).uAttr, 0x5F);
                    EXPECT_EQ(PCHeadlessCell(24, 11).uChar, 0xDA);
                    PCHeadlessQueueKeys(kEsc);
                });
    MakeCall("bob");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    bob.Poll();
    EXPECT_TRUE(bob.Broadcasts().empty());
    EXPECT_TRUE(bob.Packets().empty());
}

// While the caller waits: the line between the two says when the called
// user is in another call, and goes when the call is over; calls turned
// off end the wait with the reason.
TEST_F(CallSetUp, TheWaitSaysWhenTheUserIsInAnotherCallAndEndsAtNotNow)
{
    FakeStation bob(server, "bob");
    FakeStation carol(server, "carol");
    fsp::Frame reply;
    const fsp::Bytes watchBobsCaller =
        fsp::encodePayload(fsp::ConnectionRequest{carol.Connection()});
    ASSERT_TRUE(bob.Ask(fsp::kWatchConnection, watchBobsCaller, reply));  // bob talks to carol
    int32_t tNow = kStart;
    Script script;
    script.EveryPass([&] { bob.Poll(); });
    script
        .When([] { return ScreenShows("In another call now."); },
              [&] {
                  EXPECT_EQ(TextAt(27, 12, 25), "Waiting For Connection...");
                  EXPECT_EQ(TextAt(27, 13, 20), "In another call now.");
                  EXPECT_EQ(PCHeadlessCell(27, 13).uAttr, 0x1F);
                  ASSERT_TRUE(bob.Ask(fsp::kWatchConnection,
                                      fsp::encodePayload(fsp::ConnectionRequest{0}), reply));
                  PCHeadlessSetClock(tNow += 1);
              })
        .When([] { return !ScreenShows("In another call now."); },
              [&] {
                  EXPECT_EQ(TextAt(27, 13, 20), std::string(20, ' '));
                  EXPECT_EQ(PCHeadlessCell(27, 13).uAttr, 0x1F);
                  ASSERT_TRUE(bob.Ask(fsp::kSetCalls,
                                      fsp::encodePayload(fsp::CallsPayload{fsp::kCallsOff}),
                                      reply));
                  PCHeadlessSetClock(tNow += 1);
              })
        .When([] { return ScreenShows("bob is not taking calls now."); }, kEsc);
    MakeCall("bob");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
}

// Logged in but without an IPX address: no link, and the socket is left
// closed for the next call.
TEST_F(CallSetUp, AStationWithoutAnAddressCannotBeReached)
{
    FakeStation bob(server, "bob", false);
    for (auto fnCall : {MakeCall, AcceptCall}) {
        Script script;
        script.When([] { return ScreenShows("Could not make connection."); },
                    [] {
                        EXPECT_EQ(TextAt(27, 13, 26), "Could not make connection.");
                        PCHeadlessQueueKeys(kEsc);
                    });
        fnCall("bob");
        EXPECT_TRUE(script.Finished());
        EXPECT_TRUE(SameCells(Snapshot(), desktop));
    }
    uint16_t wSocket = NWWORDSWAP(0x534B);
    EXPECT_EQ(IPXOpenSocket(&wSocket, 0), 0);
    IPXCloseSocket(wSocket);
}

// The 31 x 7 window at columns 24 to 54, rows 10 to 16, its lines from
// column 27 of rows 12 and 14; the request goes out at once; Esc cancels
// without a word to the peer.
TEST_F(CallSetUp, TheCallerWaitsWithItsRequestOutUntilEsc)
{
    FakeStation bob(server, "bob");
    Script script;
    script.EveryPass([&] { bob.Poll(); });
    script
        .When(Waiting,
              [] {
                  EXPECT_EQ(TextAt(27, 12, 25), "Waiting For Connection...");
                  EXPECT_EQ(TextAt(27, 14, 20), "     [ESC] To Cancel");
                  EXPECT_EQ(PCHeadlessCell(27, 12).uAttr, 0x1F);
                  EXPECT_EQ(PCHeadlessCell(24, 10).uChar, 0xDA);
                  EXPECT_EQ(PCHeadlessCell(54, 16).uChar, 0xD9);
              })
        .When([&] { return !bob.Broadcasts().empty(); },
              [&] {
                  EXPECT_EQ(bob.Broadcasts().front(), "Chat request from: alice");
                  PCHeadlessQueueKeys("x" + kEsc);
              });
    MakeCall("bob");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    bob.Poll();
    EXPECT_TRUE(bob.Packets().empty());
    EXPECT_EQ(bob.Broadcasts().size(), 1u);
}

// Every 20 seconds of the clock, not before.
TEST_F(CallSetUp, TheRequestIsRepeatedAfterTwentySeconds)
{
    FakeStation bob(server, "bob");
    int64_t tMark = 0;
    Script script;
    script.EveryPass([&] { bob.Poll(); });
    script
        .When([&] { return bob.Broadcasts().size() == 1; },
              [&] {
                  PCHeadlessSetClock(kStart + 19);
                  tMark = NowMs();
              })
        .When([&] { return NowMs() > tMark + 300; },
              [&] {
                  EXPECT_EQ(bob.Broadcasts().size(), 1u) << "no second request before 20 s";
                  PCHeadlessSetClock(kStart + 20);
              })
        .When([&] { return bob.Broadcasts().size() == 2; },
              [&] {
                  PCHeadlessSetClock(kStart + 39);
                  tMark = NowMs();
              })
        .When([&] { return NowMs() > tMark + 300; },
              [&] {
                  EXPECT_EQ(bob.Broadcasts().size(), 2u);
                  PCHeadlessSetClock(kStart + 40);
              })
        .When([&] { return bob.Broadcasts().size() == 3; }, kEsc);
    MakeCall("bob");
    EXPECT_TRUE(script.Finished());
    for (const std::string &text : bob.Broadcasts())
        EXPECT_EQ(text, "Chat request from: alice");
}

// Any other text is dropped; "CONNECT" gets "ACK" and the conversation,
// even with an Esc pressed in the same pass.
TEST_F(CallSetUp, ConnectWinsOverAnEscInTheSamePass)
{
    FakeStation bob(server, "bob");
    Script script;
    script.EveryPass([&] { bob.Poll(); });
    int64_t tSent = 0;
    script
        .When([&] { return Waiting() && !bob.Broadcasts().empty(); },
              [&] {
                  bob.SendTo(AliceNode(bob), "connect");
                  bob.SendTo(AliceNode(bob), "CONNECT ");
                  tSent = NowMs();
              })
        // Time for both to be taken in and dropped: the window stays.
        .When([&] { return NowMs() > tSent + 300; },
              [&] {
                  EXPECT_TRUE(Waiting());
                  bob.SendTo(AliceNode(bob), "CONNECT");
                  LetThePacketLand();
                  PCHeadlessQueueKeys(kEsc);
              })
        .When(Talking,
              [&] {
                  EXPECT_TRUE(TextAt(39, 3, 3) == "bob");
                  bob.SendTo(AliceNode(bob), "ENDCHAT");
              })
        .When([] { return ScreenShows("Recipient Has Disconnected."); }, kEsc);
    MakeCall("bob");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    bob.Poll();
    EXPECT_EQ(Texts(bob), std::vector<std::string>{"ACK"});
}

// The called side sends "CONNECT" once and waits for "ACK".
TEST_F(CallSetUp, TheCalledSideSendsConnectAndWaitsForAck)
{
    FakeStation bob(server, "bob");
    Script script;
    script.EveryPass([&] { bob.Poll(); });
    script
        .When([&] { return Establishing() && !bob.Packets().empty(); },
              [&] {
                  EXPECT_EQ(TextAt(27, 12, 26), "Establishing Connection...");
                  EXPECT_EQ(TextAt(27, 14, 20), "     [ESC] To Cancel");
                  bob.SendTo(AliceNode(bob), "CONNECT");
                  bob.SendTo(AliceNode(bob), "ACK");
              })
        .When(Talking, [&] { bob.SendTo(AliceNode(bob), "ENDCHAT"); })
        .When([] { return ScreenShows("Recipient Has Disconnected."); }, kEsc);
    AcceptCall("bob");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    EXPECT_EQ(Texts(bob), std::vector<std::string>{"CONNECT"});
    EXPECT_TRUE(bob.Broadcasts().empty());
}

TEST_F(CallSetUp, EscCancelsTheCalledSidesWait)
{
    FakeStation bob(server, "bob");
    Script script;
    script.EveryPass([&] { bob.Poll(); });
    script.When([&] { return Establishing() && !bob.Packets().empty(); }, kEsc);
    AcceptCall("bob");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    bob.Poll();
    EXPECT_EQ(Texts(bob), std::vector<std::string>{"CONNECT"});
}

TEST_F(CallSetUp, ConnectionLookUpGivesTheFirstConnection)
{
    FakeStation bob1(server, "bob");
    FakeStation bob2(server, "bob");
    uint16_t wConn = 0;
    ASSERT_EQ(GetUserConnection("bob", &wConn), 1);
    EXPECT_EQ(wConn, std::min(bob1.Connection(), bob2.Connection()));
    wConn = 777;
    EXPECT_EQ(GetUserConnection("carol", &wConn), 0);
    EXPECT_EQ(GetUserConnection("nobody-at-all", &wConn), 0);
    EXPECT_EQ(wConn, 777) << "nothing written for a user without a connection";
}

// A failing look-up is never taken for a connection.
TEST_F(CallSetUp, AFailedLookUpIsNoConnection)
{
    FakeStation bob(server, "bob");
    server.Kill();
    uint16_t wConn = 777;
    EXPECT_EQ(GetUserConnection("bob", &wConn), 0);
    EXPECT_EQ(wConn, 777);
}

// Every station of the called user gets the request; the one that answers
// first is the peer, and the others are not heard in the conversation.
TEST_F(CallSetUp, EveryStationOfTheCalledUserIsCalledAndTheFirstToAnswerIsThePeer)
{
    FakeStation bob1(server, "bob");
    FakeStation bob2(server, "bob");
    Script script;
    script.EveryPass([&] {
        bob1.Poll();
        bob2.Poll();
    });
    script
        .When([&] { return !bob1.Broadcasts().empty() && !bob2.Broadcasts().empty(); },
              [&] {
                  EXPECT_EQ(bob1.Broadcasts().front(), "Chat request from: alice");
                  EXPECT_EQ(bob2.Broadcasts().front(), "Chat request from: alice");
                  bob2.SendTo(AliceNode(bob2), "CONNECT");
              })
        .When(Talking,
              [&] {
                  bob1.SendTo(AliceNode(bob1), "not the peer");
                  bob2.SendTo(AliceNode(bob2), "the peer");
              })
        .When([] { return TextAt(1, 4, 8) == "the peer"; },
              [&] {
                  EXPECT_EQ(Row(5).substr(1, 12), std::string(12, ' '));
                  bob2.SendTo(AliceNode(bob2), "ENDCHAT");
              })
        .When([] { return ScreenShows("Recipient Has Disconnected."); }, kEsc);
    MakeCall("bob");
    EXPECT_TRUE(script.Finished());
    bob1.Poll();
    bob2.Poll();
    EXPECT_TRUE(Texts(bob1).empty());
    EXPECT_EQ(Texts(bob2), std::vector<std::string>{"ACK"});
    EXPECT_EQ(bob1.Broadcasts().size(), 1u);
}

// The called side says "CONNECT" to every station of the caller and takes
// the "ACK" of whichever is calling.
TEST_F(CallSetUp, TheCalledSideSaysConnectToEveryStationOfTheCaller)
{
    FakeStation bob1(server, "bob");
    FakeStation bob2(server, "bob");
    Script script;
    script.EveryPass([&] {
        bob1.Poll();
        bob2.Poll();
    });
    script
        .When([&] { return !bob1.Packets().empty() && !bob2.Packets().empty(); },
              [&] { bob1.SendTo(AliceNode(bob1), "ACK"); })
        .When(Talking, [&] { bob1.SendTo(AliceNode(bob1), "ENDCHAT"); })
        .When([] { return ScreenShows("Recipient Has Disconnected."); }, kEsc);
    AcceptCall("bob");
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(Texts(bob1), std::vector<std::string>{"CONNECT"});
    EXPECT_EQ(Texts(bob2), std::vector<std::string>{"CONNECT"});
}

// The caller has gone (logged out) and another process speaks from its old
// port: its "ACK" starts no conversation, nor does its "CONNECT".
TEST_F(CallSetUp, AWordFromTheAddressOfAStationThatHasLoggedOutStartsNothing)
{
    for (auto fnCall : {AcceptCall, MakeCall}) {
        FakeStation bob(server, "bob");
        FakeStation carol(server, "carol");
        const std::string sWord = fnCall == AcceptCall ? "ACK" : "CONNECT";
        int64_t tSent = 0;
        Script script;
        script.EveryPass([&] { bob.Poll(); });
        script
            .When([&] { return !bob.Packets().empty() || !bob.Broadcasts().empty(); },
                  [&] {
                      const auto node = AliceNode(bob);
                      bob.LogOut();
                      EXPECT_TRUE(PumpUntil([&] { return !carol.ConnectionOf("bob"); }));
                      bob.SendTo(node, sWord);
                      tSent = NowMs();
                  })
            .When([&] { return NowMs() > tSent + 300; },
                  [&] {
                      EXPECT_FALSE(Talking()) << sWord;
                      PCHeadlessQueueKeys(kEsc);
                  });
        fnCall("bob");
        EXPECT_TRUE(script.Finished()) << sWord;
        EXPECT_TRUE(SameCells(Snapshot(), desktop)) << sWord;
    }
}
