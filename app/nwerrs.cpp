// Texts for IPX completion codes.
#include "app/nwerrs.h"

#include <cstdio>

// Turns a completion code into text with one switch: fixed literals for four codes, a formatted
// hex fallback for the rest.
char szErrorString[80] = {};

const char *ErrToString(uint16_t wErrCode)
{
    switch (wErrCode) {
    case 0xFC: return "Request Cancelled";
    case 0xFD: return "Bad Packet";
    case 0xFE: return "Packet Not Deliverable";
    case 0xFF: return "Hardware Failure";
    default:
        // Zero has no case of its own, so it too gives "Unknown Error: 0x0000".
        std::snprintf(szErrorString, sizeof szErrorString, "Unknown Error: 0x%04X",
                      static_cast<unsigned>(wErrCode));
        return szErrorString;
    }
}
