// The chat application: start-up, shut-down and the application's help data.
#ifndef APP_QUILLOR_H
#define APP_QUILLOR_H

#include <cstdint>

#include "velk/velk.h"

// The display's columns and rows, read once at start-up. The conversation
// screen lays itself out from them.
extern int16_t wDispWidth;
extern int16_t wDispHeight;

// The application's help: section 0, shown by F1 in the call-type menu,
// and section 1, the user picker's, which says what its marks mean.
extern tagHelpSection hHelpText[2];
extern tagHelpString hCall[3];
extern tagHelpString hPick[6];

// The whole program: Initialise, the call-type menu, Terminate.
void QuillorMain(void);
// The options before anything starts: --help and --version print and give
// 0, anything else prints the usage on standard error and gives 2;
// RUN_SCREEN when there are no arguments and the program is to run,
// RUN_LINES for --lines.
enum { RUN_SCREEN = -1, RUN_LINES = -2 };
int ReadCommandLine(int argc, char **argv);

// Brings up the NetWare client and IPX, in that order; on a failure it
// prints why on standard output and ends the process with exit code 1.
void StartNetwork(void);

// Brings up the NetWare client, IPX and the screen and paints the shell.
// Returns only when all of that is ready; on any failure it prints why on
// standard output and ends the process with exit code 1.
void Initialise(void);

// The one way out: puts the user's screen and cursor back and ends the
// process with exit code 0. Also the abort procedure that a confirmed
// Alt-F10 runs.
[[noreturn]] void Terminate(void);

#endif
