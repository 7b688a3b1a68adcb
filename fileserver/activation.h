// A listening socket handed over by systemd's socket activation: the
// service manager made the socket (its path, mode and directory set in the
// socket unit) and passes it as descriptor 3 with LISTEN_FDS and LISTEN_PID.
#ifndef FILESERVER_ACTIVATION_H
#define FILESERVER_ACTIVATION_H

#include <string>

enum class Activation {
    kNone,   // no socket passed to this process: make one
    kTaken,  // fd is the listening socket, ready to accept
    kBad,    // passed, but not one listening Unix stream socket: error says why
};

constexpr int kFirstActivationFd = 3;  // SD_LISTEN_FDS_START

// Takes the passed socket, if any, and clears LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES so that nothing started later takes them for its own. The
// socket is made non-blocking and close-on-exec; path is its address.
Activation takeActivationSocket(int &fd, std::string &path, std::string &error);

#endif
