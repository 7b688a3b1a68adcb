// The IPX driver inside this process: the datagram decoder, sockets, local
// targets, and packets to and from a bare UDP socket the test holds, which
// plays the other end of the wire: a station with a key pair of its own,
// whose public key the driver is given as NWGETINETADDR gives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "netware/ipxseal.h"
#include "netware/ipxwire.h"
#include "netware/netware.h"
#include "netware/nwinternal.h"
#include "pc/pc.h"
#include "support/child.h"

namespace {

using ipxwire::Verdict;

// Builds a zeroed packet whose length field is set apart from its real size, so a test can make
// the two disagree. The destination socket defaults to the chat's 0x534B.
std::vector<uint8_t> Packet(std::size_t size, uint16_t lengthField, uint8_t socketHi = 0x53,
                            uint8_t socketLo = 0x4B) {
    std::vector<uint8_t> bytes(size, 0);
    // Sizes too short to hold a field are allowed; the field is then left out instead of being
    // written past the end.
    if (size >= 4) {
        bytes[2] = static_cast<uint8_t>(lengthField >> 8);
        bytes[3] = static_cast<uint8_t>(lengthField & 0xFF);
    }
    if (size >= 18) {
        bytes[16] = socketHi;
        bytes[17] = socketLo;
    }
    return bytes;
}

TEST(IPXDatagramDecode, DropsWhatIsNotOneWholePacket) {
    // The sizes sit on both sides of the limits: 29 and 30 around the bare header, 576 and 577
    // around the largest packet. Where the size is at fault the length field agrees with it, so
    // the verdict can have one cause. A field off by one either way is a mismatch.
    struct Case {
        std::size_t size;
        uint16_t lengthField;
        Verdict verdict;
    } cases[] = {
        {0, 0, Verdict::kTooShort},           {29, 29, Verdict::kTooShort},
        {30, 30, Verdict::kAccepted},         {110, 110, Verdict::kAccepted},
        {576, 576, Verdict::kAccepted},       {577, 577, Verdict::kTooLong},
        {110, 111, Verdict::kLengthMismatch}, {110, 109, Verdict::kLengthMismatch},
        {110, 0, Verdict::kLengthMismatch},   {30, 0xFFFF, Verdict::kLengthMismatch},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = Packet(c.size, c.lengthField);
        EXPECT_EQ(ipxwire::DecodeDatagram(bytes).verdict, c.verdict) << "size " << c.size;
    }
}

TEST(IPXDatagramDecode, ReadsTheDestinationHighByteFirst) {
    std::vector<uint8_t> bytes = Packet(110, 110);
    // Byte 5 is the packet type. A value other than 0 shows that it is read and not just left at
    // its default.
    bytes[5] = 4;
    const uint8_t destination[12] = {0, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40, 0x53, 0x4B};
    std::memcpy(&bytes[6], destination, 12);
    ipxwire::DatagramView view = ipxwire::DecodeDatagram(bytes);
    ASSERT_EQ(view.verdict, Verdict::kAccepted);
    EXPECT_EQ(view.length, 110);
    EXPECT_EQ(view.packetType, 4);
    EXPECT_EQ(view.destinationNetwork, (ipxwire::Network{0, 0, 0, 1}));
    EXPECT_EQ(view.destinationNode, (ipxwire::Node{127, 0, 0, 1, 0x9C, 0x40}));
    EXPECT_EQ(view.destinationSocket, (ipxwire::Socket{0x53, 0x4B}));
}

TEST(IPXDatagramStamp, FillsWhatTheSenderOwesAndNothingElse) {
    std::array<uint8_t, 30> header;
    header.fill(0xAA);
    ipxwire::StampHeader(header, 110, {0, 0, 0, 1}, {127, 0, 0, 1, 0x12, 0x34}, {0x53, 0x4B});
    const uint8_t expected[30] = {
        0xFF, 0xFF, 0x00, 0x6E, 0x00, 0xAA,                                       // cs len tc type
        0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,                     // destination
        0xAA, 0xAA, 0xAA,                                                         //
        0,    0,    0,    1,    127,  0,    0,    1,    0x12, 0x34, 0x53, 0x4B};  // source
    EXPECT_EQ(std::memcmp(header.data(), expected, 30), 0);

    ipxwire::OverwriteSource(header, {0, 0, 0, 1}, {10, 1, 2, 3, 0xAB, 0xCD});
    const uint8_t overwritten[12] = {0, 0, 0, 1, 10, 1, 2, 3, 0xAB, 0xCD, 0x53, 0x4B};
    EXPECT_EQ(std::memcmp(header.data() + 18, overwritten, 12), 0);
}

// ---------------------------------------------------------------------------
// The driver

// A bare UDP socket on 127.0.0.1: the far end of the wire.
class Wire {
public:
    Wire() {
        ipxseal::MakeStationKeys(m_keys);
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t length = sizeof m_addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&m_addr), &length);
    }
    ~Wire() { ::close(m_fd); }
    ipxwire::Node Node() const {
        return ipxwire::NodeFromInet(m_addr.sin_addr.s_addr, m_addr.sin_port);
    }
    // Tells the driver this end's key, as the server would, and makes the
    // session with the driver's station.
    void Introduce() {
        IPXLearnPeerKey(Node(), m_keys.publicKey);
        ipxseal::PublicKey station{};
        ASSERT_TRUE(IPXStationPublicKey(station));
        if (!m_session.keys.valid()) {
            ASSERT_TRUE(ipxseal::DeriveSession(m_keys, station, m_session));
        }
    }
    std::vector<uint8_t> Sealed(std::vector<uint8_t> plain) {
        const std::size_t size = plain.size();
        plain.resize(size + ipxseal::kOverhead);
        EXPECT_NE(ipxseal::Seal(m_session, plain, size), 0u);
        return plain;
    }
    void SendSealedTo(const ipxwire::Node &node, const std::vector<uint8_t> &plain) {
        SendTo(node, Sealed(plain));
    }
    // The datagram opened; empty when it does not open.
    std::vector<uint8_t> Opened(std::vector<uint8_t> bytes) {
        std::size_t size = 0;
        if (ipxseal::Open(m_session, bytes, &size) != ipxseal::Verdict::kOpened) {
            return {};
        }
        bytes.resize(size);
        return bytes;
    }
    void SendTo(const ipxwire::Node &node, const std::vector<uint8_t> &bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ipxwire::InetFromNode(node, &to.sin_addr.s_addr, &to.sin_port);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // The next datagram, empty if none within a second.
    std::vector<uint8_t> Receive() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            return {};
        }
        std::vector<uint8_t> bytes(1000);
        ssize_t n = ::recv(m_fd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
    ipxseal::StationKeys m_keys;
    ipxseal::Session m_session;
};

