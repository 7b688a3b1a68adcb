// What the application's tests stand on: a real quillor-server on a
// temporary socket, this process as one headless station running the app,
// and fake stations that speak the server's wire protocol and IPX-in-UDP by
// hand, so a test controls exactly what the peer sends and when.
#ifndef TESTS_APP_STATION_H
#define TESTS_APP_STATION_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netware/ipxseal.h"
#include "pc/pc.h"
#include "tests/support/real_server.h"
#include "tests/support/wire_client.h"
#include "wire/protocol.h"

namespace apptest {

// A quillor-server of its own, in a temporary directory, with chosen names
// and the user objects given.
class Server {
public:
    explicit Server(const std::string &users = "alice,bob,carol");
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    const std::string &SocketPath() const { return m_socket; }
    void Kill();

private:
    std::string m_dir;
    std::string m_socket;
    realserver::Process m_process;
};

// This process as a headless station logged in as sLogin on the server:
// the display given, then the app's own start-up.
void StartApp(const Server &server, const std::string &sLogin,
              const PCHeadlessConfig &config = PCHeadlessConfig{});

// One IPX packet as a fake station received it, opened.
struct Packet {
    std::array<uint8_t, 30> header{};
    std::string text;  // the payload up to its first 0 byte
    std::vector<uint8_t> payload;
    std::vector<uint8_t> sealed;  // the datagram as it came
};

// A station made by hand: a protocol client of the server and a UDP socket
// of its own on loopback, its node and a public key of its own registered
// like a real station's. It seals what it sends to a station whose key the
// server gave it (NodeOf), and keeps of what comes in only what opens.
class FakeStation {
public:
    FakeStation(const Server &server, const std::string &sName, bool bRegisterAddress = true);
    ~FakeStation();
    FakeStation(const FakeStation &) = delete;
    FakeStation &operator=(const FakeStation &) = delete;

    uint16_t Connection() const { return m_conn; }
    const std::array<uint8_t, 6> &Node() const { return m_node; }
    // The station on a connection, as the server gives its address.
    std::optional<std::array<uint8_t, 6>> NodeOf(uint16_t wConn);
    std::optional<uint16_t> ConnectionOf(const std::string &sName);

    // Takes in what has arrived, without waiting.
    void Poll();
    // Any request of the protocol, and its answer; false when none came.
    bool Ask(uint8_t uKind, const fsp::Bytes &payload, fsp::Frame &reply)
    {
        return Request(uKind, payload, reply);
    }
    const std::vector<std::string> &Broadcasts() const { return m_broadcasts; }
    const std::vector<Packet> &Packets() const { return m_packets; }
    // Datagrams that came in but did not open.
    std::size_t Unopened() const { return m_unopened; }

    // Sends a chat packet to the chat socket of the station at node: the
    // 80 bytes given (padded with zeros), from this station's UDP port.
    void SendTo(const std::array<uint8_t, 6> &node, std::string_view payload);
    // The datagram SendTo would send, sealed under the next counter, not sent.
    std::vector<uint8_t> Sealed(const std::array<uint8_t, 6> &node, std::string_view payload);
    // The same packet as it went before stations sealed: header and 80 bytes.
    void SendPlainTo(const std::array<uint8_t, 6> &node, std::string_view payload);
    // Any datagram, as it is, from this station's UDP port.
    void SendRawTo(const std::array<uint8_t, 6> &node, const std::vector<uint8_t> &datagram);
    // Closes the connection to the server (the station is logged out, as
    // when its process dies) but keeps the UDP port: what another process
    // that took the port over could send from it.
    void LogOut();
    // Registers the address again the way stations did before they sealed:
    // without a key.
    bool RegisterWithoutKey();

private:
    bool Request(uint8_t uKind, const fsp::Bytes &payload, fsp::Frame &reply);
    void TakeBroadcasts();
    std::vector<uint8_t> PlainPacket(const std::array<uint8_t, 6> &node,
                                     std::string_view payload) const;
    struct Peer {
        std::array<uint8_t, 6> node{};
        ipxseal::Session session;
    };
    Peer *PeerAt(const std::array<uint8_t, 6> &node);
    void LearnKeyOf(const std::array<uint8_t, 6> &node);

    wireclient::Client m_server;
    int m_udp = -1;
    uint16_t m_conn = 0;
    std::array<uint8_t, 6> m_node{};
    std::vector<std::string> m_broadcasts;
    std::vector<Packet> m_packets;
    std::size_t m_unopened = 0;
    ipxseal::StationKeys m_keys;
    std::vector<Peer> m_peers;
};

// A scenario for the app's key loops: steps run in order from the headless
// keyboard's idle hook, each once its condition holds. A scenario that does
// not finish in time fails the test and ends the process, so a loop that
// never returns cannot hang the suite.
class Script {
public:
    using Condition = std::function<bool()>;
    using Action = std::function<void()>;

    Script();
    ~Script();
    // Runs on every idle pass before the steps (polling fake stations).
    void EveryPass(Action fnAction) { m_everyPass = std::move(fnAction); }
    Script &When(Condition fnCondition, Action fnAction);
    // Keys to queue once the condition holds.
    Script &When(Condition fnCondition, std::string sKeys);
    bool Finished() const { return m_next == m_steps.size(); }
    std::size_t StepsDone() const { return m_next; }

private:
    static void OnIdle(void *pContext);
    struct Step {
        Condition fnCondition;
        Action fnAction;
    };
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    Action m_everyPass;
    int64_t m_deadlineMs = 0;
};

// Key bytes as the console delivers them.
std::string Key(uint8_t uPrefix, uint8_t uScan);
extern const std::string kEsc;
extern const std::string kEnter;
extern const std::string kDown;
extern const std::string kF1;
extern const std::string kAltF10;

// What the display shows.
std::string Row(int y);
bool ScreenShows(std::string_view text);
std::string TextAt(int x, int y, std::size_t uLength);
std::vector<PCCell> Snapshot();

bool SameCells(const std::vector<PCCell> &a, const std::vector<PCCell> &b);
// Rows of the display (the screen's, once it is set up).
int Rows();
int64_t NowMs();

}  // namespace apptest

#endif

namespace apptest {
// Gives IPX time (and the fake stations their polls) until the condition
// holds or two seconds have passed; whether it held.
bool PumpUntil(const std::function<bool()> &fnCondition, int iLimitMs = 2000);
}  // namespace apptest
