// Call set-up: the broadcast request, the CONNECT/ACK handshake and the two
// wait windows.
#ifndef APP_CALLINIT_H
#define APP_CALLINIT_H

#include <cstdint>

#include "app/ipxcode.h"

// The text of the last packet taken in, shared with the conversation.
extern char RecBuf[CHAT_TEXT_SIZE];

// What the call set-up shows and asks its user: the full screen's wait
// window, Esc and message boxes and the conversation screen by default, or
// another front end's (the line mode's lines).
struct tagCallFront {
    void (*fnOpenWait)(const char *pText);  // "Waiting For Connection..." and how to cancel
    void (*fnCloseWait)(void);
    int16_t (*fnCancelled)(void);           // 1 when the user has cancelled the wait
    void (*fnTellUser)(const char *pText);  // "User is not logged in." and the like
    void (*fnTalk)(const char *UserName);   // the conversation, once connected
};
extern const tagCallFront *pCallFront;

// Places a call to UserName; returns when it has failed, been cancelled or
// the conversation has ended.
void MakeCall(const char *UserName);
// Accepts a call from UserName; returns likewise.
void AcceptCall(const char *UserName);
// 1 with the user's first connection number in *pConn when pUser is logged
// in; else 0 (a failed look-up counts as not logged in). Kept as the
// one-connection form; a call asks GetUserConnections for them all.
int16_t GetUserConnection(const char *pUser, uint16_t *pConn);
// Up to wMax of the user's connections into pConns; their number (0 when
// the user is not logged in or the look-up failed).
uint16_t GetUserConnections(const char *pUser, uint16_t *pConns, uint16_t wMax);
// Sends "Chat request from: " and this station's login name to Conn. Kept
// as the one-connection form; a call uses SendChatRequestTo.
void SendChatRequest(uint16_t Conn);
// The same request to every connection given, in one message.
void SendChatRequestTo(const uint16_t *pConns, uint16_t wCount);
// 1 once the file server has told that the peer's station has logged out.
int16_t PeerHasLeft(void);

#endif
