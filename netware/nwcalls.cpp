// The NetWare calls the application makes, each one request to the file
// server over the connection, with their arguments checked here first.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "netware/nwclient.h"
#include "pc/pc.h"

namespace nwclient {

void CopyName(const std::string &name, char *pOut) {
    std::size_t length = std::min(name.size(), fsp::kMaxNameLength);
    std::memcpy(pOut, name.data(), length);
    pOut[length] = '\0';
}

namespace {

// NetWare's login time: year (two digits), month, day, hour, minute,
// second, day of the week (0 Sunday), in local time.
void FillLoginTime(uint64_t seconds, uint8_t *pOut) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        std::memset(pOut, 0, 7);
        return;
    }
    pOut[0] = static_cast<uint8_t>(local.tm_year % 100);
    pOut[1] = static_cast<uint8_t>(local.tm_mon + 1);
    pOut[2] = static_cast<uint8_t>(local.tm_mday);
    pOut[3] = static_cast<uint8_t>(local.tm_hour);
    pOut[4] = static_cast<uint8_t>(local.tm_min);
    pOut[5] = static_cast<uint8_t>(local.tm_sec);
    pOut[6] = static_cast<uint8_t>(local.tm_wday);
}

}  // namespace

}  // namespace nwclient

using namespace nwclient;

// ---------------------------------------------------------------------------
// Between the IPX driver and the client

NWRegistration NWClientRegisterIPXAddress(const ipxwire::Network &network,
                                          const ipxwire::Node &node) {
    Client().ipxNetwork = network;
    Client().ipxNode = node;
    Client().bHaveIpxAddress = true;
    Clock::time_point deadline = DeadlineIn(kCallLimit);
    if (EnsureLoggedIn(deadline) != 0) {
        return NWRegistration::kNotConnected;
    }
    return RegisterOwnAddress(deadline);
}

std::string NWClientIpxAddressSetting() {
    return Client().bSettingsRead ? Client().ipxAddressSetting : NWLoadSettings().ipxAddress;
}

in_addr NWClientStationAddress() {
    in_addr address{};
    ChooseStationAddress(&address);
    return address;
}

// ---------------------------------------------------------------------------
// NetWare calls

NWCCODE NWCALLSINIT(void *, void *) {
    // Called again, it starts over: a fresh connection and login.
    StopReconnectTimer();
    Client().bInitialised = false;
    CloseLink();
    Client().scan = ScanCache();
    ForgetCallsState();
    Client().lastAttempt = Clock::now();

    NWCCODE code = ChooseServerAndLogIn(DeadlineIn(kCallLimit));
    if (code != 0) {
        StopReconnectTimer();
        CloseLink();
        return code;
    }
    Client().bInitialised = true;
    static bool bLogoutAtExit = false;
    if (!bLogoutAtExit) {
        bLogoutAtExit = true;
        std::atexit([] { SayLogout(); });
    }
    if (!Client().conn.bLoggedIn) {
        KeepTryingLater();  // a shared server that is away
    }
    return 0;
}

NWCCODE NWGETPRIMARYCONNECTIONID(NWCONN_HANDLE *pConnHandle) {
    if (pConnHandle == nullptr) {
        return kErrBadParameter;
    }
    *pConnHandle = kPrimaryHandle;
    // Asked on every pass of a conversation: a station logged in answers
    // without reading the clock for a deadline it will not need.
    if (StillLoggedIn()) {
        return 0;
    }
    return EnsureLoggedIn(DeadlineIn(kCallLimit));
}