// One link's blocks, laid out as the chat lays out its own.
struct Blocks {
    IPXHeader header{};
    uint8_t buffer[80]{};
    ECB ecb{};
    // A listen still posted must end before its block goes, or the driver
    // would complete a dead block later; closing the socket ends it.
    ~Blocks() {
        if (ecb.inUseFlag != 0) {
            IPXCloseSocket(ecb.socketNumber);
        }
    }
    // Clears the ECB and points it at this object's header and buffer, 30 + 80 = 110 bytes in all.
    // It must not run while the block is posted, because it would wipe the in-use flag. Header and
    // buffer keep their contents, and the object must stay where it is while the driver holds its
    // addresses.
    void Prepare(uint16_t socket) {
        ecb = ECB{};
        ecb.socketNumber = socket;
        ecb.fragmentCount = 2;
        ecb.fragmentDescriptor[0] = {&header, 30};
        ecb.fragmentDescriptor[1] = {buffer, 80};
    }
};

// Points a send or parting block at the station at node, socket 0x534B.
void AddressTo(Blocks &blocks, const ipxwire::Node &node, const char *text) {
    const uint8_t destination[12] = {0,       0,       0,       1,       node[0], node[1],
                                     node[2], node[3], node[4], node[5], 0x53,    0x4B};
    std::memcpy(&blocks.header.destination, destination, 12);
    std::memcpy(blocks.ecb.immediateAddress, node.data(), 6);
    std::strcpy(reinterpret_cast<char *>(blocks.buffer), text);
}

