// The chat application: start-up, shut-down and the application's help data.
#ifndef APP_QUILLOR_H
#define APP_QUILLOR_H

#include <cstdint>

// Runs the whole program: Initialise, the call-type menu, Terminate.
void QuillorMain(void);

#endif
