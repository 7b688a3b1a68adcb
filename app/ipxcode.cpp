// The chat link over IPX. Nothing here allocates: every block is static, and
// after IPXSetup every operation returns at once, except SendData, which
// waits only for the previous packet to leave.
#include "app/ipxcode.h"

#include <cstring>

const char szConnectWord[] = "CONNECT";
const char szAckWord[] = "ACK";
const char szEndChatWord[] = "ENDCHAT";

uint16_t Socket = 0;
NWINET_ADDR DstAddr = {};
IPXHeader SendHeader = {};
char SendBuffer[CHAT_TEXT_SIZE] = {};
ECB SendECB = {};
IPXHeader RecvHeader = {};
char RecvBuffer[CHAT_TEXT_SIZE] = {};
ECB RecvECB = {};

namespace {

constexpr uint16_t kChatSocket = 0x534B;
constexpr uint8_t kShortLivedSocket = 0;
constexpr std::size_t kNetworkAndNode = 4 + 6;

void PrepareECB(ECB *pECB, IPXHeader *pHeader, char *pText)
{
    pECB->ESRAddress = nullptr;
    pECB->socketNumber = Socket;
    pECB->fragmentCount = 2;
    pECB->fragmentDescriptor[0].address = pHeader;
    pECB->fragmentDescriptor[0].size = sizeof(IPXHeader);
    pECB->fragmentDescriptor[1].address = pText;
    pECB->fragmentDescriptor[1].size = CHAT_TEXT_SIZE;
}

// The peer's network and node, the first 10 bytes of its address.
bool IsFromPeer(const IPXAddress &source)
{
    return std::memcmp(source.network, DstAddr.networkAddr, sizeof source.network) == 0 &&
           std::memcmp(source.node, DstAddr.netNodeAddr, sizeof source.node) == 0;
}

}  // namespace

int16_t IPXSetup(uint16_t wConn)
{
    Socket = NWWORDSWAP(kChatSocket);
    if (IPXOpenSocket(&Socket, kShortLivedSocket) != 0)
        return 0;

    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    if (NWGETINETADDR(hConn, wConn, &DstAddr) != 0) {
        IPXCloseSocket(Socket);
        return 0;
    }
    DstAddr.socket = Socket;

    static_assert(kNetworkAndNode + sizeof DstAddr.socket == sizeof(IPXAddress));
    std::memcpy(&SendHeader.destination, &DstAddr, sizeof(IPXAddress));

    PrepareECB(&SendECB, &SendHeader, SendBuffer);
    uint16_t wTransportTime = 0;
    if (IPXGetLocalTarget(reinterpret_cast<const uint8_t *>(&SendHeader.destination),
                          SendECB.immediateAddress, &wTransportTime) != 0) {
        IPXCloseSocket(Socket);
        return 0;
    }

    PrepareECB(&RecvECB, &RecvHeader, RecvBuffer);
    IPXListenForPacket(&RecvECB);
    return 1;
}

// Closing the socket also ends the receive still posted. A send still in
// progress is not waited for.
void IPXShutDown(void)
{
    IPXDisconnectFromTarget(reinterpret_cast<const uint8_t *>(&DstAddr));
    IPXCloseSocket(Socket);
}

int16_t ReceivedData(void)
{
    if (RecvECB.inUseFlag != 0)
        return 0;
    if (IsFromPeer(RecvHeader.source))
        return 1;
    IPXListenForPacket(&RecvECB);
    return 0;
}

// A payload with no 0 byte in its 80 bytes is ended at its last byte, so the
// text handed on never runs past the buffer. Bytes after a 0 mean nothing,
// so ending every copy there changes no text.
void ReceiveData(char *pBuffer)
{
    std::memcpy(pBuffer, RecvBuffer, CHAT_TEXT_SIZE);
    pBuffer[CHAT_TEXT_SIZE - 1] = '\0';
    IPXListenForPacket(&RecvECB);
}

// The bytes after the text's 0 are zeroed, so no tail of an earlier line
// travels with a shorter one.
void SendData(const char *pBuffer)
{
    while (SendECB.inUseFlag != 0)
        IPXRelinquishControl();
    const std::size_t uLength = strnlen(pBuffer, CHAT_TEXT_SIZE);
    std::memset(SendBuffer, 0, CHAT_TEXT_SIZE);
    std::memcpy(SendBuffer, pBuffer, uLength);
    IPXSendPacket(&SendECB);
}

int16_t SentPacket(void)
{
    return SendECB.inUseFlag == 0 ? 1 : 0;
}

void Yield(void)
{
    IPXRelinquishControl();
}
