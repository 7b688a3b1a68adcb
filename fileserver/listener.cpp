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

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileserver/state.h"
#include "wire/socketpaths.h"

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

bool makeSharedDirectory(const std::string &dir)
{
    if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755);  // past the umask: every account must enter
        return true;
    }
    if (errno != EEXIST) {
        logLine("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// The private server's place is chosen as its stations choose it (see
// socketpaths.h), each place passed over said in the log; any other socket's
// directory must be closed to other accounts, since anyone who could write
// there could put a socket of theirs in place of ours.
bool chooseSocketDirectory(Server &server, std::string &path)
{
    if (server.options.privateMode && path.empty()) {
        std::vector<std::string> reasons;
        bool chosen = fsp::choosePrivateDir(server.socketDir, reasons);
        for (const std::string &reason : reasons) {
            if (chosen)
                logLine("%s; using %s instead", reason.c_str(), server.socketDir.path.c_str());
            else
                logLine("%s", reason.c_str());
        }
        if (!chosen) {
            logLine("no place for a private socket");
            return false;
        }
        path = server.socketDir.path + "/" + fsp::kPrivateSocketName;
        return true;
    }
    if (path.empty()) {
        path = fsp::kSharedSocketPath;
        if (!makeSharedDirectory(fsp::parentDirectory(path)))
            return false;
    }
    std::string dir = fsp::parentDirectory(path);
    std::string why;
    if (!fsp::openSocketDir(dir, server.socketDir, why)) {
        logLine("cannot use %s for the socket: %s", dir.c_str(), why.c_str());
        return false;
    }
    why = fsp::openToOthers(server.socketDir);
    if (!why.empty()) {
        logLine("refusing to listen on %s: %s", path.c_str(), why.c_str());
        return false;
    }
    if (server.options.privateMode &&
        (server.socketDir.owner != server.uid || (server.socketDir.mode & 0077) != 0)) {
        logLine("refusing %s: not a directory of this account alone (mode 0700)", dir.c_str());
        return false;
    }
    return true;
}

namespace {

// One server per socket path: a lock beside the socket, held for the
// server's life, settles two servers starting at the same moment. Every
// name is looked up in the directory that was checked.
bool claimSocketPath(Server &server, const std::string &path)
{
    const fsp::SocketDir &dir = server.socketDir;
    std::string name = fsp::nameIn(path);
    std::string lockName = name + ".lock";
    server.lockFd.reset(
        ::openat(dir.fd, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!server.lockFd.valid()) {
        logLine("cannot open %s.lock: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (::flock(server.lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        logLine("a server is already running on %s", path.c_str());
        return false;
    }
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        logLine("refusing %s: exists and is not a socket", path.c_str());
        return false;
    }
    if (serverAnswersAt(fsp::pathInside(dir, name))) {
        logLine("a server is already running on %s", path.c_str());
        return false;
    }
    ::unlinkat(dir.fd, name.c_str(), 0);  // stale: left by a server that died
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
    if (server.socketDir.fd < 0) {
        std::string why;
        if (!fsp::openSocketDir(fsp::parentDirectory(path), server.socketDir, why)) {
            logLine("cannot use %s for the socket: %s", fsp::parentDirectory(path).c_str(),
                    why.c_str());
            return {};
        }
    }
    if (!claimSocketPath(server, path))
        return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        logLine("socket: %s", std::strerror(errno));
        return {};
    }
    std::string name = fsp::nameIn(path);
    std::string inside = fsp::pathInside(server.socketDir, name);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, inside.c_str(), sizeof address.sun_path - 1);
    if (inside.size() >= sizeof address.sun_path ||
        ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        logLine("cannot bind %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    server.socketPath = path;
    struct stat st;
    if (::fstatat(server.socketDir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        server.socketDev = st.st_dev;
        server.socketIno = st.st_ino;
    }
    if (::fchmodat(server.socketDir.fd, name.c_str(), mode, 0) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
        logLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    return fd;
}

// Only our own socket: another server may have taken the path since.
void removeSocket(Server &server)
{
    struct stat st;
    if (!server.socketPath.empty() && server.socketDir.fd >= 0) {
        std::string name = fsp::nameIn(server.socketPath);
        if (::fstatat(server.socketDir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == server.socketDev && st.st_ino == server.socketIno)
            ::unlinkat(server.socketDir.fd, name.c_str(), 0);
    }
    server.socketPath.clear();
}

namespace {

// At most one line a second about the connections of one account that are
// turned away, however many it opens.
void logRefusal(Server &server, uid_t uid, pid_t pid, const char *why)
{
    SteadyClock::time_point now = SteadyClock::now();
    auto [last, fresh] = server.lastRefusalLogged.try_emplace(uid, now);
    if (!fresh && now - last->second < std::chrono::seconds(1))
        return;
    last->second = now;
    logLine("closed station pid %ld uid %ld: %s", static_cast<long>(pid), static_cast<long>(uid),
            why);
}

bool unlimitedAccount(const Server &server, uid_t uid) { return uid == 0 || uid == server.uid; }

// With every place taken, a newcomer comes in at the cost of the oldest
// connection not yet logged in of the account that holds the most, as long
// as the newcomer's account holds at least two fewer: accounts that fight
// over the places settle at even shares instead of taking them from each
// other for ever, and an account with none always gets one.
bool makeRoomFor(Server &server, uid_t uid)
{
    uid_t greediest = uid;
    size_t most = 0;
    for (const auto &[account, held] : server.perAccount) {
        if (held > most && !unlimitedAccount(server, account)) {
            greediest = account;
            most = held;
        }
    }
    auto own = server.perAccount.find(uid);
    size_t mine = own == server.perAccount.end() ? 0 : own->second;
    if (greediest == uid || mine + 2 > most)
        return false;
    for (const auto &client : server.clients) {
        if (!client->gone && client->uid == greediest && client->connection == 0) {
            dropClient(server, *client, "making room for another account's login");
            return true;
        }
    }
    return false;
}

// Whether a station just accepted may stay: its account's share, the
// private server's owner, room left for other accounts.
const char *turnedAway(Server &server, uid_t uid)
{
    if (server.options.privateMode && uid != server.uid)
        return "a private server of another account";
    auto held = server.perAccount.find(uid);
    size_t count = held == server.perAccount.end() ? 0 : held->second;
    if (!unlimitedAccount(server, uid) &&
        count >= static_cast<size_t>(server.options.maxPerAccount))
        return "past its share of connections";
    size_t open = server.clients.size() - server.goneCount;
    if (open >= server.maxClients && !makeRoomFor(server, uid))
        return "no room left";
    return nullptr;
}

}  // namespace

// False when out of descriptors: the caller stops listening for a while
// rather than spin on a socket that stays readable.
bool acceptStations(Server &server, int listenFd)
{
    for (int i = 0; i < 256; ++i) {
        // The peer's address says nothing the credentials do not.
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return true;
            logLine("cannot accept a station: %s", std::strerror(errno));
            return false;
        }
        auto client = std::make_unique<Client>();
        client->fd.reset(fd);
        struct ucred cred {};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
            logLine("no peer credentials: %s", std::strerror(errno));
            continue;  // unique_ptr closes it
        }
        client->uid = cred.uid;
        client->pid = cred.pid;
        if (const char *why = turnedAway(server, cred.uid)) {
            logRefusal(server, cred.uid, cred.pid, why);
            continue;
        }
        fsp::decoderInit(client->decoder, fsp::kMaxRequestFrame);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = client.get();
        if (::epoll_ctl(server.epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            logLine("epoll_ctl: %s", std::strerror(errno));
            continue;
        }
        client->acceptedAt = SteadyClock::now();
        client->counted = true;
        ++server.perAccount[cred.uid];
        server.sweepDue = true;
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
// Gives the number of stations the limit leaves room for.
size_t raiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024 - kSpareDescriptors;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    rlim_t usable = std::min<rlim_t>(limit.rlim_cur, 1u << 20);
    return usable > 2 * kSpareDescriptors ? static_cast<size_t>(usable) - kSpareDescriptors
                                          : kSpareDescriptors;
}