// Written in host order; SetUp swaps it into the order the driver takes.
constexpr uint16_t kChatSocket = 0x534B;

class IPXDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(IPXInitialize() & 0xFF, 0); }
    void SetUp() override {
        m_socket = NWWORDSWAP(kChatSocket);
        ASSERT_EQ(IPXOpenSocket(&m_socket, 0), 0);
        m_wire.Introduce();
    }
    void TearDown() override { IPXCloseSocket(m_socket); }

    // Sends one chat packet to the wire and gives what arrived there, opened.
    std::vector<uint8_t> SendToWire(const char *text) {
        return m_wire.Opened(SendSealedToWire(text));
    }
    // The same, as it came.
    std::vector<uint8_t> SendSealedToWire(const char *text) {
        Blocks send;
        send.Prepare(m_socket);
        ipxwire::Node node = m_wire.Node();
        AddressTo(send, node, text);
        IPXSendPacket(&send.ecb);
        for (int i = 0; i < 100 && send.ecb.inUseFlag != 0; ++i) {
            IPXRelinquishControl();
        }
        EXPECT_EQ(send.ecb.inUseFlag, 0);
        return m_wire.Receive();
    }
    // The station's own node, as its packets carry it.
    ipxwire::Node StationNode() {
        std::vector<uint8_t> bytes = SendToWire("");
        ipxwire::Node node{};
        if (bytes.size() >= 30) {
            std::memcpy(node.data(), &bytes[22], 6);
        }
        return node;
    }
    void Pump() {
        for (int i = 0; i < 20; ++i) {
            IPXRelinquishControl();
            ::usleep(1000);
        }
    }

    uint16_t m_socket = 0;
    Wire m_wire;
};

TEST_F(IPXDriverTest, ASocketOpensOnceUntilItIsClosed) {
    // A copy, because the call gets a pointer and m_socket must still name the open socket for the
    // close that follows.
    uint16_t again = m_socket;
    EXPECT_NE(IPXOpenSocket(&again, 0), 0);
    IPXCloseSocket(m_socket);
    again = m_socket;
    EXPECT_EQ(IPXOpenSocket(&again, 0), 0);
    EXPECT_EQ(again, m_socket);

    // Asking for socket 0 lets the driver choose a number; the two it gives must be real and
    // different.
    uint16_t first = 0, second = 0;
    ASSERT_EQ(IPXOpenSocket(&first, 0), 0);
    ASSERT_EQ(IPXOpenSocket(&second, 0), 0);
    EXPECT_NE(first, 0);
    EXPECT_NE(first, second);
    IPXCloseSocket(first);
    IPXCloseSocket(second);
}

TEST_F(IPXDriverTest, LocalTargetIsTheNodeItselfOnThisNetworkOnly) {
    const uint8_t here[12] = {0, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39, 0x53, 0x4B};
    uint8_t immediate[6] = {};
    uint16_t time = 0;
    ASSERT_EQ(IPXGetLocalTarget(here, immediate, &time), 0);
    EXPECT_EQ(std::memcmp(immediate, here + 4, 6), 0);

    // One number below and one above the local network 1; neither can be reached.
    for (uint8_t network : {0, 2}) {
        uint8_t elsewhere[12];
        std::memcpy(elsewhere, here, 12);
        elsewhere[3] = network;
        EXPECT_NE(IPXGetLocalTarget(elsewhere, immediate, &time), 0) << int(network);
    }
}

