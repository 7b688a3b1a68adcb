// Two (and three) real stations, each a process of its own logged in to a
// real quillor-server, exchange chat packets through the NetWare client and
// the IPX driver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "netware_fixture.h"

namespace {

using nwtest::Env;
using nwtest::Server;
using nwtest::Station;
using nwtest::TempDir;

// Writes each byte as two lowercase digits, high half first, so "Hi" becomes "4869". Empty text
// becomes "-", which keeps a visible word after "got " in the answers the tests compare.
std::string Hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte is taken as unsigned because a plain char may be signed, and 0xB0 shifted right
    // would then index before the digits.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Reads two digits at a time, so "7f01" gives {127, 1}. A lone last digit is ignored, which turns
// "-" into no bytes, while a pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> Unhex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// "ok CONN NODE" -> its parts.
struct Login {
    // Stays 0 when the answer could not be parsed; StartStation takes 0 as a failed login.
    uint16_t conn = 0;
    // Six bytes: the IPv4 address in the first four and the UDP port in the last two, both in
    // network order.
    std::vector<uint8_t> node;
};

Login ParseInit(const std::string &answer) {
    Login login;
    char node[32] = {};
    unsigned conn = 0;
    // Both fields must match or the login keeps its defaults. The width of 31 leaves room for the
    // terminator in node[32]; a six-byte node needs 12 digits.
    if (std::sscanf(answer.c_str(), "ok %u %31s", &conn, node) == 2) {
        login.conn = static_cast<uint16_t>(conn);
        login.node = Unhex(node);
    }
    return login;
}

class ChatLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<Server>(
            m_dir.Path(), std::vector<std::string>{"--chosen-names", "--users", "alice,bob,carol"});
        ASSERT_TRUE(m_server->Start());
        m_alice = StartStation("alice", &m_aliceLogin);
        m_bob = StartStation("bob", &m_bobLogin);
    }

    // Starts a station process that finds the server and its login name through the environment,
    // then sends "init" and stores the parsed answer in pLogin.
    std::unique_ptr<Station> StartStation(const std::string &name, Login *pLogin) {
        auto station = std::make_unique<Station>(
            Env{{"QUILLOR_SERVER", m_server->SocketPath()}, {"QUILLOR_LOGIN", name}});
        std::string answer = station->Command("init");
        *pLogin = ParseInit(answer);
        // EXPECT is used here because a gtest ASSERT returns without a value, which a function
        // that returns a station cannot do. The raw answer is printed, so a refused login shows
        // its reason.
        EXPECT_NE(pLogin->conn, 0) << name << ": " << answer;
        EXPECT_EQ(pLogin->node.size(), 6u) << answer;
        return station;
    }

    // Both ends must be linked before a test expects traffic both ways. A failed ASSERT leaves
    // just this helper; the calling test goes on to its next line.
    void LinkBoth() {
        ASSERT_EQ(m_alice->Command("link bob"), "ok");
        ASSERT_EQ(m_bob->Command("link alice"), "ok");
    }

    // A datagram from the test's own UDP socket to a station.
    static void SendRaw(const std::vector<uint8_t> &node, const std::vector<uint8_t> &bytes) {
        // The socket is not bound, so the system picks a port for it at the first send. The
        // datagram therefore comes from a port that is not the one in any running station's node.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The node already holds address and port in network order, so the bytes are copied
        // without htonl or htons.
        std::memcpy(&to.sin_addr.s_addr, node.data(), 4);
        std::memcpy(&to.sin_port, node.data() + 4, 2);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ::close(fd);
    }

    // A well-formed chat packet to bob that claims alice as its source.
    std::vector<uint8_t> ForgedFromAlice(const std::string &text) {
        // 30 bytes of header and 80 of text. The zero fill also supplies the high length byte,
        // transport control, packet type and the padding behind the text.
        std::vector<uint8_t> bytes(110, 0);
        bytes[0] = bytes[1] = 0xFF;
        bytes[3] = 110;
        const uint8_t network[4] = {0, 0, 0, 1};
        // Destination and source are each network (4), node (6) and socket (2): the destination
        // takes bytes 6 to 17 and the source 18 to 29.
        std::memcpy(&bytes[6], network, 4);
        std::memcpy(&bytes[10], m_bobLogin.node.data(), 6);
        // Socket 0x534B, high byte first.
        bytes[16] = 0x53;
        bytes[17] = 0x4B;
        std::memcpy(&bytes[18], network, 4);
        std::memcpy(&bytes[22], m_aliceLogin.node.data(), 6);
        bytes[28] = 0x53;
        bytes[29] = 0x4B;
        // The text is copied without a terminator or a length check, so it must fit the 80 bytes
        // behind the header.
        std::memcpy(&bytes[30], text.data(), text.size());
        return bytes;
    }

    // Members are destroyed in reverse order: the stations quit first, then the server stops, and
    // last the directory with its socket and log is removed.
    TempDir m_dir;
    std::unique_ptr<Server> m_server;
    std::unique_ptr<Station> m_alice, m_bob;
    Login m_aliceLogin, m_bobLogin;
};

