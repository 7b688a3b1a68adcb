// Where a file server's socket lives, and whom a station may believe there.
// Shared by the server (which makes the folder and listens in it) and the
// stations (which connect through it), so that both pick the same place and
// judge it the same way. Every check is made on a folder that has been
// opened (never followed through a link in its last step) and is then used
// through that open descriptor, so nobody can swap the folder between the
// check and the use.
#ifndef FILESERVER_SOCKPLACE_H
#define FILESERVER_SOCKPLACE_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace fsp {

// A socket's folder, opened (O_PATH), with what fstat said of the very
// folder that was opened and of the folder that holds it.
class SocketDir {
public:
    SocketDir() = default;
    SocketDir(const SocketDir &) = delete;
    SocketDir &operator=(const SocketDir &) = delete;
    SocketDir(SocketDir &&other) noexcept;
    SocketDir &operator=(SocketDir &&other) noexcept;
    ~SocketDir();

    int fd = -1;
    std::string path;     // as it was given
    uid_t owner = 0;
    mode_t mode = 0;
    uid_t parentOwner = 0;
    mode_t parentMode = 0;
};

// Opens the folder DIR without following a link at its last step. False,
// with the cause in why ("No such file or directory", "not a folder"...),
// when it cannot.
bool openSocketDir(const std::string &dir, SocketDir &out, std::string &why);

// What to hand connect() or bind() for NAME in an opened folder: a path
// through the descriptor ("/proc/self/fd/N/NAME"), so the name is looked up
// in the folder that was checked, not in whatever has that path now.
std::string pathInside(const SocketDir &dir, std::string_view name);

// Why accounts other than its owner could put a socket of theirs in the
// folder, or "" when they cannot: the folder is writable by a group or by
// everyone (sticky or not, as /tmp is), or the folder that holds it lets
// anyone rename it. "other accounts may write in DIR (mode 1777)".
std::string openToOthers(const SocketDir &dir);

// The folder and socket path of SOCKET_PATH.
std::string folderOf(const std::string &socketPath);
std::string nameIn(const std::string &socketPath);

// The places an account's private server may live, in the order they are
// tried: $XDG_RUNTIME_DIR/quillor, /tmp/quillor-UID, $HOME/.quillor.
std::vector<std::string> privateSocketDirs();
constexpr const char *kPrivateSocketName = "server.sock";

// The first of privateSocketDirs() that is (or, made now with mode 0700,
// becomes) a folder of this account alone, opened in out. Each place passed
// over on the way gets one line in passedOver: "not using DIR: it belongs
// to another account (uid 1002)", "not using DIR: cannot create it:
// Read-only file system"... False when none will do.
bool choosePrivateDir(SocketDir &out, std::vector<std::string> &passedOver);

// Whether a server whose socket's peer credentials give serverUid may be
// believed on a socket in that folder. A private server must be this
// account's own; any other must be this account's, root's, or that of the
// account that owns the folder (a service account such as a systemd
// DynamicUser): whoever owns the folder decides what listens there anyway.
bool trustedServer(uid_t serverUid, const SocketDir &dir, bool privateServer);

}  // namespace fsp

#endif