TEST_F(IPXDriverTest, SendFillsTheHeaderTheWayIPXDoes) {
    Blocks send;
    send.Prepare(m_socket);
    ipxwire::Node node = m_wire.Node();
    const uint8_t destination[12] = {0,       0,       0,       1,       node[0], node[1],
                                     node[2], node[3], node[4], node[5], 0x53,    0x4B};
    std::memcpy(&send.header.destination, destination, 12);
    std::memcpy(send.ecb.immediateAddress, node.data(), 6);
    std::strcpy(reinterpret_cast<char *>(send.buffer), "Hello");

    IPXSendPacket(&send.ecb);
    EXPECT_NE(send.ecb.inUseFlag, 0);  // held until IPX gets time
    IPXRelinquishControl();
    EXPECT_EQ(send.ecb.inUseFlag, 0);
    EXPECT_EQ(send.ecb.completionCode, 0);

    // On the wire: the header as IPX stamped it but for its length, which
    // counts the seal's 24 bytes too; the text nowhere in the clear.
    std::vector<uint8_t> sealed = m_wire.Receive();
    ASSERT_EQ(sealed.size(), 134u);
    const uint8_t sealedFront[6] = {0xFF, 0xFF, 0x00, 134, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(sealed.data(), sealedFront, 6), 0);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), "Hello", "Hello" + 5), sealed.end());

    std::vector<uint8_t> bytes = m_wire.Opened(sealed);
    ASSERT_EQ(bytes.size(), 110u);
    EXPECT_EQ(std::memcmp(&bytes[4], &sealed[4], 26), 0);
    const uint8_t front[6] = {0xFF, 0xFF, 0x00, 110, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes.data(), front, 6), 0);
    EXPECT_EQ(std::memcmp(&bytes[6], destination, 12), 0);
    const uint8_t sourceNetwork[4] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&bytes[18], sourceNetwork, 4), 0);
    EXPECT_EQ(bytes[22], 127);
    EXPECT_EQ(bytes[25], 1);
    EXPECT_EQ(bytes[28], 0x53);
    EXPECT_EQ(bytes[29], 0x4B);
    EXPECT_STREQ(reinterpret_cast<const char *>(&bytes[30]), "Hello");
    // The caller's header shows what went out.
    EXPECT_EQ(std::memcmp(&send.header, bytes.data(), 30), 0);
}

TEST_F(IPXDriverTest, ReceiveDropsMalformedDatagramsAndTakesTheSourceFromUDP) {
    ipxwire::Node station = StationNode();
    Blocks recv;
    recv.Prepare(m_socket);
    std::memset(recv.buffer, 'x', sizeof recv.buffer);
    IPXListenForPacket(&recv.ecb);
    ASSERT_NE(recv.ecb.inUseFlag, 0);

    std::vector<std::vector<uint8_t>> malformed = {
        Packet(29, 29),
        Packet(577, 577),
        Packet(110, 111),
        Packet(110, 110, 0x12, 0x34),
    };
    for (const auto &bytes : malformed) {
        m_wire.SendTo(station, bytes);
    }
    Pump();
    EXPECT_NE(recv.ecb.inUseFlag, 0) << "a malformed datagram completed the listen";

    // Claims to come from another station: the source is the wire's own.
    std::vector<uint8_t> forged = Packet(35, 35);
    const uint8_t claimed[12] = {0, 0, 0, 1, 127, 0, 0, 1, 0x00, 0x01, 0x53, 0x4B};
    std::memcpy(&forged[18], claimed, 12);
    std::memcpy(&forged[30], "Hi!\0z", 5);
    m_wire.SendSealedTo(station, forged);
    Pump();
    ASSERT_EQ(recv.ecb.inUseFlag, 0);
    EXPECT_EQ(recv.ecb.completionCode, 0);
    ipxwire::Node wire = m_wire.Node();
    EXPECT_EQ(std::memcmp(recv.header.source.network, claimed, 4), 0);
    EXPECT_EQ(std::memcmp(recv.header.source.node, wire.data(), 6), 0);
    EXPECT_EQ(std::memcmp(recv.ecb.immediateAddress, wire.data(), 6), 0);
    EXPECT_EQ(recv.header.source.socket[0], 0x53);
    EXPECT_EQ(std::memcmp(recv.buffer, "Hi!\0z", 5), 0);
    // Nothing of what the buffer held before survives past the packet.
    for (std::size_t i = 5; i < sizeof recv.buffer; ++i) {
        ASSERT_EQ(recv.buffer[i], 0) << i;
    }
}

