// The NetWare client: a client of quillor-server over its wire protocol
// (fileserver/PROTOCOL.md), one Unix socket to one server.
//
// Completion codes: 0 for success; 0x89nn when the server answered with its
// completion code nn; 0x88nn for a failure on this side (no server, the
// connection lost, no answer in time, a bad argument). No call waits longer
// than kCallLimit for the server: a call that runs out of time drops the
// connection, since a late answer would leave the stream out of step.
//
// A connection that goes away is noticed at once (end of stream on the
// socket); from then on every call fails, and the client logs in again by
// itself at the next call or, while the program idles in a key wait, from a
// timer the console watches.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/protocol.h"
#include "netware/netware.h"
#include "netware/nwinternal.h"
#include "pc/pc.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kCallLimit{2000};
// How long the host's shared server may take to answer before the private
// one is tried instead.
constexpr milliseconds kSharedProbeLimit{500};
// Between two attempts to log in again after the connection was lost.
constexpr milliseconds kReconnectSpacing{500};
// A login attempt from the idle wait may hold the program only this long.
constexpr milliseconds kIdleReconnectLimit{300};
constexpr int kIdleReconnectSeconds = 1;
// Starting the private server again (after it has gone) is tried no more
// often than this.
constexpr milliseconds kRestartSpacing{5000};

constexpr const char *kSharedSocketPath = "/run/quillor/server.sock";
constexpr const char *kServerProgram = "quillor-server";

constexpr NWCONN_HANDLE kPrimaryHandle = 1;
// Object IDs are 32-bit, but no bindery this client meets holds more.
constexpr std::size_t kMaxScanObjects = 1u << 20;

constexpr NWCCODE kErrInvalidConnection = 0x8801;  // not the primary handle
constexpr NWCCODE kErrNoServer = 0x880F;           // none answers, none could be started
constexpr NWCCODE kErrConnectionLost = 0x8810;     // the server closed the connection
constexpr NWCCODE kErrTimeout = 0x8811;            // no answer in time
constexpr NWCCODE kErrBadReply = 0x8812;           // an answer this client cannot read
constexpr NWCCODE kErrBadParameter = 0x8836;
constexpr NWCCODE kErrNotInitialised = 0x8837;     // NWCALLSINIT has not succeeded

NWCCODE ServerCode(uint8_t code) { return static_cast<NWCCODE>(0x8900 | code); }

// Where the client finds its server, settled by NWCALLSINIT.
struct ServerChoice {
    std::string path;
    bool bMayStartPrivate = false;  // the embedded default: start it again if it goes
};

struct Connection {
    UniqueFd fd;
    fsp::Decoder decoder;
    uint32_t uNextRequestId = 1;
    bool bLoggedIn = false;
};

struct ScanCache {
    std::vector<fsp::ObjectEntry> objects;
    std::size_t next = 0;  // index of the object after the last one given
};

bool g_bInitialised = false;
ServerChoice g_server;
Connection g_conn;
Clock::time_point g_lastAttempt{};
Clock::time_point g_lastStart{};
bool g_bHaveStarted = false;
UniqueFd g_reconnectTimer;
bool g_bHaveIpxAddress = false;
ipxwire::Network g_ipxNetwork{};
ipxwire::Node g_ipxNode{};
ScanCache g_scan;

void OnServerReadable(int, void *);
void OnReconnectTimer(int, void *);

Clock::time_point DeadlineIn(milliseconds limit) { return Clock::now() + limit; }

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits for the events on fd; false when the deadline passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// Reconnect timer: runs only while the connection is down, so an idle
// program that is logged in is never woken by it.

void StopReconnectTimer() {
    if (g_reconnectTimer.Valid()) {
        PCUnwatchDescriptor(g_reconnectTimer.Get());
        g_reconnectTimer.Reset();
    }
}

