// The cause of the last failed start, kept for the application's error
// line, and the notes of the last start, in the station's client.
#include <string>
#include <utility>

#include "netware/netware.h"
#include "netware/nwclient.h"
#include "netware/nwinternal.h"

using nwclient::Client;

void NWSetFailureCause(std::string sCause) { Client().sFailureCause = std::move(sCause); }

const char *NWFailureCause(void) { return Client().sFailureCause.c_str(); }

void NWAddStartUpNote(const std::string &sNote) { Client().sStartUpNotes += sNote + "\n"; }

void NWClearStartUpNotes() { Client().sStartUpNotes.clear(); }

const char *NWStartUpNotes(void) { return Client().sStartUpNotes.c_str(); }
