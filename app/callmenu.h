// The call-type menu: the program's home screen.
#ifndef APP_CALLMENU_H
#define APP_CALLMENU_H

#include <cstdint>

#include "velk/velk.h"

// "Make Call" and "Accept Call", their texts set from MakeStr and AcceptStr
// each time the menu starts.
extern tagMenuItem TypeList[2];
extern const char *MakeStr;
extern const char *AcceptStr;

// Runs the "Call Type" menu until the user leaves it with Esc and Yes.
void CallMenu(void);
// The menu's callback: a chosen item picks a user and places or accepts the
// call; Esc asks the exit question.
int16_t CallMenuProc(int16_t wMsg, VELKINDEX wSelected, void *pItems);

#endif
