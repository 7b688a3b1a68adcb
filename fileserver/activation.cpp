// Socket activation without libsystemd: the protocol is two variables and a
// descriptor number.
#include "fileserver/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Takes the whole text as one decimal number. An unset variable (null), an empty one, an overflow
// or trailing characters ("1x") all give false.
bool parseNumber(const char *text, long &value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise count against a good number.
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// A failed query gives -1, which matches none of the values the caller compares with.
int socketOption(int fd, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0)
        return -1;
    return value;
}

}  // namespace

Activation takeActivationSocket(int &fd, std::string &path, std::string &error)
{
    long pid = 0, count = 0;
    bool forUs = parseNumber(std::getenv("LISTEN_PID"), pid) && pid == ::getpid();
    bool counted = parseNumber(std::getenv("LISTEN_FDS"), count);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!forUs)
        return Activation::kNone;
    if (!counted || count != 1) {
        error = "systemd passed " +
                std::string(counted ? std::to_string(count) : "a bad count of") +
                " sockets; the socket unit must listen on exactly one";
        return Activation::kBad;
    }
    fd = kFirstActivationFd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || socketOption(fd, SO_DOMAIN) != AF_UNIX ||
        socketOption(fd, SO_TYPE) != SOCK_STREAM || socketOption(fd, SO_ACCEPTCONN) != 1) {
        error = "the socket systemd passed is not a listening Unix stream socket "
                "(the socket unit needs ListenStream=PATH)";
        return Activation::kBad;
    }
    sockaddr_un address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0 &&
        size > offsetof(sockaddr_un, sun_path) && address.sun_path[0] != '\0')
        path.assign(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
    else
        path = "(unnamed socket)";
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return Activation::kTaken;
}