void StartReconnectTimer() {
    if (g_reconnectTimer.Valid() || !g_bInitialised) {
        return;
    }
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer.Valid()) {
        return;
    }
    itimerspec spec{};
    spec.it_value.tv_sec = kIdleReconnectSeconds;
    spec.it_interval.tv_sec = kIdleReconnectSeconds;
    if (::timerfd_settime(timer.Get(), 0, &spec, nullptr) != 0) {
        return;
    }
    g_reconnectTimer.Reset(timer.Release());
    PCWatchDescriptor(g_reconnectTimer.Get(), OnReconnectTimer, nullptr);
}

// ---------------------------------------------------------------------------
// The connection

void DropConnection() {
    if (g_conn.fd.Valid()) {
        PCUnwatchDescriptor(g_conn.fd.Get());
        g_conn.fd.Reset();
    }
    g_conn.bLoggedIn = false;
    fsp::decoderInit(g_conn.decoder, fsp::kMaxResponseFrame);
    StartReconnectTimer();
}

void ShowBroadcast(const fsp::Frame &frame) {
    fsp::BroadcastMessage message;
    if (fsp::decodePayload(frame.payload, message)) {
        PCConsoleShowMessage(message.text);
    }
}

// Reads what the socket holds without waiting. False when the connection
// has ended (end of stream, an error, a stream this client cannot frame).
bool ReadAvailable() {
    uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::recv(g_conn.fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            fsp::decoderFeed(g_conn.decoder, std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) < sizeof buffer) {
                return true;
            }
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Between requests only broadcasts are due; anything else means the two
// sides are out of step.
bool TakeUnsolicitedFrames() {
    fsp::Frame frame;
    for (;;) {
        fsp::DecodeStatus status = fsp::decoderNext(g_conn.decoder, frame);
        if (status == fsp::DecodeStatus::kNeedMore) {
            return true;
        }
        if (status == fsp::DecodeStatus::kError || frame.kind != fsp::kBroadcast) {
            return false;
        }
        ShowBroadcast(frame);
    }
}

void OnServerReadable(int, void *) {
    if (!g_conn.fd.Valid()) {
        return;
    }
    bool bOpen = ReadAvailable();
    if (!TakeUnsolicitedFrames() || !bOpen) {
        DropConnection();
    }
}

bool WriteAll(const fsp::Bytes &bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(g_conn.fd.Get(), bytes.data() + sent, bytes.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(g_conn.fd.Get(), POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

// One request and its response on the open connection. Broadcasts that come
// in meanwhile are shown. Any failure but a completion code from the server
// drops the connection.
NWCCODE Exchange(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &reply,
                 Clock::time_point deadline) {
    if (!g_conn.fd.Valid()) {
        return kErrConnectionLost;
    }
    uint32_t id = g_conn.uNextRequestId++;
    if (g_conn.uNextRequestId == 0) {
        g_conn.uNextRequestId = 1;
    }
    fsp::Bytes request;
    if (!fsp::encodeFrame(kind, 0, id, payload, request, fsp::kMaxRequestFrame)) {
        return kErrBadParameter;
    }
    if (!WriteAll(request, deadline)) {
        DropConnection();
        return kErrConnectionLost;
    }
    bool bOpen = true;
    for (;;) {
        fsp::DecodeStatus status = fsp::decoderNext(g_conn.decoder, reply);
        if (status == fsp::DecodeStatus::kError) {
            DropConnection();
            return kErrBadReply;
        }
        if (status == fsp::DecodeStatus::kFrame) {
            if (reply.kind == fsp::kBroadcast) {
                ShowBroadcast(reply);
                continue;
            }
            if (reply.kind != (kind | fsp::kResponseBit) || reply.requestId != id) {
                DropConnection();
                return kErrBadReply;
            }
            // Broadcasts read in behind the response are shown now: the
            // socket will not wake the idle wait for bytes already read.
            if (!TakeUnsolicitedFrames() || !bOpen) {
                DropConnection();
            }
            return reply.code == fsp::kOk ? 0 : ServerCode(reply.code);
        }
        if (!bOpen) {
            DropConnection();
            return kErrConnectionLost;
        }
        if (!WaitFor(g_conn.fd.Get(), POLLIN, deadline)) {
            DropConnection();
            return kErrTimeout;
        }
        bOpen = ReadAvailable();
    }
}

template <typename Reply>
NWCCODE DecodeReply(const fsp::Frame &frame, Reply &reply) {
    if (!fsp::decodePayload(frame.payload, reply)) {
        DropConnection();
        return kErrBadReply;
    }
    return 0;
}

bool ConnectSocket(const std::string &path, Clock::time_point deadline) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.Valid()) {
            return false;
        }
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            g_conn.fd.Reset(fd.Release());
            fsp::decoderInit(g_conn.decoder, fsp::kMaxResponseFrame);
            g_conn.bLoggedIn = false;
            return true;
        }
        // A listener whose backlog is full refuses a non-blocking connect
        // with EAGAIN; it may have room a moment later.
        if (errno != EAGAIN || MillisecondsLeft(deadline) == 0) {
            return false;
        }
        ::usleep(10000);
    }
}

