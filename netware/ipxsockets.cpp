// The IPX driver's sockets and address: the station's UDP socket bound where
// the settings say (or where every other station can reach it), moved when
// the server refuses its address, IPX sockets opened and closed on it, and
// the route to a destination. See ipxdriver.h.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "netware/ipxdriver.h"
#include "netware/ipxwire.h"
#include "netware/netware.h"
#include "netware/nwinternal.h"
#include "netware/nwlink.h"

namespace ipxdriver {
namespace {

// Call results.
constexpr int16_t kInitCannotBind = 0xF0;
constexpr int16_t kInitAddressRefused = 0xF1;
constexpr int16_t kInitNoKeys = 0xF2;
constexpr uint8_t kSocketAlreadyOpen = 0xFF;
constexpr uint8_t kSocketTableFull = 0xFE;
constexpr uint8_t kNoPathToDestination = 0xFA;

constexpr std::size_t kMaxOpenSockets = 32;
// The kernel's receive buffer holds what the driver has no room for yet
// (see kMaxHeld in ipxpackets.cpp); it is sized for a few hundred chat
// packets.
constexpr int kReceiveBufferBytes = 256 * 1024;
DriverState *g_pDriver = nullptr;         // the newest station's
DriverState *g_pProcessDriver = nullptr;  // before any station is made

// QUILLOR_IPX_ADDR=host[:port]; host an IPv4 address or a name that has one.
bool ParseBindAddress(const char *pText, sockaddr_in *pAddr) {
    std::string_view text(pText);
    std::string host(text);
    unsigned long port = 0;
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view portText = text.substr(colon + 1);
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        port = std::strtoul(std::string(portText).c_str(), nullptr, 10);
        if (port > 65535) {
            return false;
        }
        host = std::string(text.substr(0, colon));
    }
    if (host.empty()) {
        return false;
    }
    pAddr->sin_family = AF_INET;
    pAddr->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &pAddr->sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *pResult = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr) {
            return false;
        }
        pAddr->sin_addr = reinterpret_cast<sockaddr_in *>(pResult->ai_addr)->sin_addr;
        ::freeaddrinfo(pResult);
    }
    // The node must say where to send: a wildcard address would not.
    return pAddr->sin_addr.s_addr != htonl(INADDR_ANY);
}

std::string AddressText(const sockaddr_in &addr) {
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool BindStationSocket() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::string configured = NWClientIpxAddressSetting();
    if (configured.empty()) {
        addr.sin_addr = NWClientStationAddress();
    } else if (!ParseBindAddress(configured.c_str(), &addr)) {
        NWSetFailureCause("the IPX address " + configured +
                          " is no HOST[:PORT] with an IPv4 address of its own");
        return false;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        NWSetFailureCause(std::string("cannot open a UDP socket for IPX: ") + std::strerror(errno));
        return false;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        NWSetFailureCause("cannot bind the IPX address " + AddressText(addr) + ": " +
                          std::strerror(errno));
        return false;
    }
    // The kernel may keep it smaller (net.core.rmem_max): the default then.
    const int iBufferBytes = kReceiveBufferBytes;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &iBufferBytes, sizeof iBufferBytes);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return false;
    }
    Driver().node = ipxwire::NodeFromInet(bound.sin_addr.s_addr, bound.sin_port);
    Driver().udp.reset(fd.release());
    return true;
}

uint16_t NextDynamicSocket() {
    for (uint16_t tries = 0; tries <= kLastDynamicSocket - kFirstDynamicSocket; ++tries) {
        uint16_t number = Driver().nextDynamicSocket;
        Driver().nextDynamicSocket =
            number == kLastDynamicSocket ? kFirstDynamicSocket : static_cast<uint16_t>(number + 1);
        ipxwire::Socket bytes = {static_cast<uint8_t>(number >> 8),
                                 static_cast<uint8_t>(number & 0xFF)};
        uint16_t stored = StoredSocket(bytes);
        if (!IsSocketOpen(stored)) {
            return stored;
        }
    }
    return 0;
}

}  // namespace

DriverState &Driver() {
    if (g_pDriver != nullptr) {
        return *g_pDriver;
    }
    // The process's own, never freed, so that calls made while the program
    // ends still find one.
    if (g_pProcessDriver == nullptr) {
        g_pProcessDriver = new DriverState;
    }
    return *g_pProcessDriver;
}

DriverState *DriverIfAny() { return g_pDriver != nullptr ? g_pDriver : g_pProcessDriver; }

DriverState *UseDriver(DriverState *pDriver) {
    DriverState *pBefore = g_pDriver;
    g_pDriver = pDriver;
    return pBefore;
}

void EndDriver(DriverState &driver) {
    DriverState *pBefore = UseDriver(&driver);
    // The program leaves with its station: what it would say at its end
    // goes now.
    SendPartingPacket(driver);
    WatchDescriptor(false);
    driver.udp.reset();
    EndSessions();
    UseDriver(pBefore);
}

