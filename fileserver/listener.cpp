// The listening socket: its directory, the lock that keeps one server per
// path, accepting stations with their credentials, and the signals and
// descriptor limit a run starts with.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileserver/socketpaths.h"
#include "fileserver/state.h"

namespace {

bool serverAnswersAt(const std::string &path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return fd.valid() &&
           ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

}  // namespace

bool preparePrivateDirectory(const Server &server, const std::string &dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        logLine("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        logLine("cannot examine %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    if (!fsp::isPrivateDirectory(st, server.uid)) {
        logLine("refusing %s: not a directory of this account alone (mode 0700)", dir.c_str());
        return false;
    }
    return true;
}

bool prepareSharedDirectory(const std::string &dir)
{
    if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755);  // past the umask: every account must enter
        return true;
    }
    if (errno != EEXIST) {
        logLine("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        logLine("refusing %s: not a directory", dir.c_str());
        return false;
    }
    if (fsp::anyoneMayReplaceIn(st)) {
        logLine("refusing %s: anyone may replace the socket there", dir.c_str());
        return false;
    }
    return true;
}

namespace {

// One server per socket path: a lock beside the socket, held for the
// server's life, settles two servers starting at the same moment.
bool claimSocketPath(Server &server, const std::string &path)
{
    std::string lockPath = path + ".lock";
    server.lockFd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!server.lockFd.valid()) {
        logLine("cannot open %s: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    if (::flock(server.lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        logLine("a server is already running on %s", path.c_str());
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        logLine("refusing %s: exists and is not a socket", path.c_str());
        return false;
    }
    if (serverAnswersAt(path)) {
        logLine("a server is already running on %s", path.c_str());
        return false;
    }
    ::unlink(path.c_str());  // stale: left by a server that died
    return true;
}

}  // namespace

UniqueFd openListener(Server &server, const std::string &path, mode_t mode)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        logLine("socket path too long: %s", path.c_str());
        return {};
    }
    if (!claimSocketPath(server, path))
        return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        logLine("socket: %s", std::strerror(errno));
        return {};
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        logLine("cannot bind %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    server.socketPath = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        server.socketDev = st.st_dev;
        server.socketIno = st.st_ino;
    }
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        logLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    return fd;
}

// Only our own socket: another server may have taken the path since.
void removeSocket(Server &server)
{
    struct stat st;
    if (!server.socketPath.empty() && ::lstat(server.socketPath.c_str(), &st) == 0 &&
        st.st_dev == server.socketDev && st.st_ino == server.socketIno)
        ::unlink(server.socketPath.c_str());
    server.socketPath.clear();
}

// False when out of descriptors: the caller stops listening for a while
// rather than spin on a socket that stays readable.
bool acceptStations(Server &server, int listenFd)
{
    for (int i = 0; i < 256; ++i) {
        sockaddr_un peer{};
        socklen_t peerSize = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &peerSize,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return true;
            logLine("cannot accept a station: %s", std::strerror(errno));
            return false;
        }
        auto client = std::make_unique<Client>();
        client->fd.reset(fd);
        struct ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
            logLine("no peer credentials: %s", std::strerror(errno));
            continue;  // unique_ptr closes it
        }
        client->uid = cred.uid;
        client->pid = cred.pid;
        client->throughRelay = isRelayName(peer, peerSize);
        fsp::decoderInit(client->decoder, fsp::kMaxRequestFrame);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = client.get();
        if (::epoll_ctl(server.epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            logLine("epoll_ctl: %s", std::strerror(errno));
            continue;
        }
        server.clients.push_back(std::move(client));
    }
    return true;
}

// SIGTERM and SIGINT end the server cleanly, and so does SIGHUP for the
// shared one run from a terminal. A private server is started in the
// background by a station and serves other stations too: the terminal of
// the one that started it closing must not end it.
UniqueFd openSignalFd(bool privateMode)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (privateMode)
        ::signal(SIGHUP, SIG_IGN);
    else
        sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

// A thousand stations need more descriptors than the usual soft limit.
void raiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

