// The chat link: one IPX socket, one peer, one send and one receive at a time.
//
// Calling order: IPXSetup; then any number of ReceivedData/ReceiveData,
// SendData and Yield; then IPXShutDown, only after an IPXSetup that worked.
#ifndef APP_IPXCODE_H
#define APP_IPXCODE_H

#include <cstdint>

#include "netware/netware.h"

// The text of a chat packet: a line or a command word, ended by a 0 byte.
enum { CHAT_TEXT_SIZE = 80 };

// The command words, compared whole and case-sensitively.
extern const char szConnectWord[];  // "CONNECT", the called side's opening
extern const char szAckWord[];      // "ACK", the calling side's answer
extern const char szEndChatWord[];  // "ENDCHAT", either side leaving

// The chat socket as IPX wants it, high byte first: 0x53 then 0x4B.
extern uint16_t Socket;
extern NWINET_ADDR DstAddr;
extern IPXHeader SendHeader;
extern char SendBuffer[CHAT_TEXT_SIZE];
extern ECB SendECB;
extern IPXHeader RecvHeader;
extern char RecvBuffer[CHAT_TEXT_SIZE];
extern ECB RecvECB;

// Opens the link to the station on NetWare connection wConn: 1, or 0 with
// the link left closed.
int16_t IPXSetup(uint16_t wConn);
void IPXShutDown(void);
// 1 when a packet from the peer waits in RecvBuffer. Never waits; a packet
// from any other station is dropped on the way.
int16_t ReceivedData(void);
// Copies the waiting packet's 80 text bytes to pBuffer, always 0-terminated
// within them, and posts the receive again. Only after ReceivedData gave 1.
void ReceiveData(char *pBuffer);
// Sends the 0-terminated text (at most 80 bytes of it) to the peer.
void SendData(const char *pBuffer);
// 1 when no send is in progress.
int16_t SentPacket(void);
// Gives IPX time; every polling loop calls it once a pass.
void Yield(void);

#endif