TEST_F(IPXDriverTest, ClosingTheSocketEndsAListenStillPosted) {
    Blocks recv;
    recv.Prepare(m_socket);
    IPXListenForPacket(&recv.ecb);
    ASSERT_NE(recv.ecb.inUseFlag, 0);
    // The close itself must complete the listen; no turn is given to the driver before the flag is
    // checked.
    IPXCloseSocket(m_socket);
    EXPECT_EQ(recv.ecb.inUseFlag, 0);
    // The code this driver gives a listen that was ended by closing its socket.
    EXPECT_EQ(recv.ecb.completionCode, 0xFC);

    // A listen on a socket that is not open completes at once, in failure.
    Blocks stray;
    stray.Prepare(m_socket);
    // The failure shows in the return value and in the block alike. Because the flag is clear, the
    // destructor of Blocks does not close the socket on its behalf.
    EXPECT_NE(IPXListenForPacket(&stray.ecb), 0);
    EXPECT_EQ(stray.ecb.inUseFlag, 0);
    EXPECT_NE(stray.ecb.completionCode, 0);
}

// A whole 110-byte packet; the text and its terminator must fit the 80 bytes behind the header.
std::vector<uint8_t> ChatPacket(const char *text) {
    std::vector<uint8_t> bytes = Packet(110, 110);
    std::strcpy(reinterpret_cast<char *>(&bytes[30]), text);
    return bytes;
}

TEST_F(IPXDriverTest, PacketsThatArriveBetweenTwoListensWaitForTheNext) {
    ipxwire::Node station = StationNode();
    Blocks recv;
    recv.Prepare(m_socket);
    IPXListenForPacket(&recv.ecb);
    m_wire.SendSealedTo(station, ChatPacket("one"));
    m_wire.SendSealedTo(station, ChatPacket("two"));
    ::usleep(20000);  // both are in before IPX gets time
    IPXRelinquishControl();
    ASSERT_EQ(recv.ecb.inUseFlag, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(recv.buffer), "one");
    IPXListenForPacket(&recv.ecb);
    EXPECT_NE(recv.ecb.inUseFlag, 0);  // completes inside IPX's time only
    IPXRelinquishControl();
    ASSERT_EQ(recv.ecb.inUseFlag, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(recv.buffer), "two");
}

TEST_F(IPXDriverTest, ClosingTheSocketDiscardsWhatWasHeldForIt) {
    ipxwire::Node station = StationNode();
    Blocks recv;
    recv.Prepare(m_socket);
    IPXListenForPacket(&recv.ecb);
    for (const char *text : {"one", "two", "three"}) {
        m_wire.SendSealedTo(station, ChatPacket(text));
    }
    ::usleep(20000);
    IPXRelinquishControl();
    ASSERT_EQ(recv.ecb.inUseFlag, 0);
    IPXCloseSocket(m_socket);

    uint16_t again = m_socket;
    ASSERT_EQ(IPXOpenSocket(&again, 0), 0);
    m_wire.Introduce();  // a new call: the server gives the key again
    IPXListenForPacket(&recv.ecb);
    Pump();
    EXPECT_NE(recv.ecb.inUseFlag, 0) << "a packet of the closed socket reached the new one";
}