TEST_F(ChatLinkTest, StationsHaveNodesOfTheirOwn) {
    EXPECT_NE(m_aliceLogin.node, m_bobLogin.node);
    // Without a chosen address the node starts with a loopback address, 127 in its first byte and
    // 1 in its fourth.
    EXPECT_EQ(m_aliceLogin.node[0], 127);
    EXPECT_EQ(m_aliceLogin.node[3], 1);
}

TEST_F(ChatLinkTest, LinesAndTheCommandWordsTravelBothWays) {
    LinkBoth();
    // Words that look like chat commands must arrive as plain text, and bytes outside ASCII must
    // arrive unchanged. A newline could not be tried here, since it ends the station's command
    // line.
    for (const std::string text : {"CONNECT", "ACK", "Hello, Bob! \x01\xB0\xDB", "ENDCHAT"}) {
        ASSERT_EQ(m_alice->Command("send " + text), "ok");
        EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex(text));
    }
    ASSERT_EQ(m_bob->Command("send Hi Alice"), "ok");
    EXPECT_EQ(m_alice->Command("recv 3000"), "got " + Hex("Hi Alice"));
}

TEST_F(ChatLinkTest, AnEmptyTextTravelsAsAPacket) {
    LinkBoth();
    ASSERT_EQ(m_alice->Command("send"), "ok");
    // "got -" tells an empty packet that arrived from "timeout", where nothing did.
    EXPECT_EQ(m_bob->Command("recv 3000"), "got -");
}

TEST_F(ChatLinkTest, ThePacketCarriesTheChatSocketAndTheStationsAddresses) {
    LinkBoth();
    ASSERT_EQ(m_alice->Command("send Hello"), "ok");
    // The receive comes first so that bob has taken in alice's packet before he is asked for its
    // header.
    ASSERT_EQ(m_bob->Command("recv 3000"), "got " + Hex("Hello"));

    std::string sent = m_alice->Command("sentheader");
    std::string received = m_bob->Command("header");
    // rfind with position 0 tests for a prefix. The substr calls below then skip "sentheader " (11
    // characters) and "header " (7).
    ASSERT_EQ(sent.rfind("sentheader ", 0), 0u);
    ASSERT_EQ(received.rfind("header ", 0), 0u);
    std::vector<uint8_t> out = Unhex(sent.substr(11));
    std::vector<uint8_t> in = Unhex(received.substr(7));
    ASSERT_EQ(out.size(), 30u);
    // All 30 bytes agree, the source included: the address alice's driver stamped is the one bob
    // sees her datagram come from.
    EXPECT_EQ(out, in);

    // Checksum 0xFFFF, length 0x006E = 110, then transport control and packet type, both 0.
    const uint8_t front[6] = {0xFF, 0xFF, 0x00, 110, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(in.data(), front, 6), 0);
    const uint8_t network[4] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&in[6], network, 4), 0);
    EXPECT_EQ(std::memcmp(&in[10], m_bobLogin.node.data(), 6), 0);
    EXPECT_EQ(in[16], 0x53);
    EXPECT_EQ(in[17], 0x4B);
    EXPECT_EQ(std::memcmp(&in[18], network, 4), 0);
    EXPECT_EQ(std::memcmp(&in[22], m_aliceLogin.node.data(), 6), 0);
    EXPECT_EQ(in[28], 0x53);
    EXPECT_EQ(in[29], 0x4B);
}

