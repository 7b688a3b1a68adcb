// Texts for IPX completion codes.
#ifndef APP_NWERRS_H
#define APP_NWERRS_H

#include <cstdint>

extern char szErrorString[80];

// The text for an IPX completion code. For a code without a text of its own
// the result points into szErrorString and the next such call overwrites it.
// Kept as the link module's text for a code; nothing in the chat asks it.
const char *ErrToString(uint16_t wErrCode);

#endif
