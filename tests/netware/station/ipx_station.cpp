// ipx-station: one station of the chat link, driven line by line on
// standard input, for tests that need stations in processes of their own.
//
// It logs in with the NetWare client and opens the chat link through the IPX
// driver the way the chat does: socket 0x534B, the peer's address from its
// connection, one receive posted, one send at a time, and only packets from
// the peer's own network and node taken in. Each command answers with one
// line on standard output:
//
//   init               -> "ok CONN NODE" (NODE: 12 hex digits) | "fail CODE"
//   link NAME          -> "ok" | "fail STEP"   (the peer's first connection)
//   linkconn N         -> "ok" | "fail STEP"
//   send [TEXT]        -> "ok"                  (the rest of the line; may be empty)
//   sendmany N TEXT    -> "ok"                  ("TEXT 1" .. "TEXT N", back to back)
//   recv MS            -> "got HEX" | "timeout" (HEX: the text up to its 0, "-" if empty)
//   drops              -> "drops N"             (packets not from the peer)
//   sealdrops          -> "sealdrops K F R O"   (datagrams the driver dropped: no key
//                                                for the sender, not opening, repeated,
//                                                too old)
//   header             -> "header HEX"          (the last received header, 30 bytes)
//   sentheader         -> "sentheader HEX"      (the send header as IPX stamped it)
//   close              -> "ok"
//   broadcast CONN TXT -> "ok RESULT" | "fail CODE"
//   quit
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "netware/netware.h"
#include "netware/nwinternal.h"

