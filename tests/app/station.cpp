// The fixtures of station.h.
#include "station.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/quillor.h"
#include "tests/support/real_server.h"
#include "tests/support/velk_state.h"
#include "velk/velk.h"

namespace apptest {

namespace {

// One argument of a command may hold at most 128 KiB: a longer list of
// users goes to the server in a file.
constexpr std::size_t kLongestUsersArgument = 64 * 1024;

// Supplies what the app tests run on: a real server process, fake peers that talk to it, scripted
// keys and screen readers. A FakeStation logs in over the server's Unix socket and swaps chat
// packets over a loopback UDP socket, whose address and port form its node. A Script hooks the
// headless idle callback, so its steps run on the same thread as the app code under test.
// StartApp() needs a running Server, and a Script must exist before the blocking call it is meant
// to drive.
constexpr uint8_t kNetwork[4] = {0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kChatSocket[2] = {0x53, 0x4B};
constexpr int kRequestTimeoutMs = 2000;
constexpr int64_t kScriptLimitMs = 20000;

// Servers still running when the process ends (a death test's child ends
// with exit(), which runs no destructors) are stopped then.
struct LiveServer {
    pid_t pid;
    std::string sDir;
};
// Filled by the Server constructor and emptied by Kill(), so the exit handler finds just the
// servers that were not stopped before.
std::vector<LiveServer> g_live;

void StopLiveServers()
{
    for (const LiveServer &server : g_live) {
        // Rebuilt from the pid alone, since the Server object that owned the process may never be
        // destroyed.
        realserver::Process process{server.pid, -1};
        realserver::Stop(process);
        realserver::RemoveTree(server.sDir);
    }
}

void Forget(pid_t pid)
{
    std::erase_if(g_live, [pid](const LiveServer &server) { return server.pid == pid; });
}

}  // namespace

int Rows() { return iScnHeight > 0 ? iScnHeight : 25; }

int64_t NowMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is changed, so deadlines hold.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Server

Server::Server(const std::string &users)
{
    m_dir = realserver::MakeTempDir("apptest");
    if (m_dir.empty()) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    m_socket = m_dir + "/server.sock";
    static const bool bStopAtExit = (std::atexit(StopLiveServers), true);
    (void)bStopAtExit;
    std::vector<std::string> args = {"--socket", m_socket, "--chosen-names"};
    if (users.size() < kLongestUsersArgument) {
        args.insert(args.end(), {"--users", users});
    } else {
        const std::string path = m_dir + "/users";
        std::string lines = users;
        std::replace(lines.begin(), lines.end(), ',', '\n');
        std::FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr || std::fwrite(lines.data(), 1, lines.size(), f) != lines.size()) {
            ADD_FAILURE() << "cannot write " << path;
        }
        if (f != nullptr)
            std::fclose(f);
        args.insert(args.end(), {"--users-file", path});
    }
    const bool bUp = realserver::Start(m_process, args, m_socket, m_dir + "/server.log");
    if (m_process.pid > 0)
        g_live.push_back({m_process.pid, m_dir});
    if (!bUp)
        ADD_FAILURE() << "quillor-server did not come up on " << m_socket;
}

void Server::Kill()
{
    // Copied before Stop() is handed m_process, so Forget() does not depend on what Stop() leaves
    // in it.
    const pid_t pid = m_process.pid;
    realserver::Stop(m_process);
    Forget(pid);
}

Server::~Server()
{
    // The process is stopped before the directory holding its socket and log is removed.
    Kill();
    realserver::RemoveTree(m_dir);
}

void StartApp(const Server &server, const std::string &sLogin, const PCHeadlessConfig &config)
{
    ::setenv("QUILLOR_SERVER", server.SocketPath().c_str(), 1);
    ::setenv("QUILLOR_LOGIN", sLogin.c_str(), 1);
    ::unsetenv("QUILLOR_IPX_ADDR");
    // The environment is set and the old state reset before Initialise(), which has to find both
    // the headless display and the server settings in place.
    ResetVelk();
    PCHeadlessStart(config);
    Initialise();
}

// ---------------------------------------------------------------------------
// FakeStation

FakeStation::FakeStation(const Server &server, const std::string &sName, bool bRegisterAddress)
{
    if (!m_server.connect(server.SocketPath())) {
        ADD_FAILURE() << "fake station " << sName << " cannot reach the server";
        return;
    }
    fsp::Frame reply;
    fsp::LoginRequest login{sName};
    fsp::LoginReply granted;
    if (!Request(fsp::kLogin, fsp::encodePayload(login), reply) || reply.code != 0 ||
        !fsp::decodePayload(reply.payload, granted)) {
        ADD_FAILURE() << "fake station " << sName << " cannot log in";
        return;
    }
    m_conn = granted.connection;
    if (!bRegisterAddress)
        return;

    m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLength = sizeof local;
    if (::bind(m_udp, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::getsockname(m_udp, reinterpret_cast<sockaddr *>(&local), &uLength) != 0) {
        ADD_FAILURE() << "fake station " << sName << " cannot bind UDP";
        return;
    }
    std::memcpy(m_node.data(), &local.sin_addr.s_addr, 4);
    std::memcpy(m_node.data() + 4, &local.sin_port, 2);
    if (!ipxseal::MakeStationKeys(m_keys)) {
        ADD_FAILURE() << "fake station " << sName << " cannot make its keys";
        return;
    }
    fsp::SealedAddressPayload address;
    std::memcpy(address.network, kNetwork, 4);
    std::memcpy(address.node, m_node.data(), 6);
    std::memcpy(address.publicKey, m_keys.publicKey.data(), m_keys.publicKey.size());
    if (!Request(fsp::kRegisterSealedAddress, fsp::encodePayload(address), reply) ||
        reply.code != 0)
        ADD_FAILURE() << "fake station " << sName << " cannot register its address";
}

FakeStation::~FakeStation()
{
    if (m_udp >= 0)
        ::close(m_udp);
}

bool FakeStation::RegisterWithoutKey()
{
    fsp::IpxAddressPayload address;
    std::memcpy(address.network, kNetwork, 4);
    std::memcpy(address.node, m_node.data(), 6);
    fsp::Frame reply;
    return Request(fsp::kRegisterIpxAddress, fsp::encodePayload(address), reply) && reply.code == 0;
}

void FakeStation::LogOut() { m_server.disconnect(); }

void FakeStation::TakeBroadcasts()
{
    for (const fsp::Frame &frame : m_server.broadcasts) {
        fsp::BroadcastMessage message;
        if (fsp::decodePayload(frame.payload, message))
            m_broadcasts.push_back(message.text);
    }
    m_server.broadcasts.clear();
}

bool FakeStation::Request(uint8_t uKind, const fsp::Bytes &payload, fsp::Frame &reply)
{
    const bool bAnswered = m_server.request(uKind, payload, reply, kRequestTimeoutMs);
    TakeBroadcasts();
    return bAnswered;
}

std::optional<std::array<uint8_t, 6>> FakeStation::NodeOf(uint16_t wConn)
{
    fsp::Frame reply;
    fsp::ConnectionRequest request{wConn};
    fsp::SealedAddressPayload address;
    if (!Request(fsp::kGetSealedAddress, fsp::encodePayload(request), reply) || reply.code != 0 ||
        !fsp::decodePayload(reply.payload, address))
        return std::nullopt;
    std::array<uint8_t, 6> node{};
    std::memcpy(node.data(), address.node, 6);
    ipxseal::PublicKey key;
    std::memcpy(key.data(), address.publicKey, key.size());
    if (PeerAt(node) == nullptr) {
        Peer &peer = m_peers.emplace_back();
        peer.node = node;
        if (!ipxseal::DeriveSession(m_keys, key, peer.session))
            ADD_FAILURE() << "no session with the station on connection " << wConn;
    }
    return node;
}

// A real station learns its peer's key before it takes anything from it;
// a fake one that has not asked yet asks the server about the connections
// in use until it finds the station at that node.
void FakeStation::LearnKeyOf(const std::array<uint8_t, 6> &node)
{
    constexpr uint16_t kConnectionsAsked = 64;
    for (uint16_t wConn = 1; wConn <= kConnectionsAsked && PeerAt(node) == nullptr; ++wConn) {
        if (wConn != m_conn)
            NodeOf(wConn);
    }
}

FakeStation::Peer *FakeStation::PeerAt(const std::array<uint8_t, 6> &node)
{
    for (Peer &peer : m_peers)
        if (peer.node == node)
            return &peer;
    return nullptr;
}

std::optional<uint16_t> FakeStation::ConnectionOf(const std::string &sName)
{
    fsp::Frame reply;
    fsp::ConnectionNumbersRequest request{sName};
    fsp::ConnectionNumbersReply numbers;
    if (!Request(fsp::kGetObjectConnectionNumbers, fsp::encodePayload(request), reply) ||
        reply.code != 0 || !fsp::decodePayload(reply.payload, numbers) ||
        numbers.connections.empty())
        return std::nullopt;
    // With several connections under one name, the first one listed is used.
    return numbers.connections.front();
}

void FakeStation::Poll()
{
    fsp::Frame frame;
    while (m_server.readFrame(frame, 0) || m_server.receive(0)) {
        if (frame.kind == fsp::kBroadcast)
            m_server.broadcasts.push_back(frame);
        frame = {};
    }
    TakeBroadcasts();
    if (m_udp < 0)
        return;
    uint8_t buffer[1024];
    for (;;) {
        sockaddr_in from{};
        socklen_t uFromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_udp, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &uFromLength);
        if (n < 0)
            return;
        std::array<uint8_t, 6> sender{};
        std::memcpy(sender.data(), &from.sin_addr.s_addr, 4);
        std::memcpy(sender.data() + 4, &from.sin_port, 2);
        Packet packet;
        packet.sealed.assign(buffer, buffer + n);
        Peer *pPeer = PeerAt(sender);
        if (pPeer == nullptr) {
            LearnKeyOf(sender);
            pPeer = PeerAt(sender);
        }
        std::size_t uPlain = 0;
        if (pPeer == nullptr ||
            ipxseal::Open(pPeer->session, std::span<uint8_t>(buffer, static_cast<std::size_t>(n)),
                          &uPlain) != ipxseal::Verdict::kOpened) {
            ++m_unopened;
            continue;
        }
        std::memcpy(packet.header.data(), buffer, 30);
        packet.payload.assign(buffer + 30, buffer + uPlain);
        const auto pEnd = std::find(packet.payload.begin(), packet.payload.end(), 0);
        packet.text.assign(packet.payload.begin(), pEnd);
        m_packets.push_back(packet);
    }
}

void FakeStation::SendTo(const std::array<uint8_t, 6> &node, std::string_view payload)
{
    const std::vector<uint8_t> packet = Sealed(node, payload);
    if (!packet.empty())
        SendRawTo(node, packet);
}

std::vector<uint8_t> FakeStation::Sealed(const std::array<uint8_t, 6> &node,
                                         std::string_view payload)
{
    std::vector<uint8_t> packet = PlainPacket(node, payload);
    const std::size_t uPlain = packet.size();
    packet.resize(uPlain + ipxseal::kOverhead);
    if (PeerAt(node) == nullptr)
        LearnKeyOf(node);
    Peer *pPeer = PeerAt(node);
    if (pPeer == nullptr || ipxseal::Seal(pPeer->session, packet, uPlain) == 0) {
        ADD_FAILURE() << "no key for the station sent to";
        return {};
    }
    return packet;
}

void FakeStation::SendPlainTo(const std::array<uint8_t, 6> &node, std::string_view payload)
{
    SendRawTo(node, PlainPacket(node, payload));
}

std::vector<uint8_t> FakeStation::PlainPacket(const std::array<uint8_t, 6> &node,
                                              std::string_view payload) const
{
    std::vector<uint8_t> packet(110);
    packet[0] = 0xFF;
    packet[1] = 0xFF;
    packet[2] = 0;
    packet[3] = 110;
    std::memcpy(&packet[6], kNetwork, 4);
    std::memcpy(&packet[10], node.data(), 6);
    std::memcpy(&packet[16], kChatSocket, 2);
    std::memcpy(&packet[18], kNetwork, 4);
    std::memcpy(&packet[22], m_node.data(), 6);
    std::memcpy(&packet[28], kChatSocket, 2);
    std::memcpy(&packet[30], payload.data(), std::min<std::size_t>(payload.size(), 80));
    return packet;
}

void FakeStation::SendRawTo(const std::array<uint8_t, 6> &node,
                            const std::vector<uint8_t> &datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr.s_addr, node.data(), 4);
    std::memcpy(&to.sin_port, node.data() + 4, 2);
    ::sendto(m_udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
             sizeof to);
}