TEST_F(IPXDriverTest, TheConsoleIdleWaitCompletesAListen) {
    ipxwire::Node station = StationNode();
    Blocks recv;
    recv.Prepare(m_socket);
    IPXListenForPacket(&recv.ecb);
    m_wire.SendSealedTo(station, Packet(110, 110));
    for (int i = 0; i < 200 && recv.ecb.inUseFlag != 0; ++i) {
        ::usleep(1000);
        PCRunWatchers();
    }
    EXPECT_EQ(recv.ecb.inUseFlag, 0);
}

// What reaches a listen is only what the wire's station sealed for this
// one, once: the old plain form, a replay, another key's seal and a changed
// byte are dropped and counted, and the next real packet still arrives.
TEST_F(IPXDriverTest, OnlyWhatOpensReachesAListenAndOnlyOnce) {
    ipxwire::Node station = StationNode();
    Blocks recv;
    recv.Prepare(m_socket);
    IPXListenForPacket(&recv.ecb);

    const SealDrops before = IPXSealDrops();
    const std::vector<uint8_t> real = m_wire.Sealed(ChatPacket("real"));
    m_wire.SendTo(station, real);
    Pump();
    ASSERT_EQ(recv.ecb.inUseFlag, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(recv.buffer), "real");
    EXPECT_EQ(recv.header.length, NWWORDSWAP(110)) << "the listen sees the plain packet";
    IPXListenForPacket(&recv.ecb);

    Wire other;  // a station whose key the driver was never given for that node
    ipxseal::StationKeys stranger;
    ASSERT_TRUE(ipxseal::MakeStationKeys(stranger));
    ipxseal::Session strangerSession;
    ipxseal::PublicKey own{};
    ASSERT_TRUE(IPXStationPublicKey(own));
    ASSERT_TRUE(ipxseal::DeriveSession(stranger, own, strangerSession));
    std::vector<uint8_t> foreign = ChatPacket("foreign");
    foreign.resize(110 + ipxseal::kOverhead);
    ASSERT_NE(ipxseal::SealAt(strangerSession, 1000, foreign, 110), 0u);  // no replay
    std::vector<uint8_t> tampered = m_wire.Sealed(ChatPacket("tampered"));
    tampered[60] ^= 0x20;

    m_wire.SendTo(station, ChatPacket("plain"));  // the form before sealing
    m_wire.SendTo(station, real);                 // again
    m_wire.SendTo(station, foreign);              // the wire's address, another key
    m_wire.SendTo(station, tampered);
    other.SendTo(station, foreign);  // a node with no key at all
    Pump();
    EXPECT_NE(recv.ecb.inUseFlag, 0) << "a datagram that should not open completed the listen";
    const SealDrops after = IPXSealDrops();
    EXPECT_EQ(after.forged - before.forged, 3u);
    EXPECT_EQ(after.repeated - before.repeated, 1u);
    EXPECT_EQ(after.noKey - before.noKey, 1u);

    m_wire.SendSealedTo(station, ChatPacket("next"));
    Pump();
    ASSERT_EQ(recv.ecb.inUseFlag, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(recv.buffer), "next");
}

// Nothing leaves unsealed: a packet to a node the server gave no key for
// completes as undeliverable, and nothing reaches the wire.
TEST_F(IPXDriverTest, APacketToAStationWithoutAKeyDoesNotLeave) {
    Wire unknown;
    Blocks send;
    send.Prepare(m_socket);
    ipxwire::Node node = unknown.Node();
    AddressTo(send, node, "secret");
    EXPECT_EQ(IPXSendPacket(&send.ecb), 0xFE);
    EXPECT_EQ(send.ecb.inUseFlag, 0);
    EXPECT_EQ(send.ecb.completionCode, 0xFE);
    EXPECT_EQ(IPXSetPartingPacket(&send.ecb), 0xFE);
    EXPECT_TRUE(unknown.Receive().empty());
}

