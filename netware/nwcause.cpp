// The cause of the last failed start, kept for the application's error line.
#include <string>
#include <utility>

#include "netware/netware.h"
#include "netware/nwinternal.h"

namespace {

std::string g_sFailureCause;
std::string g_sStartUpNotes;

}  // namespace

void NWSetFailureCause(std::string sCause) { g_sFailureCause = std::move(sCause); }

const char *NWFailureCause(void) { return g_sFailureCause.c_str(); }

void NWAddStartUpNote(const std::string &sNote) { g_sStartUpNotes += sNote + "\n"; }

void NWClearStartUpNotes() { g_sStartUpNotes.clear(); }

const char *NWStartUpNotes(void) { return g_sStartUpNotes.c_str(); }
