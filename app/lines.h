// The chat line by line, for screen readers, an editor's shell buffer and
// scripts behind a pipe: the same calls and texts as the full screen,
// without it.
#ifndef APP_LINES_H
#define APP_LINES_H

// The whole program in line mode: the NetWare client and IPX, then the
// call-type menu as a numbered list until the user leaves it; ends the
// process (exit code 0, or 1 after a start-up failure).
[[noreturn]] void LinesMain(void);

#endif
