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
IPXHeader PartingHeader = {};
char PartingBuffer[CHAT_TEXT_SIZE] = {};
ECB PartingECB = {};

namespace {

// The stations the link may speak with until one is chosen: every
// connection of the other user. Their addresses, as NWGETINETADDR gave them.
struct tagStation {
    uint16_t wConn;
    NWINET_ADDR Addr;
};
tagStation Stations[MAX_PEER_STATIONS] = {};
uint16_t wStations = 0;
// The station the waiting packet came from, an index into Stations.
uint16_t wFromStation = 0;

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

// A station's network and node, the first 10 bytes of its address.
bool IsFrom(const IPXAddress &source, const NWINET_ADDR &Addr)
{
    return std::memcmp(source.network, Addr.networkAddr, sizeof source.network) == 0 &&
           std::memcmp(source.node, Addr.netNodeAddr, sizeof source.node) == 0;
}

// Points the send block at a station: its address in the header and the
// immediate address IPX gives for it.
bool AddressTo(const NWINET_ADDR &Addr)
{
    static_assert(kNetworkAndNode + sizeof Addr.socket == sizeof(IPXAddress));
    std::memcpy(&SendHeader.destination, &Addr, sizeof(IPXAddress));
    uint16_t wTransportTime = 0;
    return IPXGetLocalTarget(reinterpret_cast<const uint8_t *>(&SendHeader.destination),
                             SendECB.immediateAddress, &wTransportTime) == 0;
}

void WaitForSendBlock(void)
{
    while (SendECB.inUseFlag != 0)
        IPXRelinquishControl();
}

void FillSendBuffer(char *pTo, const char *pText)
{
    const std::size_t uLength = strnlen(pText, CHAT_TEXT_SIZE);
    std::memset(pTo, 0, CHAT_TEXT_SIZE);
    std::memcpy(pTo, pText, uLength);
}

}  // namespace

int16_t IPXSetup(uint16_t wConn) { return IPXSetupAny(&wConn, 1); }

int16_t IPXSetupAny(const uint16_t *pConns, uint16_t wCount)
{
    Socket = NWWORDSWAP(kChatSocket);
    if (IPXOpenSocket(&Socket, kShortLivedSocket) != 0)
        return 0;

    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    PrepareECB(&SendECB, &SendHeader, SendBuffer);
    wStations = 0;
    for (uint16_t i = 0; i < wCount && wStations < MAX_PEER_STATIONS; ++i) {
        tagStation &Station = Stations[wStations];
        if (NWGETINETADDR(hConn, pConns[i], &Station.Addr) != 0)
            continue;
        Station.Addr.socket = Socket;
        Station.wConn = pConns[i];
        if (AddressTo(Station.Addr))
            ++wStations;
    }
    if (wStations == 0) {
        IPXCloseSocket(Socket);
        return 0;
    }
    ChoosePeer(0);
    PrepareECB(&RecvECB, &RecvHeader, RecvBuffer);
    IPXListenForPacket(&RecvECB);
    return 1;
}

// Closing the socket also ends the receive still posted, and withdraws the
// parting word. A send still in progress is not waited for.
void IPXShutDown(void)
{
    IPXDisconnectFromTarget(reinterpret_cast<const uint8_t *>(&DstAddr));
    IPXCloseSocket(Socket);
}

uint16_t PeerStations(void) { return wStations; }

uint16_t PeerConnection(uint16_t wStation)
{
    return wStation < wStations ? Stations[wStation].wConn : 0;
}

uint16_t SenderStation(void) { return wFromStation; }

void ChoosePeer(uint16_t wStation)
{
    if (wStation >= wStations)
        return;
    DstAddr = Stations[wStation].Addr;
    AddressTo(DstAddr);
}

void KeepOnlyPeer(uint16_t wStation)
{
    if (wStation >= wStations)
        return;
    ChoosePeer(wStation);
    Stations[0] = Stations[wStation];
    wStations = 1;
    wFromStation = 0;
}

int16_t ReceivedData(void)
{
    if (RecvECB.inUseFlag != 0)
        return 0;
    for (uint16_t i = 0; i < wStations; ++i) {
        if (IsFrom(RecvHeader.source, Stations[i].Addr)) {
            wFromStation = i;
            return 1;
        }
    }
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
    WaitForSendBlock();
    FillSendBuffer(SendBuffer, pBuffer);
    IPXSendPacket(&SendECB);
}

void SendToAllStations(const char *pBuffer)
{
    for (uint16_t i = 0; i < wStations; ++i) {
        WaitForSendBlock();
        AddressTo(Stations[i].Addr);
        FillSendBuffer(SendBuffer, pBuffer);
        IPXSendPacket(&SendECB);
    }
    WaitForSendBlock();
    AddressTo(DstAddr);
}

// The block is a copy of the send block, so the driver reads the same
// addresses from it.
void SetPartingWord(const char *pBuffer)
{
    PartingECB = SendECB;
    PartingHeader = SendHeader;
    PartingECB.inUseFlag = 0;
    PartingECB.fragmentDescriptor[0].address = &PartingHeader;
    PartingECB.fragmentDescriptor[1].address = PartingBuffer;
    FillSendBuffer(PartingBuffer, pBuffer);
    IPXSetPartingPacket(&PartingECB);
}

void ClearPartingWord(void) { IPXClearPartingPacket(); }

int16_t SentPacket(void) { return SendECB.inUseFlag == 0 ? 1 : 0; }

void Yield(void) { IPXRelinquishControl(); }