// PING: whether a server answers on the open connection, and its flags.
bool Ping(Clock::time_point deadline, uint8_t *pFlags) {
    fsp::Frame frame;
    fsp::PingReply reply;
    if (Exchange(fsp::kPing, {}, frame, deadline) != 0 || DecodeReply(frame, reply) != 0) {
        return false;
    }
    *pFlags = reply.flags;
    return true;
}

void RegisterAddressNow(Clock::time_point deadline, NWRegistration *pResult) {
    fsp::IpxAddressPayload address;
    std::memcpy(address.network, g_ipxNetwork.data(), 4);
    std::memcpy(address.node, g_ipxNode.data(), 6);
    fsp::Frame frame;
    NWCCODE code = Exchange(fsp::kRegisterIpxAddress, fsp::encodePayload(address), frame, deadline);
    if (pResult != nullptr) {
        bool bAnswered = code == 0 || (code & 0xFF00) == 0x8900;
        *pResult = code == 0 ? NWRegistration::kRegistered
                   : bAnswered ? NWRegistration::kRefused
                               : NWRegistration::kNotConnected;
    }
}

// PING then LOGIN on the open connection: under QUILLOR_LOGIN where the
// server lets stations choose, else as this OS account.
NWCCODE LogIn(Clock::time_point deadline) {
    uint8_t flags = 0;
    if (!Ping(deadline, &flags)) {
        DropConnection();
        return kErrNoServer;
    }
    fsp::LoginRequest request;
    const char *pChosen = std::getenv("QUILLOR_LOGIN");
    if ((flags & fsp::kFlagChosenNames) != 0 && pChosen != nullptr) {
        request.name = pChosen;
    }
    fsp::Frame frame;
    NWCCODE code = Exchange(fsp::kLogin, fsp::encodePayload(request), frame, deadline);
    fsp::LoginReply reply;
    if (code == 0) {
        code = DecodeReply(frame, reply);
    }
    if (code != 0) {
        DropConnection();
        return code;
    }
    g_conn.bLoggedIn = true;
    if (g_bHaveIpxAddress) {
        RegisterAddressNow(deadline, nullptr);
        if (!g_conn.fd.Valid()) {
            return kErrConnectionLost;
        }
    }
    PCWatchDescriptor(g_conn.fd.Get(), OnServerReadable, nullptr);
    StopReconnectTimer();
    return 0;
}

NWCCODE ConnectAndLogIn(const std::string &path, Clock::time_point deadline) {
    if (!ConnectSocket(path, deadline)) {
        return kErrNoServer;
    }
    return LogIn(deadline);
}

// ---------------------------------------------------------------------------
// The embedded default: this account's private server.

