// Where a server's socket lives (see sockplace.h).
#include "fileserver/sockplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fsp {

// The descriptor moves with the record: the source is left with fd -1, so its destructor closes
// nothing and exactly one object owns the open folder.
SocketDir::SocketDir(SocketDir &&other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)), owner(other.owner),
      mode(other.mode), parentOwner(other.parentOwner), parentMode(other.parentMode)
{
}

SocketDir &SocketDir::operator=(SocketDir &&other) noexcept
{
    // Without this test, a move onto itself would close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        // The folder held until now is closed first, since its number is about to be overwritten
        // and would leak.
        if (fd >= 0)
            ::close(fd);
        fd = std::exchange(other.fd, -1);
        path = std::move(other.path);
        owner = other.owner;
        mode = other.mode;
        parentOwner = other.parentOwner;
        parentMode = other.parentMode;
    }
    return *this;
}

SocketDir::~SocketDir()
{
    if (fd >= 0)
        ::close(fd);
}

std::string folderOf(const std::string &socketPath)
{
    size_t slash = socketPath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/server.sock" has its slash at 0, where the substring would be empty, so the root is named
    // outright; "/run/quillor/server.sock" gives "/run/quillor".
    return slash == 0 ? "/" : socketPath.substr(0, slash);
}

std::string nameIn(const std::string &socketPath)
{
    size_t slash = socketPath.rfind('/');
    // A path that ends in a slash gives an empty name, which openSocketDir() refuses.
    return slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
}

static std::string octal(mode_t mode)
{
    char text[8];
    // The mask drops the file type bits, so 040700 prints as "0700"; four digits and the
    // terminator fit the buffer.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The holder is opened first and the folder through it, so the two stats
// describe a folder and the very folder that holds it.
bool openSocketDir(const std::string &dir, SocketDir &out, std::string &why)
{
    std::string base = nameIn(dir);
    std::string holder = folderOf(dir);
    // These have no name of their own to look up in a holder: "." and ".." would open some other
    // folder than the last step suggests, and "/srv/" leaves an empty base.
    if (dir == "/" || base.empty() || base == "." || base == "..") {
        why = "not a folder a socket may be trusted in";
        return false;
    }
    int holderFd = ::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (holderFd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat holderStat, st;
    int fd = -1;
    if (::fstat(holderFd, &holderStat) == 0)
        fd = ::openat(holderFd, base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept before close(), which may change errno. It holds the failure of either fstat() or
    // openat().
    int error = errno;
    ::close(holderFd);
    if (fd < 0) {
        why = error == ENOTDIR || error == ELOOP ? "not a folder" : std::strerror(error);
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        why = "not a folder";
        return false;
    }
    // Assigning an empty record closes whatever folder the caller's object still held, before the
    // new descriptor goes in.
    out = SocketDir();
    out.fd = fd;
    out.path = dir;
    out.owner = st.st_uid;
    out.mode = st.st_mode;
    out.parentOwner = holderStat.st_uid;
    out.parentMode = holderStat.st_mode;
    return true;
}

std::string pathInside(const SocketDir &dir, std::string_view name)
{
    // The path works only while dir keeps its descriptor open, and only in this process, as "self"
    // is whoever looks it up.
    return "/proc/self/fd/" + std::to_string(dir.fd) + "/" + std::string(name);
}

std::string openToOthers(const SocketDir &dir)
{
    if ((dir.mode & (S_IWGRP | S_IWOTH)) != 0)
        return "other accounts may write in " + dir.path + " (mode " + octal(dir.mode) + ")";
    // In a sticky holder, other accounts cannot rename an entry they do not own, so a holder of
    // mode 1777 passes and one of 0777 does not.
    bool holderOpen = (dir.parentMode & (S_IWGRP | S_IWOTH)) != 0 && (dir.parentMode & S_ISVTX) == 0;
    if (holderOpen)
        return "other accounts may replace " + dir.path + " (" + folderOf(dir.path) + " has mode " +
               octal(dir.parentMode) + ")";
    return "";
}

std::vector<std::string> privateSocketDirs()
{
    std::vector<std::string> dirs;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative value is skipped, as it would depend on the working directory; /tmp
    // then comes first.
    if (runtime != nullptr && runtime[0] == '/')
        dirs.push_back(std::string(runtime) + "/quillor");
    dirs.push_back("/tmp/quillor-" + std::to_string(static_cast<unsigned long>(::geteuid())));
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/' && std::strcmp(home, "/") != 0)
        dirs.push_back(std::string(home) + "/.quillor");
    return dirs;
}

// Why DIR will not do as this account's private folder, or "".
static std::string privateProblem(const SocketDir &dir)
{
    if (dir.owner != ::geteuid())
        return "it belongs to another account (uid " +
               std::to_string(static_cast<unsigned long>(dir.owner)) + ")";
    if ((dir.mode & 0077) != 0)
        return "other accounts may enter it (mode " + octal(dir.mode) + ")";
    // The folder that holds it must not let another account rename it away
    // and put one of its own in its place: a sticky /tmp is fine, and so
    // is a home of this account alone.
    bool holderOurs = dir.parentOwner == ::geteuid() || dir.parentOwner == 0;
    bool holderOpen = (dir.parentMode & (S_IWGRP | S_IWOTH)) != 0 && (dir.parentMode & S_ISVTX) == 0;
    // The holder's owner matters apart from its mode: an owner may rename entries even in a sticky
    // folder.
    if (!holderOurs || holderOpen)
        return "other accounts may replace it (" + folderOf(dir.path) + " has mode " +
               octal(dir.parentMode) + ")";
    return "";
}

bool choosePrivateDir(SocketDir &out, std::vector<std::string> &passedOver)
{
    for (const std::string &dir : privateSocketDirs()) {
        std::string why;
        // An existing folder is no failure here: the checks below decide whether it will do.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            passedOver.push_back("not using " + dir + ": cannot create it: " + std::strerror(errno));
            continue;
        }
        SocketDir opened;
        if (!openSocketDir(dir, opened, why)) {
            passedOver.push_back("not using " + dir + ": " + why);
            continue;
        }
        why = privateProblem(opened);
        if (!why.empty()) {
            passedOver.push_back("not using " + dir + ": " + why);
            continue;
        }
        // The descriptor passes to the caller; on the paths that continue, the destructor of
        // opened closes it.
        out = std::move(opened);
        return true;
    }
    return false;
}

bool trustedServer(uid_t serverUid, const SocketDir &dir, bool privateServer)
{
    // A private server can pass only here.
    if (serverUid == ::geteuid())
        return true;
    if (privateServer)
        return false;
    // With a folder owned by uid 990, a server running as 990 or root is believed, one running as
    // 1002 is not.
    return serverUid == 0 || serverUid == dir.owner;
}

}  // namespace fsp
