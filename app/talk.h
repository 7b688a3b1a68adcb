// The conversation screen: the other party's lines above, one's own below,
// the input line at the bottom.
#ifndef APP_TALK_H
#define APP_TALK_H

#include <cstdint>

#include "app/ipxcode.h"

// First and last rows of the two panes, and the pane row (from 0) that takes
// the next line.
extern int16_t iTopSY;
extern int16_t iTopDY;
extern int16_t iBotSY;
extern int16_t iBotDY;
extern int16_t iTopCurY;
extern int16_t iBotCurY;
// The line being typed, always 0-terminated.
extern char Buffer[CHAT_TEXT_SIZE];

// Runs one conversation with UserName over the open link, which is left
// open for the caller to close.
void Talk(const char *UserName);
void DrawDivider(int16_t iY);
void DrawRecipientMsg(const char *pBuffer);
void DrawSenderMsg(const char *pBuffer);

#endif
