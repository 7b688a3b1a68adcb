// quillor-server --relay: the far end of a station that reaches the file
// server through SSH. It joins its standard input and output to the host's
// server socket and does nothing else, so the server sees the relay's peer
// credentials: the account SSH logged the user in as.
#ifndef FILESERVER_RELAY_H
#define FILESERVER_RELAY_H

#include "wire/socketpaths.h"

using fsp::kRelayNoServer;

// Copies bytes from inFd to the server socket at socketPath and from the
// socket to outFd until either side ends, then passes on what it still
// holds for the other side. 0 when a side ended; kRelayNoServer when the
// socket does not answer; 1 on a failure to read or write.
int runRelay(const char *socketPath, int inFd, int outFd);

#endif
