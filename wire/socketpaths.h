// Where a station finds its server, and which directories it may trust to
// hold the socket: what the server and the station must agree on besides
// the frames themselves.
#ifndef WIRE_SOCKETPATHS_H
#define WIRE_SOCKETPATHS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace fsp {

// The host's shared server, open to every account.
constexpr const char *kSharedSocketPath = "/run/quillor/server.sock";

// The exit status of `quillor-server --relay` when no server answers on
// its socket: a station that reaches the server through SSH takes it for
// "the server is away", not for a failure of SSH.
constexpr int kRelayNoServer = 69;

// The private socket of this OS user: server.sock in the directory
// findPrivateDir() settles on (below), or in the first place it tries when
// none will do. Nothing is created.
std::string privateSocketPath();

// The directory part of a socket path: "." for a bare name, "/" at the root.
std::string parentDirectory(const std::string &path);

// ---------------------------------------------------------------------------
// Opening and judging the socket's directory. Every check is made on a
// directory that has been opened (never followed through a link in its last
// step) and is then used through that open descriptor, so nobody can swap
// the directory between the check and the use.

// A socket's directory, opened (O_PATH), with what fstat said of the very
// directory that was opened and of the directory that holds it.
class SocketDir {
public:
    SocketDir() = default;
    SocketDir(const SocketDir &) = delete;
    SocketDir &operator=(const SocketDir &) = delete;
    SocketDir(SocketDir &&other) noexcept;
    SocketDir &operator=(SocketDir &&other) noexcept;
    ~SocketDir();

    int fd = -1;
    std::string path;  // as it was given
    uid_t owner = 0;
    mode_t mode = 0;
    uid_t parentOwner = 0;
    mode_t parentMode = 0;
};

// Opens the directory DIR without following a link at its last step. False,
// with the cause in why ("No such file or directory", "not a directory"...),
// when it cannot.
bool openSocketDir(const std::string &dir, SocketDir &out, std::string &why);

// What to hand connect() or bind() for NAME in an opened directory: a path
// through the descriptor ("/proc/self/fd/N/NAME"), so the name is looked up
// in the directory that was checked, not in whatever has that path now.
std::string pathInside(const SocketDir &dir, std::string_view name);

// Why accounts other than its owner could put a socket of theirs in the
// directory, or "" when they cannot: the directory is writable by a group or by
// everyone (sticky or not, as /tmp is), or the directory that holds it lets
// anyone rename it. "other accounts may write in DIR (mode 1777)".
std::string openToOthers(const SocketDir &dir);

// The last part of a path: the socket's name in its directory.
std::string nameIn(const std::string &socketPath);

// The places an account's private server may live, in the order they are
// tried: $XDG_RUNTIME_DIR/quillor, /tmp/quillor-UID, $HOME/.quillor.
std::vector<std::string> privateSocketDirs();
constexpr const char *kPrivateSocketName = "server.sock";

// The first of privateSocketDirs() that is (or, made now with mode 0700,
// becomes) a directory of this account alone, opened in out. A place that
// another account holds, or that cannot be made (a read-only /tmp), is
// passed over with one line in reasons: "not using DIR: it belongs to
// another account (uid 1002)", "not using DIR: cannot create it: Read-only
// file system". A place of this account's own that is open to others is
// not passed over but refused, its owner to mend it ("refusing DIR: not a
// directory of this account alone (mode 0755, wanted 0700)"). False, with
// the reasons, when none will do.
bool choosePrivateDir(SocketDir &out, std::vector<std::string> &reasons);

// The same choice among the places that exist now, making none: for a
// question to a server that may be running, never for starting one.
bool findPrivateDir(SocketDir &out, std::vector<std::string> &reasons);

// Whether a server whose socket's peer credentials give serverUid may be
// believed on a socket in that directory. A private server must be this
// account's own; any other must be this account's, root's, or that of the
// account that owns the directory (a service account such as a systemd
// DynamicUser): whoever owns the directory decides what listens there anyway.
bool trustedServer(uid_t serverUid, const SocketDir &dir, bool privateServer);

}  // namespace fsp

#endif