namespace {

constexpr uint16_t kChatSocket = 0x534B;

uint16_t gSocket;
NWINET_ADDR gPeer;
IPXHeader gSendHeader;
uint8_t gSendBuffer[80];
ECB gSendECB;
IPXHeader gRecvHeader;
uint8_t gRecvBuffer[80];
ECB gRecvECB;
bool gLinked = false;
unsigned gDrops = 0;

std::string Hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

void PrepareECB(ECB &ecb, IPXHeader &header, uint8_t *buffer) {
    std::memset(&ecb, 0, sizeof ecb);
    ecb.ESRAddress = nullptr;
    ecb.socketNumber = gSocket;
    ecb.fragmentCount = 2;
    ecb.fragmentDescriptor[0].address = &header;
    ecb.fragmentDescriptor[0].size = sizeof header;
    ecb.fragmentDescriptor[1].address = buffer;
    ecb.fragmentDescriptor[1].size = 80;
}

std::string Link(uint16_t conn) {
    gSocket = NWWORDSWAP(kChatSocket);
    if (IPXOpenSocket(&gSocket, 0) != 0) {
        return "fail open";
    }
    NWCONN_HANDLE handle;
    NWGETPRIMARYCONNECTIONID(&handle);
    if (NWGETINETADDR(handle, conn, &gPeer) != 0) {
        IPXCloseSocket(gSocket);
        return "fail address";
    }
    gPeer.socket = gSocket;
    std::memset(&gSendHeader, 0, sizeof gSendHeader);
    std::memcpy(&gSendHeader.destination, &gPeer, 12);
    PrepareECB(gSendECB, gSendHeader, gSendBuffer);
    uint16_t time;
    if (IPXGetLocalTarget(reinterpret_cast<uint8_t *>(&gSendHeader.destination),
                          gSendECB.immediateAddress, &time) != 0) {
        IPXCloseSocket(gSocket);
        return "fail target";
    }
    PrepareECB(gRecvECB, gRecvHeader, gRecvBuffer);
    IPXListenForPacket(&gRecvECB);
    gLinked = true;
    return "ok";
}

bool FromPeer() {
    return std::memcmp(gRecvHeader.source.network, gPeer.networkAddr, 4) == 0 &&
           std::memcmp(gRecvHeader.source.node, gPeer.netNodeAddr, 6) == 0;
}

std::string Receive(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        IPXRelinquishControl();
        if (gLinked && gRecvECB.inUseFlag == 0) {
            if (FromPeer()) {
                size_t n = strnlen(reinterpret_cast<char *>(gRecvBuffer), 80);
                std::string text = n == 0 ? "-" : Hex(gRecvBuffer, n);
                IPXListenForPacket(&gRecvECB);
                return "got " + text;
            }
            ++gDrops;
            IPXListenForPacket(&gRecvECB);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "timeout";
}

void Send(const std::string &text) {
    while (gSendECB.inUseFlag != 0) {
        IPXRelinquishControl();
    }
    std::memset(gSendBuffer, 0, sizeof gSendBuffer);
    std::memcpy(gSendBuffer, text.data(), std::min<size_t>(text.size(), 79));
    IPXSendPacket(&gSendECB);
}

std::string Run(const std::string &command, const std::string &argument) {
    char line[128];
    if (command == "init") {
        NWCCODE code = NWCALLSINIT(nullptr, nullptr);
        // As the program says them: each note and the cause, one line each.
        std::string_view notes = NWStartUpNotes();
        while (!notes.empty()) {
            std::size_t end = notes.find('\n');
            std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name,
                         static_cast<int>(notes.substr(0, end).size()), notes.data());
            notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
        }
        if (code != 0 && *NWFailureCause() != '\0') {
            std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, NWFailureCause());
        }
        if (code != 0) {
            std::snprintf(line, sizeof line, "fail %x", code);
            return line;
        }
        int16_t ipx = IPXInitialize();
        if ((ipx & 0xFF) != 0) {
            std::snprintf(line, sizeof line, "fail ipx %x", ipx & 0xFF);
            return line;
        }
        NWCONN_HANDLE handle;
        NWGETPRIMARYCONNECTIONID(&handle);
        uint16_t conn = 0;
        NWGETCONNECTIONNUMBER(handle, &conn);
        NWINET_ADDR self{};
        NWGETINETADDR(handle, conn, &self);
        return "ok " + std::to_string(conn) + " " + Hex(self.netNodeAddr, 6);
    }
    if (command == "link" || command == "linkconn") {
        uint16_t conn = 0;
        if (command == "link") {
            NWCONN_HANDLE handle;
            NWGETPRIMARYCONNECTIONID(&handle);
            uint16_t count = 0, list[20];
            NWGETOBJECTCONNECTIONNUMBERS(handle, argument.c_str(), 0x0100, &count, list, 20);
            if (count == 0) {
                return "fail user";
            }
            conn = list[0];
        } else {
            conn = static_cast<uint16_t>(std::stoul(argument));
        }
        return Link(conn);
    }
    if (command == "send") {
        Send(argument);
        return "ok";
    }
    if (command == "sendmany") {
        size_t space = argument.find(' ');
        int count = std::stoi(argument.substr(0, space));
        std::string text = space == std::string::npos ? "" : argument.substr(space + 1);
        for (int i = 1; i <= count; ++i) {
            Send(text + " " + std::to_string(i));
        }
        return "ok";
    }
    if (command == "recv") {
        return Receive(std::stoi(argument));
    }
    if (command == "drops") {
        return "drops " + std::to_string(gDrops);
    }
    if (command == "sealdrops") {
        const SealDrops drops = IPXSealDrops();
        return "sealdrops " + std::to_string(drops.noKey) + " " + std::to_string(drops.forged) +
               " " + std::to_string(drops.repeated) + " " + std::to_string(drops.tooOld);
    }
    if (command == "header") {
        return "header " + Hex(&gRecvHeader, sizeof gRecvHeader);
    }
    if (command == "sentheader") {
        while (gSendECB.inUseFlag != 0) {
            IPXRelinquishControl();
        }
        return "sentheader " + Hex(&gSendHeader, sizeof gSendHeader);
    }
    if (command == "close") {
        IPXDisconnectFromTarget(reinterpret_cast<uint8_t *>(&gPeer));
        IPXCloseSocket(gSocket);
        gLinked = false;
        return "ok";
    }
    if (command == "broadcast") {
        size_t space = argument.find(' ');
        uint16_t conn = static_cast<uint16_t>(std::stoul(argument.substr(0, space)));
        std::string text = space == std::string::npos ? "" : argument.substr(space + 1);
        NWCONN_HANDLE handle;
        NWGETPRIMARYCONNECTIONID(&handle);
        uint8_t result = 0xFF;
        NWCCODE code = NWSENDBROADCASTMESSAGE(handle, text.c_str(), 1, &conn, &result);
        std::snprintf(line, sizeof line, code == 0 ? "ok %x" : "fail %x",
                      code == 0 ? result : code);
        return line;
    }
    return "unknown";
}

}  // namespace

int main() {
    NWStation station;
    std::string input;
    while (std::getline(std::cin, input)) {
        size_t space = input.find(' ');
        std::string command = input.substr(0, space);
        std::string argument = space == std::string::npos ? "" : input.substr(space + 1);
        if (command == "quit") {
            break;
        }
        std::cout << Run(command, argument) << std::endl;
    }
    return 0;
}
