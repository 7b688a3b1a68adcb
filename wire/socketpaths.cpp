// Socket paths and directory trust, shared by the server and the station.
#include "wire/socketpaths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fsp {

std::string privateSocketPath()
{
    SocketDir dir;
    std::vector<std::string> reasons;
    if (findPrivateDir(dir, reasons))
        return dir.path + "/" + kPrivateSocketName;
    return privateSocketDirs().front() + "/" + kPrivateSocketName;
}

std::string parentDirectory(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

SocketDir::SocketDir(SocketDir &&other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)), owner(other.owner),
      mode(other.mode), parentOwner(other.parentOwner), parentMode(other.parentMode)
{}

SocketDir &SocketDir::operator=(SocketDir &&other) noexcept
{
    if (this != &other) {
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

std::string nameIn(const std::string &socketPath)
{
    size_t slash = socketPath.rfind('/');
    return slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
}

static std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The holder is opened first and the directory through it, so the two stats
// describe a directory and the very directory that holds it.
bool openSocketDir(const std::string &dir, SocketDir &out, std::string &why)
{
    std::string base = nameIn(dir);
    std::string holder = parentDirectory(dir);
    if (dir == "/" || base.empty() || base == "." || base == "..") {
        why = "not a directory a socket may be trusted in";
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
    int error = errno;
    ::close(holderFd);
    if (fd < 0) {
        why = error == ENOTDIR || error == ELOOP ? "not a directory" : std::strerror(error);
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        why = "not a directory";
        return false;
    }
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
    // Without /proc (a bare chroot) only the path itself is left.
    if (::access("/proc/self/fd", X_OK) != 0)
        return dir.path + "/" + std::string(name);
    return "/proc/self/fd/" + std::to_string(dir.fd) + "/" + std::string(name);
}

std::string openToOthers(const SocketDir &dir)
{
    if ((dir.mode & (S_IWGRP | S_IWOTH)) != 0)
        return "other accounts may write in " + dir.path + " (mode " + octal(dir.mode) + ")";
    bool holderOpen =
        (dir.parentMode & (S_IWGRP | S_IWOTH)) != 0 && (dir.parentMode & S_ISVTX) == 0;
    if (holderOpen)
        return "other accounts may replace " + dir.path + " (" + parentDirectory(dir.path) +
               " has mode " + octal(dir.parentMode) + ")";
    return "";
}

std::vector<std::string> privateSocketDirs()
{
    std::vector<std::string> dirs;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        dirs.push_back(std::string(runtime) + "/quillor");
    dirs.push_back("/tmp/quillor-" + std::to_string(static_cast<unsigned long>(::geteuid())));
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/' && std::strcmp(home, "/") != 0)
        dirs.push_back(std::string(home) + "/.quillor");
    return dirs;
}

// Why another account's doing keeps DIR from serving as this account's
// private directory, or "": then it is safe to try the next place.
static std::string heldByOthers(const SocketDir &dir)
{
    if (dir.owner != ::geteuid())
        return "it belongs to another account (uid " +
               std::to_string(static_cast<unsigned long>(dir.owner)) + ")";
    // The directory that holds it must not let another account rename it
    // away and put one of its own in its place: a sticky /tmp is fine, and
    // so is a home of this account alone.
    bool holderOurs = dir.parentOwner == ::geteuid() || dir.parentOwner == 0;
    bool holderOpen =
        (dir.parentMode & (S_IWGRP | S_IWOTH)) != 0 && (dir.parentMode & S_ISVTX) == 0;
    if (!holderOurs || holderOpen)
        return "other accounts may replace it (" + parentDirectory(dir.path) + " has mode " +
               octal(dir.parentMode) + ")";
    return "";
}

static bool pickPrivateDir(SocketDir &out, std::vector<std::string> &reasons, bool make)
{
    for (const std::string &dir : privateSocketDirs()) {
        std::string why;
        if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            reasons.push_back("not using " + dir + ": cannot create it: " + std::strerror(errno));
            continue;
        }
        SocketDir opened;
        if (!openSocketDir(dir, opened, why)) {
            if (!make && why == std::strerror(ENOENT))
                continue;  // no server can be there
            if (why == "not a directory") {
                struct stat st;
                bool ours = ::lstat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid();
                if (ours) {
                    reasons.push_back("refusing " + dir + ": not a directory");
                    return false;
                }
                why = "another account has put something else there";
            }
            reasons.push_back("not using " + dir + ": " + why);
            continue;
        }
        why = heldByOthers(opened);
        if (!why.empty()) {
            reasons.push_back("not using " + dir + ": " + why);
            continue;
        }
        // This account's own, but open to others: its owner must mend it;
        // moving elsewhere would leave its other stations behind.
        if ((opened.mode & 0077) != 0) {
            reasons.push_back("refusing " + dir + ": not a directory of this account alone (mode " +
                              octal(opened.mode) + ", wanted 0700)");
            return false;
        }
        out = std::move(opened);
        return true;
    }
    return false;
}

bool choosePrivateDir(SocketDir &out, std::vector<std::string> &reasons)
{
    return pickPrivateDir(out, reasons, true);
}

bool findPrivateDir(SocketDir &out, std::vector<std::string> &reasons)
{
    return pickPrivateDir(out, reasons, false);
}

bool trustedServer(uid_t serverUid, const SocketDir &dir, bool privateServer)
{
    if (serverUid == ::geteuid())
        return true;
    if (privateServer)
        return false;
    return serverUid == 0 || serverUid == dir.owner;
}

}  // namespace fsp