// ---------------------------------------------------------------------------
// Script

Script::Script() : m_deadlineMs(NowMs() + kScriptLimitMs)
{
    PCHeadlessOnIdle(&Script::OnIdle, this);
}

Script::~Script() { PCHeadlessOnIdle(nullptr, nullptr); }

Script &Script::When(Condition fnCondition, Action fnAction)
{
    m_steps.push_back({std::move(fnCondition), std::move(fnAction)});
    return *this;
}

Script &Script::When(Condition fnCondition, std::string sKeys)
{
    // The keys are captured by value, as the action runs long after this call has returned.
    return When(std::move(fnCondition), [sKeys] { PCHeadlessQueueKeys(sKeys); });
}

void Script::OnIdle(void *pContext)
{
    auto *pScript = static_cast<Script *>(pContext);
    if (pScript->m_everyPass)
        pScript->m_everyPass();
    if (pScript->m_next < pScript->m_steps.size()) {
        Step &step = pScript->m_steps[pScript->m_next];
        if (step.fnCondition()) {
            ++pScript->m_next;
            step.fnAction();
        }
    }
    if (NowMs() > pScript->m_deadlineMs) {
        std::fprintf(stderr, "scenario stuck after %zu of %zu steps; the screen:\n",
                     pScript->m_next, pScript->m_steps.size());
        for (int y = 0; y < Rows(); ++y) {
            const std::string sRow = PCHeadlessRowText(y);
            std::fprintf(stderr, "%2d|%s|\n", y, sRow.c_str());
        }
        ADD_FAILURE() << "scenario did not finish in time";
        std::fflush(nullptr);
        // _Exit runs no atexit handlers: the servers are stopped here.
        StopLiveServers();
        std::_Exit(1);
    }
    // Give the other processes (the server) a moment on a busy loop.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// ---------------------------------------------------------------------------
// Keys and screen

std::string Key(uint8_t uPrefix, uint8_t uScan)
{
    // Built from two chars rather than a C string, which would end at the 0x00 prefix that F1 and
    // Alt-F10 use.
    return std::string{static_cast<char>(uPrefix), static_cast<char>(uScan)};
}

const std::string kEsc = "\x1b";
const std::string kEnter = "\r";
const std::string kDown = Key(0xE0, 0x50);
const std::string kF1 = Key(0x00, 0x3B);
const std::string kAltF10 = Key(0x00, 0x71);

std::string Row(int y) { return PCHeadlessRowText(y); }

bool ScreenShows(std::string_view text)
{
    for (int y = 0; y < Rows(); ++y) {
        const std::string sRow = PCHeadlessRowText(y);
        if (sRow.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::string TextAt(int x, int y, std::size_t uLength)
{
    const std::string sRow = PCHeadlessRowText(y);
    // substr() throws when the start lies beyond the end; a column off the row gives an empty text
    // instead.
    if (static_cast<std::size_t>(x) >= sRow.size())
        return {};
    return sRow.substr(static_cast<std::size_t>(x), uLength);
}

std::vector<PCCell> Snapshot()
{
    std::vector<PCCell> cells;
    for (int y = 0; y < Rows(); ++y) {
        // The row's text length sets how many cells are taken, so the picture follows the display
        // width.
        const std::string sRow = PCHeadlessRowText(y);
        for (int x = 0; x < static_cast<int>(sRow.size()); ++x)
            cells.push_back(PCHeadlessCell(x, y));
    }
    return cells;
}

}  // namespace apptest

namespace apptest {

bool SameCells(const std::vector<PCCell> &a, const std::vector<PCCell> &b)
{
    // Pictures of different sizes count as different, and the check keeps the loop inside both
    // vectors.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].uChar != b[i].uChar || a[i].uAttr != b[i].uAttr)
            return false;
    return true;
}

}  // namespace apptest

#include "netware/netware.h"

namespace apptest {

bool PumpUntil(const std::function<bool()> &fnCondition, int iLimitMs)
{
    const int64_t tDeadline = NowMs() + iLimitMs;
    // The condition is tested before any waiting, so one that already holds returns true at once.
    while (!fnCondition()) {
        if (NowMs() > tDeadline)
            return false;
        // Gives the IPX code its turn; without it a test that merely waits would not let packets
        // be processed.
        IPXRelinquishControl();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace apptest
