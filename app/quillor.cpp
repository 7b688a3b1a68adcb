// Placeholder until start-up and shut-down are written.
#include "app/quillor.h"

void QuillorMain(void) {}