TEST_F(ChatLinkTest, APacketFromAThirdStationIsDroppedAndTheNextFromThePeerArrives) {
    LinkBoth();
    Login carolLogin;
    std::unique_ptr<Station> carol = StartStation("carol", &carolLogin);
    ASSERT_EQ(carol->Command("link bob"), "ok");
    ASSERT_EQ(carol->Command("send intruder"), "ok");
    ASSERT_EQ(carol->Command("sentheader").substr(0, 10), "sentheader");  // it has left
    ASSERT_EQ(m_alice->Command("send real"), "ok");

    EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex("real"));
    // bob has no key for carol's station: her packet never reaches the link.
    EXPECT_EQ(m_bob->Command("sealdrops"), "sealdrops 1 0 0 0");
    EXPECT_EQ(m_bob->Command("drops"), "drops 0");
}

TEST_F(ChatLinkTest, ADatagramForgedWithThePeersSourceFromAnotherPortIsDropped) {
    LinkBoth();
    SendRaw(m_bobLogin.node, ForgedFromAlice("forged"));
    EXPECT_EQ(m_bob->Command("recv 300"), "timeout");
    ASSERT_EQ(m_alice->Command("send genuine"), "ok");
    EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex("genuine"));
    EXPECT_EQ(m_bob->Command("sealdrops"), "sealdrops 1 0 0 0");
    EXPECT_EQ(m_bob->Command("drops"), "drops 0");
}

TEST_F(ChatLinkTest, MalformedDatagramsNeverReachTheLink) {
    LinkBoth();
    // One byte less than the 30-byte header.
    std::vector<uint8_t> tooShort(29, 0);
    std::vector<uint8_t> tooLong = ForgedFromAlice("x");
    tooLong.resize(577);
    // 0x0241 is 577, so the length field agrees with the size and the datagram is refused for
    // exceeding 576 bytes alone.
    tooLong[2] = 0x02;
    tooLong[3] = 0x41;
    std::vector<uint8_t> wrongLength = ForgedFromAlice("x");
    // The field claims one byte more than the 110 that are sent.
    wrongLength[3] = 111;
    std::vector<uint8_t> otherSocket = ForgedFromAlice("x");
    // Aims at socket 0x534C in place of the chat's 0x534B; the rest of the header stays well
    // formed.
    otherSocket[17] = 0x4C;
    for (const auto &bytes : {tooShort, tooLong, wrongLength, otherSocket}) {
        SendRaw(m_bobLogin.node, bytes);
    }
    ASSERT_EQ(m_alice->Command("send after"), "ok");
    EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex("after"));
    // The driver discards these below the link, whose counter is for well-formed packets from
    // someone other than the peer.
    EXPECT_EQ(m_bob->Command("drops"), "drops 0");
}

TEST_F(ChatLinkTest, TheLinkOpensAgainAfterAFailedSetUp) {
    // A connection with no station, then one whose station has no IPX
    // address: both fail after the socket was opened, and close it again.
    EXPECT_EQ(m_bob->Command("linkconn 999"), "fail address");
    // Logs in over the server protocol without an IPX driver, so the connection exists but has no
    // address to link to.
    nwtest::RawClient dave;
    ASSERT_TRUE(dave.Connect(m_server->SocketPath()));
    uint16_t daveConn = dave.Login("dave");
    ASSERT_NE(daveConn, 0);
    EXPECT_EQ(m_bob->Command("linkconn " + std::to_string(daveConn)), "fail address");

    // A socket number opens once until it is closed, so this link would fail if either failed
    // attempt had left it open.
    ASSERT_EQ(m_alice->Command("link bob"), "ok");
    ASSERT_EQ(m_bob->Command("link alice"), "ok");
    ASSERT_EQ(m_alice->Command("send again"), "ok");
    EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex("again"));

    // And after a link that ran and closed.
    ASSERT_EQ(m_bob->Command("close"), "ok");
    // Bob alone links again. Alice keeps the link she has, and her next packet must still find
    // him.
    ASSERT_EQ(m_bob->Command("link alice"), "ok");
    ASSERT_EQ(m_alice->Command("send once more"), "ok");
    EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex("once more"));
}