// A call's end erases its session; the next call with the same station
// goes on from where that one left off, so nothing of the old call opens
// in the new one, and the new one's counters are above the old one's.
TEST_F(IPXDriverTest, APacketOfAnEarlierCallDoesNotOpenInTheNext) {
    ipxwire::Node station = StationNode();
    const std::vector<uint8_t> early = m_wire.Sealed(ChatPacket("early"));
    const std::vector<uint8_t> old = m_wire.Sealed(ChatPacket("old"));
    Blocks recv;
    recv.Prepare(m_socket);
    IPXListenForPacket(&recv.ecb);
    m_wire.SendTo(station, old);
    Pump();
    ASSERT_EQ(recv.ecb.inUseFlag, 0);
    const std::vector<uint8_t> lastOfTheCall = SendSealedToWire("bye");
    ASSERT_EQ(lastOfTheCall.size(), 134u);

    IPXCloseSocket(m_socket);  // the call ends
    ASSERT_EQ(IPXOpenSocket(&m_socket, 0), 0);
    m_wire.Introduce();
    IPXListenForPacket(&recv.ecb);
    const SealDrops before = IPXSealDrops();
    m_wire.SendTo(station, old);
    m_wire.SendTo(station, early);  // never delivered in its own call
    Pump();
    EXPECT_NE(recv.ecb.inUseFlag, 0) << "a packet of the earlier call opened";
    EXPECT_EQ(IPXSealDrops().repeated - before.repeated, 2u);

    const std::vector<uint8_t> firstOfTheNext = SendSealedToWire("hello again");
    ASSERT_EQ(firstOfTheNext.size(), 134u);
    EXPECT_GT(std::memcmp(&firstOfTheNext[30], &lastOfTheCall[30], 8), 0);
    EXPECT_FALSE(m_wire.Opened(firstOfTheNext).empty());
}

}  // namespace

// The parting packet goes by itself, once, when the program ends; it is
// withdrawn by IPXClearPartingPacket and by closing its socket.
TEST_F(IPXDriverTest, ThePartingPacketLeavesAtExitUnlessWithdrawn) {
    enum class Then { kExit, kClear, kCloseSocket, kReplaceThenExit };
    for (Then then : {Then::kExit, Then::kClear, Then::kCloseSocket, Then::kReplaceThenExit}) {
        // A wire of its own for each child: a child goes on from the
        // parent's counters, which only one of them may use.
        Wire wire;
        wire.Introduce();
        const ipxwire::Node node = wire.Node();
        const uint16_t socket = m_socket;
        ChildResult result = RunInChild([&] {
            Blocks parting;
            parting.Prepare(socket);
            AddressTo(parting, node, "ENDCHAT");
            if (IPXSetPartingPacket(&parting.ecb) != 0) {
                std::_Exit(3);
            }
            // What the block says after the call does not count.
            std::strcpy(reinterpret_cast<char *>(parting.buffer), "CHANGED");
            switch (then) {
            case Then::kExit: break;
            case Then::kClear: IPXClearPartingPacket(); break;
            case Then::kCloseSocket: IPXCloseSocket(socket); break;
            case Then::kReplaceThenExit:
                std::strcpy(reinterpret_cast<char *>(parting.buffer), "BYE");
                IPXSetPartingPacket(&parting.ecb);
                break;
            }
            std::exit(0);
        });
        ASSERT_TRUE(result.bExited);
        ASSERT_EQ(result.iExitStatus, 0);
        std::vector<uint8_t> sealed = wire.Receive();
        if (then == Then::kClear || then == Then::kCloseSocket) {
            EXPECT_TRUE(sealed.empty()) << static_cast<int>(then);
            continue;
        }
        std::vector<uint8_t> bytes = wire.Opened(sealed);
        ASSERT_EQ(bytes.size(), 110u);
        EXPECT_EQ(bytes[3], 110);
        EXPECT_EQ(bytes[28], 0x53);
        EXPECT_EQ(bytes[29], 0x4B);
        EXPECT_STREQ(reinterpret_cast<const char *>(&bytes[30]),
                     then == Then::kExit ? "ENDCHAT" : "BYE");
        EXPECT_TRUE(wire.Receive().empty()) << "once only";
    }
}