std::string PrivateSocketPath() {
    const char *pRuntime = std::getenv("XDG_RUNTIME_DIR");
    if (pRuntime != nullptr && pRuntime[0] == '/') {
        return std::string(pRuntime) + "/quillor/server.sock";
    }
    return "/tmp/quillor-" + std::to_string(static_cast<unsigned long>(::geteuid())) +
           "/server.sock";
}

// Whoever else could enter the directory could put a server of theirs in
// place of ours, so only a directory of this account alone is trusted. A
// directory not made yet is fine: the server makes it.
bool PrivateDirectoryTrusted(const std::string &socketPath) {
    std::string dir = socketPath.substr(0, socketPath.rfind('/'));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

std::string ServerBesideThisProgram() {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(exe, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    path = path.substr(0, slash + 1) + kServerProgram;
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// quillor-server --private, detached: its own session, no terminal, stdio on
// /dev/null, and a grandchild of ours, so it is never left a zombie here.
bool StartPrivateServer() {
    std::string program = ServerBesideThisProgram();
    if (program.empty()) {
        return false;
    }
    g_bHaveStarted = true;
    g_lastStart = Clock::now();
    const char *argv[] = {kServerProgram, "--private", nullptr};
    pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        ::close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(program.c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// The server's bind settles who runs it when two stations start at once:
// both keep knocking until one server answers.
NWCCODE UsePrivateServer(Clock::time_point deadline) {
    std::string path = PrivateSocketPath();
    if (!PrivateDirectoryTrusted(path)) {
        return kErrNoServer;
    }
    g_server.path = path;
    g_server.bMayStartPrivate = true;
    if (ConnectSocket(path, deadline)) {
        return LogIn(deadline);
    }
    if (!StartPrivateServer()) {
        return kErrNoServer;
    }
    while (MillisecondsLeft(deadline) > 0) {
        if (PrivateDirectoryTrusted(path) && ConnectSocket(path, deadline)) {
            return LogIn(deadline);
        }
        ::usleep(20000);
    }
    return kErrNoServer;
}

NWCCODE ChooseServerAndLogIn(Clock::time_point deadline) {
    const char *pServer = std::getenv("QUILLOR_SERVER");
    if (pServer != nullptr && *pServer != '\0') {
        g_server.path = pServer;
        g_server.bMayStartPrivate = false;
        return ConnectAndLogIn(g_server.path, deadline);
    }
    Clock::time_point probeDeadline = std::min(deadline, DeadlineIn(kSharedProbeLimit));
    uint8_t flags = 0;
    if (ConnectSocket(kSharedSocketPath, probeDeadline) && Ping(probeDeadline, &flags)) {
        g_server.path = kSharedSocketPath;
        g_server.bMayStartPrivate = false;
        return LogIn(deadline);
    }
    g_conn.fd.Reset();
    return UsePrivateServer(deadline);
}

// Logs in again after the connection was lost, at most every
// kReconnectSpacing, and without waiting for a private server it had to
// start (the next attempt finds it).
NWCCODE Reconnect(Clock::time_point deadline) {
    Clock::time_point now = Clock::now();
    if (now - g_lastAttempt < kReconnectSpacing) {
        return kErrNoServer;
    }
    g_lastAttempt = now;
    if (ConnectSocket(g_server.path, deadline)) {
        return LogIn(deadline);
    }
    bool bMayRestart = !g_bHaveStarted || now - g_lastStart >= kRestartSpacing;
    if (g_server.bMayStartPrivate && bMayRestart && PrivateDirectoryTrusted(g_server.path)) {
        StartPrivateServer();
    }
    return kErrNoServer;
}

NWCCODE EnsureLoggedIn(Clock::time_point deadline) {
    if (!g_bInitialised) {
        return kErrNotInitialised;
    }
    if (g_conn.fd.Valid() && g_conn.bLoggedIn) {
        return 0;
    }
    g_conn.fd.Reset();
    return Reconnect(deadline);
}

void OnReconnectTimer(int fd, void *) {
    uint64_t expirations;
    while (::read(fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    if (!g_conn.bLoggedIn) {
        EnsureLoggedIn(DeadlineIn(kIdleReconnectLimit));
    }
}

// A request of the logged-in station, with the whole call held to
// kCallLimit.
NWCCODE Call(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &reply,
             Clock::time_point deadline) {
    NWCCODE code = EnsureLoggedIn(deadline);
    if (code != 0) {
        return code;
    }
    return Exchange(kind, payload, reply, deadline);
}

template <typename Reply>
NWCCODE CallFor(uint8_t kind, const fsp::Bytes &payload, Reply &reply,
                Clock::time_point deadline) {
    fsp::Frame frame;
    NWCCODE code = Call(kind, payload, frame, deadline);
    return code != 0 ? code : DecodeReply(frame, reply);
}

// ---------------------------------------------------------------------------
// Scans

bool IsUserType(uint16_t objType) { return objType == fsp::kUserObjectType || objType == 0xFFFF; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// NetWare search patterns: '*' any run, '?' any one character, letters
// without regard to case.
bool NameMatches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || UpperAscii(pattern[p]) == UpperAscii(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The rest of the user list after lastObjectId, in as few round trips as
// the server's frames allow, all within one call's time.
NWCCODE FetchUsersAfter(uint32_t lastObjectId, Clock::time_point deadline,
                        std::vector<fsp::ObjectEntry> &objects) {
    objects.clear();
    fsp::ScanRequest request;
    request.lastObjectId = lastObjectId;
    request.maxCount = 0;
    for (;;) {
        fsp::ScanReply reply;
        NWCCODE code = CallFor(fsp::kScanUsers, fsp::encodePayload(request), reply, deadline);
        if (code != 0) {
            return code;
        }
        for (fsp::ObjectEntry &entry : reply.objects) {
            objects.push_back(std::move(entry));
        }
        if (!reply.more || reply.objects.empty()) {
            return 0;
        }
        // A server that keeps saying "more" without moving on, or past any
        // bindery's size, is not followed further.
        if (objects.back().objectId == request.lastObjectId || objects.size() > kMaxScanObjects) {
            DropConnection();
            return kErrBadReply;
        }
        request.lastObjectId = objects.back().objectId;
    }
}

std::size_t FindAfter(uint32_t objectId) {
    if (g_scan.next > 0 && g_scan.next <= g_scan.objects.size() &&
        g_scan.objects[g_scan.next - 1].objectId == objectId) {
        return g_scan.next;
    }
    for (std::size_t i = 0; i < g_scan.objects.size(); ++i) {
        if (g_scan.objects[i].objectId == objectId) {
            return i + 1;
        }
    }
    return SIZE_MAX;
}

void CopyName(const std::string &name, char *pOut) {
    std::size_t length = std::min(name.size(), fsp::kMaxNameLength);
    std::memcpy(pOut, name.data(), length);
    pOut[length] = '\0';
}

// NetWare's login time: year (two digits), month, day, hour, minute,
// second, day of the week (0 Sunday), in local time.
void FillLoginTime(uint64_t seconds, uint8_t *pOut) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        std::memset(pOut, 0, 7);
        return;
    }
    pOut[0] = static_cast<uint8_t>(local.tm_year % 100);
    pOut[1] = static_cast<uint8_t>(local.tm_mon + 1);
    pOut[2] = static_cast<uint8_t>(local.tm_mday);
    pOut[3] = static_cast<uint8_t>(local.tm_hour);
    pOut[4] = static_cast<uint8_t>(local.tm_min);
    pOut[5] = static_cast<uint8_t>(local.tm_sec);
    pOut[6] = static_cast<uint8_t>(local.tm_wday);
}

bool ValidHandle(NWCONN_HANDLE conn) { return conn == kPrimaryHandle; }

}  // namespace

// ---------------------------------------------------------------------------
// Between the IPX driver and the client

NWRegistration NWClientRegisterIPXAddress(const ipxwire::Network &network,
                                          const ipxwire::Node &node) {
    g_ipxNetwork = network;
    g_ipxNode = node;
    g_bHaveIpxAddress = true;
    Clock::time_point deadline = DeadlineIn(kCallLimit);
    if (EnsureLoggedIn(deadline) != 0) {
        return NWRegistration::kNotConnected;
    }
    NWRegistration result = NWRegistration::kNotConnected;
    RegisterAddressNow(deadline, &result);
    return result;
}

// ---------------------------------------------------------------------------
// NetWare calls

NWCCODE NWCALLSINIT(void *, void *) {
    // Called again, it starts over: a fresh connection and login.
    StopReconnectTimer();
    g_bInitialised = false;
    if (g_conn.fd.Valid()) {
        PCUnwatchDescriptor(g_conn.fd.Get());
        g_conn.fd.Reset();
    }
    g_conn.bLoggedIn = false;
    g_scan = ScanCache();
    g_lastAttempt = Clock::now();

    NWCCODE code = ChooseServerAndLogIn(DeadlineIn(kCallLimit));
    if (code != 0) {
        StopReconnectTimer();
        g_conn.fd.Reset();
        return code;
    }
    g_bInitialised = true;
    return 0;
}

NWCCODE NWGETPRIMARYCONNECTIONID(NWCONN_HANDLE *pConnHandle) {
    if (pConnHandle == nullptr) {
        return kErrBadParameter;
    }
    *pConnHandle = kPrimaryHandle;
    return EnsureLoggedIn(DeadlineIn(kCallLimit));
}

NWCCODE NWSCANOBJECT(NWCONN_HANDLE conn, const char *searchName, uint16_t objType,
                     uint32_t *objID, char *objName, uint16_t *rObjType,
                     uint8_t *hasPropertiesFlag, uint8_t *objFlags, uint8_t *objSecurity) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (objID == nullptr) {
        return kErrBadParameter;
    }
    if (!IsUserType(objType)) {
        return ServerCode(fsp::kNoSuchObject);  // the server holds user objects only
    }
    Clock::time_point deadline = DeadlineIn(kCallLimit);
    std::size_t from = 0;
    if (*objID == fsp::kScanStart) {
        // A scan starts: the whole list now, the rest of the scan from it.
        NWCCODE code = FetchUsersAfter(fsp::kScanStart, deadline, g_scan.objects);
        if (code != 0) {
            g_scan = ScanCache();
            return code;
        }
    } else {
        from = FindAfter(*objID);
        if (from == SIZE_MAX) {
            NWCCODE code = FetchUsersAfter(*objID, deadline, g_scan.objects);
            if (code != 0) {
                g_scan = ScanCache();
                return code;
            }
            from = 0;
        }
    }
    std::string_view pattern = searchName != nullptr ? searchName : "*";
    for (std::size_t i = from; i < g_scan.objects.size(); ++i) {
        const fsp::ObjectEntry &entry = g_scan.objects[i];
        if (!NameMatches(pattern, entry.name)) {
            continue;
        }
        g_scan.next = i + 1;
        *objID = entry.objectId;
        if (objName != nullptr) {
            CopyName(entry.name, objName);
        }
        if (rObjType != nullptr) {
            *rObjType = fsp::kUserObjectType;
        }
        if (hasPropertiesFlag != nullptr) {
            *hasPropertiesFlag = 0;
        }
        if (objFlags != nullptr) {
            *objFlags = 0;  // static object
        }
        if (objSecurity != nullptr) {
            *objSecurity = 0;
        }
        return 0;
    }
    g_scan.next = g_scan.objects.size();
    return ServerCode(fsp::kNoSuchObject);
}

NWCCODE NWGETOBJECTCONNECTIONNUMBERS(NWCONN_HANDLE conn, const char *objName, uint16_t objType,
                                     uint16_t *numConns, uint16_t *connList, uint16_t maxConns) {
    // Whatever fails, the count says no connection: a failure is never
    // taken for one.
    if (numConns != nullptr) {
        *numConns = 0;
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (objName == nullptr || numConns == nullptr || (connList == nullptr && maxConns > 0)) {
        return kErrBadParameter;
    }
    if (!IsUserType(objType) || !fsp::isValidName(objName)) {
        return ServerCode(fsp::kNoSuchObject);
    }
    fsp::ConnectionNumbersRequest request;
    request.name = objName;
    fsp::ConnectionNumbersReply reply;
    NWCCODE code = CallFor(fsp::kGetObjectConnectionNumbers, fsp::encodePayload(request), reply,
                           DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    std::size_t count = std::min<std::size_t>(reply.connections.size(), maxConns);
    std::copy_n(reply.connections.begin(), count, connList);
    *numConns = static_cast<uint16_t>(count);
    return 0;
}

NWCCODE NWGETCONNECTIONNUMBER(NWCONN_HANDLE conn, uint16_t *connNumber) {
    if (connNumber != nullptr) {
        *connNumber = 0;
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (connNumber == nullptr) {
        return kErrBadParameter;
    }
    fsp::ConnectionNumberReply reply;
    NWCCODE code = CallFor(fsp::kGetConnectionNumber, {}, reply, DeadlineIn(kCallLimit));
    if (code == 0) {
        *connNumber = reply.connection;
    }
    return code;
}

NWCCODE NWGETCONNECTIONINFORMATION(NWCONN_HANDLE conn, uint16_t connNumber, char *objName,
                                   uint16_t *objType, uint32_t *objID, uint8_t *loginTime) {
    if (objName != nullptr) {
        objName[0] = '\0';
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    fsp::ConnectionRequest request;
    request.connection = connNumber;
    fsp::ConnectionInfoReply reply;
    NWCCODE code = CallFor(fsp::kGetConnectionInformation, fsp::encodePayload(request), reply,
                           DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    if (objName != nullptr) {
        CopyName(reply.name, objName);
    }
    if (objType != nullptr) {
        *objType = fsp::kUserObjectType;
    }
    if (objID != nullptr) {
        *objID = reply.objectId;
    }
    if (loginTime != nullptr) {
        FillLoginTime(reply.loginTime, loginTime);
    }
    return 0;
}

NWCCODE NWSENDBROADCASTMESSAGE(NWCONN_HANDLE conn, const char *message, uint16_t connCount,
                               const uint16_t *connList, uint8_t *resultList) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (message == nullptr || (connList == nullptr && connCount > 0) ||
        connCount > fsp::kMaxBroadcastTargets ||
        std::strlen(message) > fsp::kMaxBroadcastText) {
        return kErrBadParameter;
    }
    fsp::BroadcastRequest request;
    request.text = message;
    request.connections.assign(connList, connList + connCount);
    fsp::BroadcastReply reply;
    NWCCODE code = CallFor(fsp::kSendBroadcast, fsp::encodePayload(request), reply,
                           DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    if (reply.results.size() != connCount) {
        DropConnection();
        return kErrBadReply;
    }
    if (resultList != nullptr) {
        std::copy(reply.results.begin(), reply.results.end(), resultList);
    }
    return 0;
}

NWCCODE NWGETINETADDR(NWCONN_HANDLE conn, uint16_t connNumber, NWINET_ADDR *inetAddr) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (inetAddr == nullptr) {
        return kErrBadParameter;
    }
    fsp::ConnectionRequest request;
    request.connection = connNumber;
    fsp::IpxAddressPayload reply;
    NWCCODE code = CallFor(fsp::kGetInetAddr, fsp::encodePayload(request), reply,
                           DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    std::memcpy(inetAddr->networkAddr, reply.network, 4);
    std::memcpy(inetAddr->netNodeAddr, reply.node, 6);
    inetAddr->socket = 0;
    inetAddr->connType = 0;
    return 0;
}

uint16_t NWWORDSWAP(uint16_t value) {
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}
