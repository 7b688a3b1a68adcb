// The chat link between this station and a fake peer on a real server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/ipxcode.h"
#include "netware/netware.h"
#include "station.h"

using namespace apptest;

namespace {

const uint8_t kNetwork[4] = {0x00, 0x00, 0x00, 0x01};

class IPXLink : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override { StartApp(server, "alice"); }
    void TearDown() override {}

    // This station's node, as the server gives it to others.
    std::array<uint8_t, 6> OwnNode(FakeStation &peer)
    {
        const auto wConn = peer.ConnectionOf("alice");
        EXPECT_TRUE(wConn.has_value());
        const auto node = peer.NodeOf(wConn.value_or(0));
        EXPECT_TRUE(node.has_value());
        return node.value_or(std::array<uint8_t, 6>{});
    }

    // The next text from the peer, or "<none>".
    std::string NextText()
    {
        char szText[CHAT_TEXT_SIZE];
        if (!PumpUntil([] { return ReceivedData() != 0; }))
            return "<none>";
        ReceiveData(szText);
        return std::string(szText);
    }

    Server server;
};

}  // namespace

TEST_F(IPXLink, SetupAddressesThePeerOnTheChatSocket)
{
    FakeStation bob(server, "bob");
    ASSERT_EQ(IPXSetup(bob.Connection()), 1);

    const auto *pSocket = reinterpret_cast<const uint8_t *>(&Socket);
    EXPECT_EQ(pSocket[0], 0x53);
    EXPECT_EQ(pSocket[1], 0x4B);
    EXPECT_EQ(0, std::memcmp(SendHeader.destination.network, kNetwork, 4));
    EXPECT_EQ(0, std::memcmp(SendHeader.destination.node, bob.Node().data(), 6));
    EXPECT_EQ(SendHeader.destination.socket[0], 0x53);
    EXPECT_EQ(SendHeader.destination.socket[1], 0x4B);
    EXPECT_EQ(0, std::memcmp(&DstAddr, &SendHeader.destination, 12));
    // On this station's own network the peer is its own immediate address.
    EXPECT_EQ(0, std::memcmp(SendECB.immediateAddress, bob.Node().data(), 6));
    for (const ECB *pECB : {&SendECB, &RecvECB}) {
        EXPECT_EQ(pECB->socketNumber, Socket);
        EXPECT_EQ(pECB->fragmentCount, 2);
        EXPECT_EQ(pECB->fragmentDescriptor[0].size, 30);
        EXPECT_EQ(pECB->fragmentDescriptor[1].size, 80);
        EXPECT_EQ(pECB->ESRAddress, nullptr);
    }
    EXPECT_NE(RecvECB.inUseFlag, 0) << "a receive is posted";
    EXPECT_EQ(SentPacket(), 1);
    IPXShutDown();
}

// One chat packet: 110 bytes, type 0, both sockets 0x534B, the text and
// its 0, and nothing of an earlier, longer line after it.
TEST_F(IPXLink, SentTextsArriveWhole)
{
    FakeStation bob(server, "bob");
    ASSERT_EQ(IPXSetup(bob.Connection()), 1);
    SendData("a longer line first");
    SendData("hi");
    SendData("");
    ASSERT_TRUE(PumpUntil([&] {
        bob.Poll();
        return bob.Packets().size() == 3;
    }));
    EXPECT_TRUE(PumpUntil([] { return SentPacket() != 0; }));

    const Packet &hi = bob.Packets()[1];
    EXPECT_EQ(hi.header[2], 0x00);
    EXPECT_EQ(hi.header[3], 110);
    EXPECT_EQ(hi.header[5], 0) << "packet type";
    EXPECT_EQ(hi.header[16], 0x53);
    EXPECT_EQ(hi.header[17], 0x4B);
    EXPECT_EQ(hi.header[28], 0x53);
    EXPECT_EQ(hi.header[29], 0x4B);
    EXPECT_EQ(0, std::memcmp(hi.header.data() + 6, kNetwork, 4));
    EXPECT_EQ(0, std::memcmp(hi.header.data() + 10, bob.Node().data(), 6));
    ASSERT_EQ(hi.payload.size(), 80u);
    EXPECT_EQ(hi.text, "hi");
    for (std::size_t i = 2; i < hi.payload.size(); ++i)
        EXPECT_EQ(hi.payload[i], 0) << "byte " << i;

    EXPECT_EQ(bob.Packets()[0].text, "a longer line first");
    EXPECT_EQ(bob.Packets()[2].text, "");
    EXPECT_EQ(bob.Packets()[2].payload.at(0), 0);
    IPXShutDown();
}