// Sealed when it is set, the parting packet is sealed again as lines go
// after it, so that however many went, the peer still takes it at the end.
TEST_F(IPXDriverTest, ThePartingPacketStaysFreshAsLinesGoAfterIt) {
    Wire wire;
    wire.Introduce();
    const ipxwire::Node node = wire.Node();
    const uint16_t socket = m_socket;
    constexpr int kLines = 3 * static_cast<int>(ipxseal::kWindow);
    ChildResult result = RunInChild([&] {
        Blocks parting;
        parting.Prepare(socket);
        AddressTo(parting, node, "ENDCHAT");
        if (IPXSetPartingPacket(&parting.ecb) != 0) {
            std::_Exit(3);
        }
        Blocks send;
        send.Prepare(socket);
        AddressTo(send, node, "");
        for (int i = 0; i < kLines; ++i) {
            std::snprintf(reinterpret_cast<char *>(send.buffer), 80, "line %d", i);
            if (IPXSendPacket(&send.ecb) != 0) {
                std::_Exit(4);
            }
            while (send.ecb.inUseFlag != 0) {
                IPXRelinquishControl();
            }
        }
        std::exit(0);
    });
    ASSERT_TRUE(result.bExited);
    ASSERT_EQ(result.iExitStatus, 0);
    int iLines = 0;
    std::string last;
    for (std::vector<uint8_t> bytes = wire.Receive(); !bytes.empty(); bytes = wire.Receive()) {
        std::vector<uint8_t> opened = wire.Opened(bytes);
        ASSERT_EQ(opened.size(), 110u) << "after " << iLines << " lines";
        last = reinterpret_cast<const char *>(&opened[30]);
        iLines += last == "ENDCHAT" ? 0 : 1;
    }
    EXPECT_EQ(iLines, kLines);
    EXPECT_EQ(last, "ENDCHAT");
}

// Each station has a driver of its own: a new one starts with nothing of
// the one before it (no IPX socket open, no peer's key, nothing counted),
// and a station that ends sends its parting packet then, not only when the
// process ends.
TEST(IPXStationTest, EachStationHasADriverOfItsOwn) {
    const uint16_t socket = NWWORDSWAP(kChatSocket);
    const ipxwire::Node nobody = {127, 0, 0, 1, 0x00, 0x09};  // whose key nobody gave
    Wire wire;
    {
        NWStation station;
        ASSERT_EQ(IPXInitialize() & 0xFF, 0);
        uint16_t opened = socket;
        ASSERT_EQ(IPXOpenSocket(&opened, 0), 0);
        wire.Introduce();
        Blocks unknown;
        unknown.Prepare(socket);
        AddressTo(unknown, nobody, "lost");
        IPXSendPacket(&unknown.ecb);
        EXPECT_EQ(IPXSealDrops().noKey, 1u);
        Blocks parting;
        parting.Prepare(socket);
        AddressTo(parting, wire.Node(), "ENDCHAT");
        ASSERT_EQ(IPXSetPartingPacket(&parting.ecb), 0);
    }
    std::vector<uint8_t> bytes = wire.Opened(wire.Receive());
    ASSERT_EQ(bytes.size(), 110u) << "no parting packet when the station ended";
    EXPECT_STREQ(reinterpret_cast<const char *>(&bytes[30]), "ENDCHAT");

    NWStation fresh;
    EXPECT_EQ(IPXSealDrops().noKey, 0u);
    ASSERT_EQ(IPXInitialize() & 0xFF, 0);
    uint16_t again = socket;
    ASSERT_EQ(IPXOpenSocket(&again, 0), 0) << "the socket of the station before is still open";
    Blocks send;
    send.Prepare(socket);
    AddressTo(send, wire.Node(), "Hello");
    IPXSendPacket(&send.ecb);
    EXPECT_EQ(send.ecb.inUseFlag, 0);
    EXPECT_EQ(send.ecb.completionCode, 0xFE) << "the key of the station before's peer was kept";
    IPXCloseSocket(again);
}
