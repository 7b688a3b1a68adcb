// The chat link: one IPX socket, one peer, one send and one receive at a time.
//
// Calling order: IPXSetup (or IPXSetupAny); then any number of
// ReceivedData/ReceiveData, SendData and Yield; then IPXShutDown, only after
// a set-up that worked.
//
// A user may be logged in on several stations. Until the call has found the
// one that answers, the link hears every station of the user it was set up
// for; KeepOnlyPeer then narrows it to that one.
#ifndef APP_IPXCODE_H
#define APP_IPXCODE_H

#include <cstdint>

#include "netware/netware.h"

// The text of a chat packet: a line or a command word, ended by a 0 byte.
enum { CHAT_TEXT_SIZE = 80 };
// The most stations of one user a link hears during set-up.
enum { MAX_PEER_STATIONS = 20 };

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
// Opens the link to the stations of the connections given (those whose
// address can be found, in that order): 1, or 0 with the link left closed
// when there is none. The first is the peer until another is chosen.
int16_t IPXSetupAny(const uint16_t *pConns, uint16_t wCount);
void IPXShutDown(void);
// The stations the link hears, and the connection of one of them.
uint16_t PeerStations(void);
uint16_t PeerConnection(uint16_t wStation);
// The station the waiting packet came from (after ReceivedData gave 1).
uint16_t SenderStation(void);
// Sends go to that station from now on; the link still hears all of them.
void ChoosePeer(uint16_t wStation);
// That station is the peer, and the only one the link still hears.
void KeepOnlyPeer(uint16_t wStation);
// 1 when a packet from one of the link's stations waits in RecvBuffer.
// Never waits; a packet from any other station is dropped on the way.
int16_t ReceivedData(void);
// Copies the waiting packet's 80 text bytes to pBuffer, always 0-terminated
// within them, and posts the receive again. Only after ReceivedData gave 1.
void ReceiveData(char *pBuffer);
// Sends the 0-terminated text (at most 80 bytes of it) to the peer.
void SendData(const char *pBuffer);
// Sends it to every station the link hears, one after the other.
void SendToAllStations(const char *pBuffer);
// The text the link sends to the peer by itself if the program ends (at
// exit or by a signal) before ClearPartingWord or IPXShutDown.
void SetPartingWord(const char *pBuffer);
void ClearPartingWord(void);
// 1 when no send is in progress. Kept as the link module's test of its
// send; nothing in the chat asks it.
int16_t SentPacket(void);
// Gives IPX time; every polling loop calls it once a pass.
void Yield(void);

#endif