// A paste of many lines leaves as fast as the sender's loop goes, while the
// receiver is busy elsewhere: every line waits for it, in order.
TEST_F(ChatLinkTest, ABurstOfTwoHundredLinesArrivesWholeAndInOrder) {
    LinkBoth();
    ASSERT_EQ(m_alice->Command("sendmany 200 burst line"), "ok");
    ASSERT_EQ(m_alice->Command("sentheader").substr(0, 10), "sentheader");  // the last has left
    for (int i = 1; i <= 200; ++i) {
        ASSERT_EQ(m_bob->Command("recv 3000"), "got " + Hex("burst line " + std::to_string(i)))
            << "line " << i;
    }
    // A line delivered twice would show up here.
    EXPECT_EQ(m_bob->Command("recv 200"), "timeout");
    // And the link goes on as before, both ways.
    ASSERT_EQ(m_alice->Command("send after"), "ok");
    EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex("after"));
    ASSERT_EQ(m_bob->Command("send back"), "ok");
    EXPECT_EQ(m_alice->Command("recv 3000"), "got " + Hex("back"));
}

TEST_F(ChatLinkTest, APacketSentJustBeforeTheSocketClosesStillArrives) {
    LinkBoth();
    ASSERT_EQ(m_alice->Command("send ENDCHAT"), "ok");
    // No "sentheader" comes between the send and the close, so closing itself must not lose a
    // packet that is still on its way out.
    ASSERT_EQ(m_alice->Command("close"), "ok");
    EXPECT_EQ(m_bob->Command("recv 3000"), "got " + Hex("ENDCHAT"));
}

}  // namespace

namespace {

// A UDP socket the test holds on 127.0.0.1, so its port is taken.
struct HeldPort {
    int fd = -1;
    uint16_t port = 0;
    // Binds with port 0, which lets the system choose a free one, and reads the choice back with
    // getsockname. The port is kept in host order for use in address text.
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

class IPXAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server =
            std::make_unique<Server>(m_dir.Path(), std::vector<std::string>{"--chosen-names"});
        ASSERT_TRUE(m_server->Start());
    }
    std::unique_ptr<Station> StationAt(const std::string &name, const std::string &address) {
        return std::make_unique<Station>(Env{{"QUILLOR_SERVER", m_server->SocketPath()},
                                             {"QUILLOR_LOGIN", name},
                                             {"QUILLOR_IPX_ADDR", address}});
    }
    TempDir m_dir;
    std::unique_ptr<Server> m_server;
};

TEST_F(IPXAddressTest, QuillorIpxAddrChoosesTheAddressAndPortBound) {
    uint16_t port;
    {
        HeldPort free;  // a port that was free a moment ago
        // Copied out because the block's end closes the socket and gives the port up for alice to
        // bind.
        port = free.port;
    }
    std::unique_ptr<Station> alice = StationAt("alice", "127.0.0.2:" + std::to_string(port));
    // A host name without a port: the name is resolved and the port is left open.
    std::unique_ptr<Station> bob = StationAt("bob", "localhost");
    Login aliceLogin = ParseInit(alice->Command("init"));
    Login bobLogin = ParseInit(bob->Command("init"));
    ASSERT_EQ(aliceLogin.node.size(), 6u);
    ASSERT_EQ(bobLogin.node.size(), 6u);
    // The port follows the address, high byte first: 40000 is 0x9C40 and gives the bytes 0x9C and
    // 0x40.
    EXPECT_EQ(aliceLogin.node, (std::vector<uint8_t>{127, 0, 0, 2, static_cast<uint8_t>(port >> 8),
                                                     static_cast<uint8_t>(port & 0xFF)}));
    EXPECT_EQ(bobLogin.node[0], 127);

    ASSERT_EQ(alice->Command("link bob"), "ok");
    ASSERT_EQ(bob->Command("link alice"), "ok");
    ASSERT_EQ(alice->Command("send across"), "ok");
    EXPECT_EQ(bob->Command("recv 3000"), "got " + Hex("across"));
}

TEST_F(IPXAddressTest, IPXCannotStartWhereItCannotBind) {
    HeldPort taken;
    for (const std::string &address :
         {"127.0.0.1:" + std::to_string(taken.port), std::string("0.0.0.0"),
          std::string("127.0.0.1:65536"), std::string("127.0.0.1:"),
          std::string("no-such-host.invalid")}) {
        std::unique_ptr<Station> station = StationAt("alice", address);
        EXPECT_EQ(station->Command("init"), "fail ipx f0") << address;
    }
}

}  // namespace