NWCCODE NWGETOBJECTCONNECTIONNUMBERS(NWCONN_HANDLE conn, const char *objName, uint16_t objType,
                                     uint16_t *numConns, uint16_t *connList, uint16_t maxConns) {
    // Whatever fails, the count says no connection: a failure is never
    // taken for one.
    if (numConns != nullptr) {
        *numConns = 0;
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (objName == nullptr || numConns == nullptr || (connList == nullptr && maxConns > 0)) {
        return kErrBadParameter;
    }
    if (!IsUserType(objType) || !fsp::isValidName(objName)) {
        return ServerCode(fsp::kNoSuchObject);
    }
    fsp::ConnectionNumbersRequest request;
    request.name = objName;
    fsp::ConnectionNumbersReply reply;
    NWCCODE code = CallFor(fsp::kGetObjectConnectionNumbers, fsp::encodePayload(request), reply,
                           DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    std::size_t count = std::min<std::size_t>(reply.connections.size(), maxConns);
    std::copy_n(reply.connections.begin(), count, connList);
    *numConns = static_cast<uint16_t>(count);
    return 0;
}

NWCCODE NWGETCONNECTIONNUMBER(NWCONN_HANDLE conn, uint16_t *connNumber) {
    if (connNumber != nullptr) {
        *connNumber = 0;
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (connNumber == nullptr) {
        return kErrBadParameter;
    }
    fsp::ConnectionNumberReply reply;
    NWCCODE code = CallFor(fsp::kGetConnectionNumber, {}, reply, DeadlineIn(kCallLimit));
    if (code == 0) {
        *connNumber = reply.connection;
    }
    return code;
}

NWCCODE NWGETCONNECTIONINFORMATION(NWCONN_HANDLE conn, uint16_t connNumber, char *objName,
                                   uint16_t *objType, uint32_t *objID, uint8_t *loginTime) {
    if (objName != nullptr) {
        objName[0] = '\0';
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    fsp::ConnectionInfoReply reply;
    NWCCODE code = CallAboutConnection(fsp::kGetConnectionInformation, connNumber, reply);
    if (code != 0) {
        return code;
    }
    if (objName != nullptr) {
        CopyName(reply.name, objName);
    }
    if (objType != nullptr) {
        *objType = fsp::kUserObjectType;
    }
    if (objID != nullptr) {
        *objID = reply.objectId;
    }
    if (loginTime != nullptr) {
        FillLoginTime(reply.loginTime, loginTime);
    }
    return 0;
}

NWCCODE NWSENDBROADCASTMESSAGE(NWCONN_HANDLE conn, const char *message, uint16_t connCount,
                               const uint16_t *connList, uint8_t *resultList) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (message == nullptr || (connList == nullptr && connCount > 0) ||
        connCount > fsp::kMaxBroadcastTargets || std::strlen(message) > fsp::kMaxBroadcastText) {
        return kErrBadParameter;
    }
    fsp::BroadcastRequest request;
    request.text = message;
    request.connections.assign(connList, connList + connCount);
    fsp::BroadcastReply reply;
    NWCCODE code =
        CallFor(fsp::kSendBroadcast, fsp::encodePayload(request), reply, DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    if (reply.results.size() != connCount) {
        DropConnection();
        return kErrBadReply;
    }
    if (resultList != nullptr) {
        std::copy(reply.results.begin(), reply.results.end(), resultList);
    }
    return 0;
}

NWCCODE NWGETINETADDR(NWCONN_HANDLE conn, uint16_t connNumber, NWINET_ADDR *inetAddr) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (inetAddr == nullptr) {
        return kErrBadParameter;
    }
    // The address and the key its station seals with: the driver takes the
    // key for that node, so packets to it are sealed and only its open.
    fsp::SealedAddressPayload reply;
    NWCCODE code = CallAboutConnection(fsp::kGetSealedAddress, connNumber, reply);
    if (code != 0) {
        return code;
    }
    ipxwire::Node node;
    ipxseal::PublicKey key;
    std::memcpy(node.data(), reply.node, node.size());
    std::memcpy(key.data(), reply.publicKey, key.size());
    IPXLearnPeerKey(node, key);
    std::memcpy(inetAddr->networkAddr, reply.network, 4);
    std::memcpy(inetAddr->netNodeAddr, reply.node, 6);
    inetAddr->socket = 0;
    inetAddr->connType = 0;
    return 0;
}

uint16_t NWWORDSWAP(uint16_t value) { return static_cast<uint16_t>((value << 8) | (value >> 8)); }
