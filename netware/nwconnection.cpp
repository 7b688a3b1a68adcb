// The NetWare client's connection to quillor-server: one stream, its
// framing, login, and the timer that logs in again after it was lost. The
// stream is a Unix socket to a server on this host (ConnectSocket) or, for
// a server on another host, one end of a socket pair whose other end is
// ssh's standard input and output, ssh running the relay there (OpenLink).
// Nothing else here knows which: the trust of the first is the socket's,
// of the second SSH's.
//
// A connection that goes away is noticed at once (end of stream on the
// socket); from then on every call fails, and the client logs in again by
// itself at the next call or, while the program idles in a key wait, from a
// timer the console watches, with a notice on the bottom row meanwhile.
// Through SSH a new link is not waited for: PING goes out with it, and its
// answer, whenever SSH has connected, logs the station in.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "wire/socketpaths.h"

#include "netware/nwclient.h"
#include "pc/pc.h"

namespace nwclient {

bool g_bInitialised = false;
Connection g_conn;
UniqueFd g_reconnectTimer;
bool g_bHaveIpxAddress = false;
ipxwire::Network g_ipxNetwork{};
ipxwire::Node g_ipxNode{};
NWLinkFate g_lastFate = NWLinkFate::kNone;
std::string g_lastComplaint;
int g_sshTries = 0;

milliseconds SshRetryDelay(int failedTries) {
    milliseconds delay = kSshRetrySpacing;
    for (int i = 1; i < failedTries && delay < kSshRetryLongest; ++i) {
        delay *= 2;
    }
    return std::min(delay, kSshRetryLongest);
}

std::string ServerAwayNotice() {
    // The relay says why it found no server, or why it would not use the
    // one it found; a link that merely dropped may have ssh's word on it.
    const bool bSaid = g_lastFate == NWLinkFate::kNoServer || g_lastFate == NWLinkFate::kEnded;
    if (!bSaid || g_lastComplaint.empty()) {
        return kServerAwayNotice;
    }
    std::string_view said = g_lastComplaint;
    constexpr std::string_view kRelayPrefix = "quillor-server: ";
    if (said.starts_with(kRelayPrefix)) {
        said.remove_prefix(kRelayPrefix.size());
    }
    return std::string(kServerAwayNotice) + " " + std::string(said);
}

namespace {

void OnServerReadable(int, void *);
void OnReconnectTimer(int, void *);
void OnLinkReadable(int, void *);

}  // namespace

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

namespace {

// Waits for the events on fd; false when the deadline passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    // What was drawn before the call shows while the server takes its time.
    PCConsoleFlush();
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

}  // namespace

// ---------------------------------------------------------------------------
// Reconnect timer: runs only while the connection is down (or, just after
// a login, while a watched peer is not found again), so an idle program
// that is logged in is never woken by it.

void StopReconnectTimer() {
    if (g_reconnectTimer.valid()) {
        PCUnwatchDescriptor(g_reconnectTimer.get());
        g_reconnectTimer.reset();
    }
}

namespace {

void StartReconnectTimer() {
    if (g_reconnectTimer.valid() || !g_bInitialised) {
        return;
    }
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer.valid()) {
        return;
    }
    itimerspec spec{};
    spec.it_value.tv_sec = kIdleReconnectSeconds;
    spec.it_interval.tv_sec = kIdleReconnectSeconds;
    if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0) {
        return;
    }
    g_reconnectTimer.reset(timer.release());
    PCWatchDescriptor(g_reconnectTimer.get(), OnReconnectTimer, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection

namespace {

// The stream closed, and the ssh child behind it (if any) ended: how it
// ended tells an SSH failure from a server that is away.
void EndLink(milliseconds grace) {
    if (g_conn.fd.valid()) {
        PCUnwatchDescriptor(g_conn.fd.get());
        g_conn.fd.reset();
    }
    if (g_conn.ssh.pid >= 0) {
        g_lastFate = NWEndSshChild(g_conn.ssh, grace);
        g_lastComplaint = NWSshComplaint(g_conn.ssh);
    }
    g_conn.bAwaitingPing = false;
    g_conn.bLoggedIn = false;
    fsp::decoderInit(g_conn.decoder, fsp::kMaxResponseFrame);
}

}  // namespace

uint32_t TakeRequestId() {
    uint32_t id = g_conn.uNextRequestId++;
    if (g_conn.uNextRequestId == 0) {
        g_conn.uNextRequestId = 1;
    }
    return id;
}

void DropConnection() {
    LoseWatches();
    EndLink(kSshExitGrace);
    if (g_bInitialised) {
        PCConsoleShowNotice(ServerAwayNotice());
    }
    StartReconnectTimer();
}

void CloseLink() { EndLink(milliseconds(0)); }

// At the program's end: a station that leaves on purpose says so, so that
// the server tells it from one that was lost. Nothing is waited for.
void SayLogout() {
    if (!g_conn.fd.valid() || !g_conn.bLoggedIn) {
        return;
    }
    fsp::Bytes request;
    if (fsp::encodeFrame(fsp::kLogout, 0, TakeRequestId(), {}, request, fsp::kMaxRequestFrame)) {
        (void)::send(g_conn.fd.get(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    g_conn.bLoggedIn = false;
}

void KeepTryingLater() {
    PCConsoleShowNotice(ServerAwayNotice());
    StartReconnectTimer();
}

namespace {

void ShowBroadcast(const fsp::Frame &frame) {
    fsp::BroadcastMessage message;
    if (fsp::decodePayload(frame.payload, message)) {
        PCConsoleShowMessage(BroadcastShown(message));
    }
}

// A frame the server sends of its own accord: a broadcast, or a watched
// connection's logout. False for anything else.
bool TakeUnsolicited(const fsp::Frame &frame) {
    if (frame.kind == fsp::kBroadcast) {
        ShowBroadcast(frame);
        return true;
    }
    if (frame.kind == fsp::kLoggedOut) {
        fsp::ConnectionRequest gone;
        if (!fsp::decodePayload(frame.payload, gone)) {
            return false;
        }
        NoteLoggedOut(gone.connection);
        return true;
    }
    return false;
}

// Reads what the socket holds without waiting. False when the connection
// has ended (end of stream, an error, a stream this client cannot frame).
bool ReadAvailable() {
    uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::recv(g_conn.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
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

// Between requests only unsolicited frames are due; anything else means the
// two sides are out of step.
bool TakeUnsolicitedFrames() {
    fsp::Frame frame;
    for (;;) {
        fsp::DecodeStatus status = fsp::decoderNext(g_conn.decoder, frame);
        if (status == fsp::DecodeStatus::kNeedMore) {
            return true;
        }
        if (status == fsp::DecodeStatus::kError || !TakeUnsolicited(frame)) {
            return false;
        }
    }
}

void OnServerReadable(int, void *) {
    if (!g_conn.fd.valid()) {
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
        ssize_t n = ::send(g_conn.fd.get(), bytes.data() + sent, bytes.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(g_conn.fd.get(), POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// One request and its response on the open connection. Broadcasts that come
// in meanwhile are shown. Any failure but a completion code from the server
// drops the connection.
NWCCODE Exchange(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &reply,
                 Clock::time_point deadline) {
    if (!g_conn.fd.valid()) {
        return kErrConnectionLost;
    }
    uint32_t id = TakeRequestId();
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
            if (reply.kind == fsp::kBroadcast || reply.kind == fsp::kLoggedOut) {
                if (!TakeUnsolicited(reply)) {
                    DropConnection();
                    return kErrBadReply;
                }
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
        if (!WaitFor(g_conn.fd.get(), POLLIN, deadline)) {
            DropConnection();
            return kErrTimeout;
        }
        bOpen = ReadAvailable();
    }
}

// Whom the socket's directory and the server behind it must belong to is
// in socketpaths.h (trustedServer); the directory is opened once and the
// socket reached through it, so it cannot be swapped between the check and
// the connect.
bool ConnectSocket(const std::string &path, ServerKind kind, Clock::time_point deadline,
                   std::string *pWhy) {
    auto refuse = [&](const std::string &why) {
        if (pWhy != nullptr) {
            *pWhy = "refusing the server at " + path + ": " + why;
        }
        return false;
    };
    sockaddr_un address{};
    if (path.empty()) {
        return false;
    }
    fsp::SocketDir dir;
    std::string why;
    if (!fsp::openSocketDir(fsp::parentDirectory(path), dir, why)) {
        // No folder: no server there now (a stopped service's folder may
        // go with it), but the cause is said should start-up end here.
        NWSetFailureCause("cannot connect to " + path + ": its folder " +
                          fsp::parentDirectory(path) + ": " + why);
        return false;
    }
    bool bPrivate = kind == ServerKind::kPrivate;
    if (bPrivate && (dir.owner != ::geteuid() || (dir.mode & 0077) != 0)) {
        return refuse(dir.path + " is not a directory of this account alone");
    }
    why = fsp::openToOthers(dir);
    if (!why.empty()) {
        return refuse(why);
    }
    std::string inside = fsp::pathInside(dir, fsp::nameIn(path));
    if (inside.size() >= sizeof address.sun_path) {
        NWSetFailureCause("cannot connect to " + path + ": the socket's name is too long");
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, inside.c_str(), inside.size() + 1);
    for (;;) {
        // A listener whose backlog is full holds a blocking connect until it
        // has room, in the order the system wakes its waiters: a station
        // that only tried again now and then would lose its turn to any
        // process that waits so, however many of them open connections.
        // The wait is bounded by the deadline; the stream is non-blocking
        // from then on.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            return false;
        }
        const int iLeftMs = std::max(1, MillisecondsLeft(deadline));
        timeval limit{iLeftMs / 1000, (iLeftMs % 1000) * 1000};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        PCConsoleFlush();
        if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            timeval none{};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
            struct ucred cred{};
            socklen_t size = sizeof cred;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
                return refuse("no credentials on its socket");
            }
            if (!fsp::trustedServer(cred.uid, dir, bPrivate)) {
                return refuse("it runs as another account (uid " +
                              std::to_string(static_cast<unsigned long>(cred.uid)) + ")");
            }
            g_conn.fd.reset(fd.release());
            fsp::decoderInit(g_conn.decoder, fsp::kMaxResponseFrame);
            g_conn.bLoggedIn = false;
            return true;
        }
        // EAGAIN: the backlog had no room by the deadline. EINTR: a signal
        // came while it waited; the wait goes on.
        if ((errno != EAGAIN && errno != EINTR) || MillisecondsLeft(deadline) == 0) {
            const int error = errno;
            NWSetFailureCause("cannot connect to " + path + ": " + std::strerror(error));
            // A socket this account may not use is no server that is away:
            // trying again will not mend it.
            if ((error == EACCES || error == EPERM) && pWhy != nullptr) {
                *pWhy = NWFailureCause();
            }
            return false;
        }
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

NWCCODE RegisterAddressNow(Clock::time_point deadline, NWRegistration *pResult) {
    // The address goes with the key this station seals with: a station that
    // could not make one has nothing to register.
    fsp::SealedAddressPayload address;
    ipxseal::PublicKey key;
    if (!IPXStationPublicKey(key)) {
        if (pResult != nullptr) {
            *pResult = NWRegistration::kRefused;
        }
        return kErrBadParameter;
    }
    std::memcpy(address.network, g_ipxNetwork.data(), 4);
    std::memcpy(address.node, g_ipxNode.data(), 6);
    std::memcpy(address.publicKey, key.data(), key.size());
    fsp::Frame frame;
    NWCCODE code =
        Exchange(fsp::kRegisterSealedAddress, fsp::encodePayload(address), frame, deadline);
    if (pResult != nullptr) {
        bool bAnswered = code == 0 || (code & 0xFF00) == 0x8900;
        *pResult = code == 0 ? NWRegistration::kRegistered
                   : bAnswered ? NWRegistration::kRefused
                               : NWRegistration::kNotConnected;
    }
    return code;
}

NWRegistration RegisterOwnAddress(Clock::time_point deadline) {
    NWRegistration result = NWRegistration::kNotConnected;
    // Another account may keep a few addresses of this host for itself
    // (its stations' own return): a refused one is passed over for the
    // next free port, as many times as it takes within reason.
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        NWCCODE code = RegisterAddressNow(deadline, &result);
        if (code != ServerCode(fsp::kAddressInUse) || !IPXMoveToNewAddress(g_ipxNode)) {
            break;
        }
    }
    return result;
}

namespace {

// LOGIN on the open connection once PING has answered: under QUILLOR_LOGIN
// where the server lets stations choose, else as this OS account (through
// SSH, the account SSH logged in as).
NWCCODE LogInAfterPing(uint8_t flags, Clock::time_point deadline) {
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
        NWSetFailureCause("the file server on " + g_server.path +
                          (code == kErrTimeout ? " did not answer the login in time"
                                               : " refused the login"));
        DropConnection();
        return code;
    }
    g_conn.bLoggedIn = true;
    if (g_bHaveIpxAddress) {
        RegisterOwnAddress(deadline);
        if (!g_conn.fd.valid()) {
            return kErrConnectionLost;
        }
    }
    g_sshTries = 0;
    WatchAgainAfterLogin(deadline);
    if (!g_conn.fd.valid()) {
        return kErrConnectionLost;
    }
    PCWatchDescriptor(g_conn.fd.get(), OnServerReadable, nullptr);
    StopReconnectTimer();
    if (SeekingWatches()) {
        StartReconnectTimer();
    }
    PCConsoleWithdrawNotice();
    return 0;
}

}  // namespace

NWCCODE LogIn(Clock::time_point deadline) {
    uint8_t flags = 0;
    if (!Ping(deadline, &flags)) {
        DropConnection();
        return kErrNoServer;
    }
    return LogInAfterPing(flags, deadline);
}

bool OpenLink(Clock::time_point deadline) {
    if (!g_server.bSsh) {
        return ConnectSocket(g_server.path, g_server.kind, deadline);
    }
    CloseLink();
    UniqueFd stream;
    if (!NWOpenSshLink(g_server.ssh, stream, g_conn.ssh)) {
        return false;
    }
    g_conn.fd = std::move(stream);
    fsp::decoderInit(g_conn.decoder, fsp::kMaxResponseFrame);
    g_conn.bLoggedIn = false;
    g_conn.openedAt = Clock::now();
    uint32_t id = TakeRequestId();
    fsp::Bytes request;
    if (!fsp::encodeFrame(fsp::kPing, 0, id, {}, request, fsp::kMaxRequestFrame) ||
        !WriteAll(request, deadline)) {
        CloseLink();
        return false;
    }
    g_conn.bAwaitingPing = true;
    g_conn.uPingId = id;
    // The answer logs the station in as soon as it comes, not at the next
    // tick of the reconnect timer.
    PCWatchDescriptor(g_conn.fd.get(), OnLinkReadable, nullptr);
    return true;
}

NWCCODE ContinueLogIn(Clock::time_point deadline) {
    if (!g_conn.fd.valid() || !g_conn.bAwaitingPing) {
        return kErrNoServer;
    }
    bool bOpen = true;
    fsp::Frame frame;
    for (;;) {
        fsp::DecodeStatus status = fsp::decoderNext(g_conn.decoder, frame);
        if (status == fsp::DecodeStatus::kError) {
            DropConnection();
            return kErrBadReply;
        }
        if (status == fsp::DecodeStatus::kFrame) {
            fsp::PingReply reply;
            if (frame.kind != (fsp::kPing | fsp::kResponseBit) || frame.requestId != g_conn.uPingId ||
                frame.code != fsp::kOk || !fsp::decodePayload(frame.payload, reply)) {
                DropConnection();
                return kErrBadReply;
            }
            g_conn.bAwaitingPing = false;
            PCUnwatchDescriptor(g_conn.fd.get());
            Clock::time_point loginDeadline = std::max(deadline, DeadlineIn(kIdleReconnectLimit));
            return LogInAfterPing(reply.flags, loginDeadline);
        }
        if (!bOpen) {
            DropConnection();
            return kErrNoServer;
        }
        if (!WaitFor(g_conn.fd.get(), POLLIN, deadline)) {
            if (Clock::now() - g_conn.openedAt >= kSshConnectLimit) {
                DropConnection();
            }
            return kErrNoServer;
        }
        bOpen = ReadAvailable();
    }
}

NWCCODE ConnectAndLogIn(const std::string &path, ServerKind kind, Clock::time_point deadline,
                        std::string *pWhy) {
    if (!ConnectSocket(path, kind, deadline, pWhy)) {

        return kErrNoServer;
    }
    return LogIn(deadline);
}

NWCCODE EnsureLoggedIn(Clock::time_point deadline) {
    if (!g_bInitialised) {
        return kErrNotInitialised;
    }
    if (StillLoggedIn()) {
        return 0;
    }
    if (!g_conn.bAwaitingPing) {
        CloseLink();
    }
    return Reconnect(deadline);
}

namespace {

void OnReconnectTimer(int fd, void *) {
    uint64_t expirations;
    while (::read(fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    if (!g_conn.bLoggedIn) {
        EnsureLoggedIn(DeadlineIn(kIdleReconnectLimit));
        return;
    }
    // Logged in again, with peers not found yet: the timer runs on until
    // they are, or are taken for gone.
    SeekWatchesNow(DeadlineIn(kIdleReconnectLimit));
    if (!SeekingWatches() && g_conn.bLoggedIn) {
        StopReconnectTimer();
    }
}

// Bytes on a link still waiting for PING's answer: the answer, or the end
// of a link SSH could not make.
void OnLinkReadable(int, void *) {
    if (g_conn.bAwaitingPing) {
        ContinueLogIn(Clock::now());
    }
}

}  // namespace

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

}  // namespace nwclient
