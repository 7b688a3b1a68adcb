// Where a station finds its server, and which directories it may trust to
// hold the socket: what the server and the station must agree on besides
// the frames themselves.
#ifndef FILESERVER_SOCKETPATHS_H
#define FILESERVER_SOCKETPATHS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace fsp {

// The host's shared server, open to every account.
constexpr const char *kSharedSocketPath = "/run/quillor/server.sock";

// The exit status of `quillor-server --relay` when no server answers on
// its socket: a station that reaches the server through SSH takes it for
// "the server is away", not for a failure of SSH.
constexpr int kRelayNoServer = 69;

// The relay binds its end of the server connection to an abstract name
// that starts with this (its pid after it), so that the server knows a
// station through SSH without looking at the relay's process: a name in
// the connection itself, seen even where /proc hides other accounts.
// Anyone may take such a name; all it gets them is the hold a station
// through SSH gets when its link drops.
constexpr char kRelayNamePrefix[] = "quillor-relay:";

// The private socket of this OS user: $XDG_RUNTIME_DIR/quillor/server.sock,
// or /tmp/quillor-UID/server.sock without it.
std::string privateSocketPath();

// The directory part of a socket path: "." for a bare name, "/" at the root.
std::string parentDirectory(const std::string &path);

// A private socket's directory must be its owner's alone: anyone else who
// could enter it could put their own socket in place of the server's.
bool isPrivateDirectory(const struct stat &st, uid_t owner);

// Anyone may enter the shared socket's directory, but a directory anyone
// may write without the sticky bit lets anyone replace the socket.
bool anyoneMayReplaceIn(const struct stat &st);

}  // namespace fsp

#endif
