// The user picker: a "Select User" menu of every name in the directory.
#ifndef APP_USERMENU_H
#define APP_USERMENU_H

#include "velk/velk.h"

// The picker's menu and the number of names it offers.
extern tagMenu UserSelect;
extern int32_t iUserItems;
// The mark beside each name, at the end of its row: the user runs Quillor
// and is free, is in a call, takes no calls now, or is not running Quillor.
// No mark when the file server tells none.
extern const char *pMarkFree;
extern const char *pMarkInCall;
extern const char *pMarkNotNow;
extern const char *pMarkNotRunning;

// Reads the directory afresh under the "Please Wait" box and lets the user
// pick a name. The name points into the directory and stays valid until the
// picker opens again; null when nothing was chosen.
char *UserMenu(void);

#endif