uint16_t StoredSocket(const ipxwire::Socket &bytes) {
    uint16_t stored;
    std::memcpy(&stored, bytes.data(), 2);
    return stored;
}

OpenSocket *FindSocket(uint16_t storedSocket) {
    DriverState &driver = Driver();
    auto it =
        std::find_if(driver.openSockets.begin(), driver.openSockets.end(),
                     [storedSocket](const OpenSocket &s) { return s.number == storedSocket; });
    return it == driver.openSockets.end() ? nullptr : &*it;
}

bool IsSocketOpen(uint16_t storedSocket) { return FindSocket(storedSocket) != nullptr; }

}  // namespace ipxdriver

using namespace ipxdriver;

bool IPXMoveToNewAddress(ipxwire::Node &node) {
    DriverState &driver = Driver();
    if (!driver.udp.valid()) {
        return false;
    }
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(driver.udp.get(), reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        return false;
    }
    addr.sin_port = 0;  // any other port of the same host
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    length = sizeof addr;
    if (!fd.valid() ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        return false;
    }
    bool bWatched = driver.bWatched;
    WatchDescriptor(false);
    driver.udp.reset(fd.release());
    driver.node = ipxwire::NodeFromInet(addr.sin_addr.s_addr, addr.sin_port);
    WatchDescriptor(bWatched);
    node = driver.node;
    return true;
}

int16_t IPXInitialize(void) {
    DriverState &driver = Driver();
    if (driver.udp.valid()) {
        return 0;
    }
    if (!MakeStationKeys()) {
        NWSetFailureCause("cannot make this station's keys (libsodium would not start)");
        return kInitNoKeys;
    }
    if (!BindStationSocket()) {
        return kInitCannotBind;
    }
    // A refused address moves the station to a new one (see
    // IPXMoveToNewAddress) before the descriptor is watched.
    driver.bWatched = false;
    if (NWClientRegisterIPXAddress(kStationNetwork, driver.node) == NWRegistration::kRefused) {
        NWSetFailureCause("the file server refused this station's IPX address");
        driver.udp.reset();
        return kInitAddressRefused;
    }
    WatchDescriptor(true);
    return 0;
}

uint8_t IPXOpenSocket(uint16_t *socketNumber, uint8_t) {
    if (socketNumber == nullptr) {
        return kSocketTableFull;
    }
    if (Driver().openSockets.size() >= kMaxOpenSockets) {
        return kSocketTableFull;
    }
    uint16_t socket = *socketNumber;
    if (socket == 0) {
        socket = NextDynamicSocket();
        if (socket == 0) {
            return kSocketTableFull;
        }
    } else if (IsSocketOpen(socket)) {
        return kSocketAlreadyOpen;
    }
    Driver().openSockets.push_back(OpenSocket{socket, {}});
    *socketNumber = socket;
    return 0;
}

void IPXCloseSocket(uint16_t socketNumber) {
    DriverState &driver = Driver();
    auto open =
        std::find_if(driver.openSockets.begin(), driver.openSockets.end(),
                     [socketNumber](const OpenSocket &s) { return s.number == socketNumber; });
    if (open == driver.openSockets.end()) {
        return;
    }
    const std::size_t uDropped = open->held.size();
    driver.openSockets.erase(open);  // and with it the packets held for it
    EndTrafficOnSocket(socketNumber, uDropped);
    if (driver.openSockets.empty()) {
        EndSessions();  // the call is over
    }
}

uint8_t IPXGetLocalTarget(const uint8_t *destination, uint8_t *immediateAddress,
                          uint16_t *transportTime) {
    if (destination == nullptr || immediateAddress == nullptr) {
        return kNoPathToDestination;
    }
    if (!std::equal(kStationNetwork.begin(), kStationNetwork.end(),
                    destination + ipxwire::kAddrNetwork)) {
        return kNoPathToDestination;
    }
    // A loopback node and one on the LAN cannot reach each other: a call
    // between them would wait for ever for an answer that cannot come.
    if (Driver().udp.valid()) {
        ipxwire::Node node;
        std::memcpy(node.data(), destination + ipxwire::kAddrNode, node.size());
        uint32_t there = 0, here = 0;
        uint16_t port = 0;
        ipxwire::InetFromNode(node, &there, &port);
        ipxwire::InetFromNode(Driver().node, &here, &port);
        if (NWIsLoopback(there) != NWIsLoopback(here)) {
            return kNoPathToDestination;
        }
    }
    std::memcpy(immediateAddress, destination + ipxwire::kAddrNode, 6);
    if (transportTime != nullptr) {
        *transportTime = 1;  // one tick: the destination is on this network
    }
    return 0;
}

void IPXDisconnectFromTarget(const uint8_t *) {
    // No connection state is kept per peer: UDP needs none.
}
