// Watches on other connections: held until the file server's side is in.
#include "netware/netware.h"

NWCCODE NWWATCHCONNECTION(NWCONN_HANDLE, uint16_t) { return 0x88FF; }
NWCCODE NWCLEARWATCHES(NWCONN_HANDLE) { return 0; }
int16_t NWCONNECTIONLOGGEDOUT(NWCONN_HANDLE, uint16_t) { return 0; }