TEST_F(IPXLink, ReceivesThePeersTexts)
{
    FakeStation bob(server, "bob");
    ASSERT_EQ(IPXSetup(bob.Connection()), 1);
    const auto node = OwnNode(bob);
    EXPECT_EQ(ReceivedData(), 0);
    bob.SendTo(node, "CONNECT");
    EXPECT_EQ(NextText(), "CONNECT");
    bob.SendTo(node, "");
    EXPECT_EQ(NextText(), "");
    IPXShutDown();
}

// Never read past the 80 bytes: a payload without a 0 ends at byte 79.
TEST_F(IPXLink, APayloadWithoutItsZeroIsEndedAtItsLastByte)
{
    FakeStation bob(server, "bob");
    ASSERT_EQ(IPXSetup(bob.Connection()), 1);
    bob.SendTo(OwnNode(bob), std::string(80, 'x'));
    EXPECT_EQ(NextText(), std::string(79, 'x'));
    IPXShutDown();
}

TEST_F(IPXLink, APacketFromAThirdStationIsDroppedAndDoesNotBlockThePeer)
{
    FakeStation bob(server, "bob");
    FakeStation carol(server, "carol");
    ASSERT_EQ(IPXSetup(bob.Connection()), 1);
    const auto node = OwnNode(bob);
    carol.SendTo(node, "not for you");
    // Long enough for carol's packet to land and be dropped.
    EXPECT_FALSE(PumpUntil([] { return ReceivedData() != 0; }, 300));
    bob.SendTo(node, "from bob");
    EXPECT_EQ(NextText(), "from bob");
    IPXShutDown();
}

// A station of a version that does not seal is no peer: the link to it is
// not opened (the call says "Could not make connection."), and what it
// sends in the plain form is dropped.
TEST_F(IPXLink, AStationThatDoesNotSealIsNoPeer)
{
    FakeStation old(server, "bob");
    const auto node = OwnNode(old);
    ASSERT_TRUE(old.RegisterWithoutKey());
    EXPECT_EQ(IPXSetup(old.Connection()), 0);

    FakeStation bob(server, "carol");
    ASSERT_EQ(IPXSetup(bob.Connection()), 1);
    bob.SendPlainTo(node, "the plain form");
    EXPECT_FALSE(PumpUntil([] { return ReceivedData() != 0; }, 300));
    bob.SendTo(node, "sealed");
    EXPECT_EQ(NextText(), "sealed");
    IPXShutDown();
}

// Every failure leaves the socket closed, so the next set-up opens it again.
TEST_F(IPXLink, SetupAfterAFailedOneOpensTheSocketAgain)
{
    FakeStation nobody(server, "carol", false);  // logged in, no IPX address
    EXPECT_EQ(IPXSetup(nobody.Connection()), 0);
    EXPECT_EQ(IPXSetup(999), 0);
    FakeStation bob(server, "bob");
    ASSERT_EQ(IPXSetup(bob.Connection()), 1);
    bob.SendTo(OwnNode(bob), "still works");
    EXPECT_EQ(NextText(), "still works");
    IPXShutDown();

    uint16_t wSocket = NWWORDSWAP(0x534B);
    EXPECT_EQ(IPXOpenSocket(&wSocket, 0), 0) << "shut-down closed the socket";
    IPXCloseSocket(wSocket);
}
