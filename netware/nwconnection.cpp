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
#include <sys/socket.h>
#include <sys/time.h>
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
    const bool bSaid =
        Client().lastFate == NWLinkFate::kNoServer || Client().lastFate == NWLinkFate::kEnded;
    if (!bSaid || Client().lastComplaint.empty()) {
        return kServerAwayNotice;
    }
    std::string_view said = Client().lastComplaint;
    constexpr std::string_view kRelayPrefix = "quillor-server: ";
    if (said.starts_with(kRelayPrefix)) {
        said.remove_prefix(kRelayPrefix.size());
    }
    return std::string(kServerAwayNotice) + " " + std::string(said);
}

namespace {

void OnServerReadable(int, void *);
void OnReconnectTimer(void *);

}  // namespace

namespace {

int64_t LoopDeadline(Clock::time_point deadline) {
    return PCMonotonicMs() + MillisecondsLeft(deadline);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reconnect timer: runs only while the connection is down (or, just after
// a login, while a watched peer is not found again), so an idle program
// that is logged in is never woken by it.

void StopReconnectTimer() {
    if (Client().iReconnectTimer != 0) {
        PCStopTimer(Client().iReconnectTimer);
        Client().iReconnectTimer = 0;
    }
}

namespace {

void StartReconnectTimer() {
    if (Client().iReconnectTimer != 0 || !Client().bInitialised) {
        return;
    }
    constexpr int kEveryMs = kIdleReconnectSeconds * 1000;
    Client().iReconnectTimer = PCStartTimer(kEveryMs, kEveryMs, OnReconnectTimer, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection

namespace {

// The stream closed, and the ssh child behind it (if any) ended: how it
// ended tells an SSH failure from a server that is away.
void EndLink(milliseconds grace) {
    ++Client().uLinkEpoch;
    for (Awaited *p : Client().awaited) {
        if (!p->bAnswered && p->failure == 0) {
            p->failure = Client().endCause;
        }
    }
    Client().endCause = kErrConnectionLost;
    if (Client().iLogInTimer != 0) {
        PCStopTimer(Client().iLogInTimer);
        Client().iLogInTimer = 0;
    }
    if (Client().conn.fd.valid()) {
        PCUnwatchDescriptor(Client().conn.fd.get());
        Client().conn.fd.reset();
    }
    if (Client().conn.ssh.pid >= 0) {
        Client().lastFate = NWEndSshChild(Client().conn.ssh, grace);
        Client().lastComplaint = NWSshComplaint(Client().conn.ssh);
    }
    Client().conn.bAwaitingPing = false;
    Client().conn.bPingAnswered = false;
    Client().conn.bLoggedIn = false;
    fsp::decoderInit(Client().conn.decoder, fsp::kMaxResponseFrame);
}

// A stream the two sides no longer agree on.
void DropOutOfStep() {
    Client().endCause = kErrBadReply;
    DropConnection();
}

}  // namespace

uint32_t TakeRequestId() {
    uint32_t id = Client().conn.uNextRequestId++;
    if (Client().conn.uNextRequestId == 0) {
        Client().conn.uNextRequestId = 1;
    }
    return id;
}

void DropConnection() {
    LoseWatches();
    EndLink(kSshExitGrace);
    if (Client().bInitialised) {
        PCConsoleShowNotice(ServerAwayNotice());
    }
    StartReconnectTimer();
}

void CloseLink() { EndLink(milliseconds(0)); }

// At the program's end: a station that leaves on purpose says so, so that
// the server tells it from one that was lost. Nothing is waited for.
void SayLogout() {
    if (!Client().conn.fd.valid() || !Client().conn.bLoggedIn) {
        return;
    }
    fsp::Bytes request;
    if (fsp::encodeFrame(fsp::kLogout, 0, TakeRequestId(), {}, request, fsp::kMaxRequestFrame)) {
        (void)::send(Client().conn.fd.get(), request.data(), request.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    Client().conn.bLoggedIn = false;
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
    if (frame.kind == fsp::kCallsState) {
        fsp::CallsPayload calls;
        if (!fsp::decodePayload(frame.payload, calls)) {
            return false;
        }
        NoteCallsState(calls.state);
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
        ssize_t n = ::recv(Client().conn.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            fsp::decoderFeed(Client().conn.decoder,
                             std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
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

void OnPingAnswered(void *);

// A frame of the server's: the answer to a request awaited, to the PING a
// new link went out with, or one it sends of its own accord. False for
// anything else: the two sides are out of step.
bool TakeFrame(fsp::Frame &frame) {
    if (frame.kind == fsp::kBroadcast || frame.kind == fsp::kLoggedOut ||
        frame.kind == fsp::kCallsState) {
        return TakeUnsolicited(frame);
    }
    for (Awaited *p : Client().awaited) {
        if (!p->bAnswered && p->failure == 0) {
            if (frame.kind != (p->kind | fsp::kResponseBit) || frame.requestId != p->id) {
                return false;
            }
            *p->pReply = std::move(frame);
            p->bAnswered = true;
            return true;
        }
    }
    if (Client().conn.bAwaitingPing && !Client().conn.bPingAnswered) {
        fsp::PingReply reply;
        if (frame.kind != (fsp::kPing | fsp::kResponseBit) ||
            frame.requestId != Client().conn.uPingId || frame.code != fsp::kOk ||
            !fsp::decodePayload(frame.payload, reply)) {
            return false;
        }
        Client().conn.bPingAnswered = true;
        Client().conn.uPingFlags = reply.flags;
        // The answer logs the station in as soon as it comes, not at the
        // next tick of the reconnect timer; outside this reader, which the
        // login's own requests need.
        if (Client().iContinuing == 0 && Client().iLogInTimer == 0) {
            Client().iLogInTimer = PCStartTimer(0, 0, OnPingAnswered, nullptr);
        }
        return true;
    }
    return false;
}

// Takes every whole frame read in. False when the link ended meanwhile.
bool TakeFrames() {
    const uint64_t uEpoch = Client().uLinkEpoch;
    fsp::Frame frame;
    while (Client().conn.fd.valid() && uEpoch == Client().uLinkEpoch) {
        fsp::DecodeStatus status = fsp::decoderNext(Client().conn.decoder, frame);
        if (status == fsp::DecodeStatus::kNeedMore) {
            return true;
        }
        if (status == fsp::DecodeStatus::kError || !TakeFrame(frame)) {
            DropOutOfStep();
            return false;
        }
    }
    return false;
}

// The one reader of the connection: whatever waits, the answers and the
// server's own frames are taken in as they come.
void OnServerReadable(int, void *) {
    if (!Client().conn.fd.valid()) {
        return;
    }
    const uint64_t uEpoch = Client().uLinkEpoch;
    bool bOpen = ReadAvailable();
    if (TakeFrames() && !bOpen && uEpoch == Client().uLinkEpoch) {
        DropConnection();
    }
}

bool LinkGone(void *pEpoch) { return *static_cast<uint64_t *>(pEpoch) != Client().uLinkEpoch; }

bool WriteAll(const fsp::Bytes &bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(Client().conn.fd.get(), bytes.data() + sent, bytes.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t uEpoch = Client().uLinkEpoch;
            PCConsoleFlush();
            PCRunUntilWritable(Client().conn.fd.get(), LoopDeadline(deadline), LinkGone, &uEpoch);
            if (uEpoch != Client().uLinkEpoch || MillisecondsLeft(deadline) == 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

namespace {

bool AwaitedDone(void *pContext) {
    const auto *p = static_cast<const Awaited *>(pContext);
    return p->bAnswered || p->failure != 0;
}

}  // namespace

// One request and its response on the open connection. The wait is the
// station's loop: keys, datagrams and broadcasts are taken in meanwhile.
// Any failure but a completion code from the server drops the connection.
NWCCODE Exchange(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &reply,
                 Clock::time_point deadline) {
    if (!Client().conn.fd.valid()) {
        return kErrConnectionLost;
    }
    uint32_t id = TakeRequestId();
    fsp::Bytes request;
    if (!fsp::encodeFrame(kind, 0, id, payload, request, fsp::kMaxRequestFrame)) {
        return kErrBadParameter;
    }
    if (!WriteAll(request, deadline)) {
        if (Client().conn.fd.valid()) {
            DropConnection();
        }
        return kErrConnectionLost;
    }
    Awaited awaited{kind, id, &reply};
    Client().awaited.push_back(&awaited);
    // What was drawn before the call shows while the server takes its time.
    PCConsoleFlush();
    PCRunUntil(LoopDeadline(deadline), AwaitedDone, &awaited);
    std::erase(Client().awaited, &awaited);
    if (awaited.bAnswered) {
        return reply.code == fsp::kOk ? 0 : ServerCode(reply.code);
    }
    if (awaited.failure != 0) {
        return awaited.failure;
    }
    DropConnection();
    return kErrTimeout;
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
        if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) ==
            0) {
            timeval none{};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
            struct ucred cred {};
            socklen_t size = sizeof cred;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
                return refuse("no credentials on its socket");
            }
            if (!fsp::trustedServer(cred.uid, dir, bPrivate)) {
                return refuse("it runs as another account (uid " +
                              std::to_string(static_cast<unsigned long>(cred.uid)) + ")");
            }
            Client().conn.fd.reset(fd.release());
            fsp::decoderInit(Client().conn.decoder, fsp::kMaxResponseFrame);
            Client().conn.bLoggedIn = false;
            PCWatchDescriptor(Client().conn.fd.get(), OnServerReadable, nullptr);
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
    std::memcpy(address.network, Client().ipxNetwork.data(), 4);
    std::memcpy(address.node, Client().ipxNode.data(), 6);
    std::memcpy(address.publicKey, key.data(), key.size());
    fsp::Frame frame;
    NWCCODE code =
        Exchange(fsp::kRegisterSealedAddress, fsp::encodePayload(address), frame, deadline);
    if (pResult != nullptr) {
        bool bAnswered = code == 0 || (code & 0xFF00) == 0x8900;
        *pResult = code == 0   ? NWRegistration::kRegistered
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
        if (code != ServerCode(fsp::kAddressInUse) || !IPXMoveToNewAddress(Client().ipxNode)) {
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
        NWSetFailureCause(
            "the file server on " + Client().server.path +
            (code == kErrTimeout ? " did not answer the login in time" : " refused the login"));
        DropConnection();
        return code;
    }
    Client().conn.bLoggedIn = true;
    if (Client().bHaveIpxAddress) {
        RegisterOwnAddress(deadline);
        if (!Client().conn.fd.valid()) {
            return kErrConnectionLost;
        }
    }
    Client().iSshTries = 0;
    WatchAgainAfterLogin(deadline);
    RestoreCallsState(deadline);
    if (!Client().conn.fd.valid()) {
        return kErrConnectionLost;
    }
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
    if (!Client().server.bSsh) {
        return ConnectSocket(Client().server.path, Client().server.kind, deadline);
    }
    CloseLink();
    UniqueFd stream;
    if (!NWOpenSshLink(Client().server.ssh, stream, Client().conn.ssh)) {
        return false;
    }
    Client().conn.fd = std::move(stream);
    fsp::decoderInit(Client().conn.decoder, fsp::kMaxResponseFrame);
    Client().conn.bLoggedIn = false;
    Client().conn.openedAt = Clock::now();
    PCWatchDescriptor(Client().conn.fd.get(), OnServerReadable, nullptr);
    uint32_t id = TakeRequestId();
    fsp::Bytes request;
    if (!fsp::encodeFrame(fsp::kPing, 0, id, {}, request, fsp::kMaxRequestFrame)) {
        CloseLink();
        return false;
    }
    if (!WriteAll(request, deadline)) {
        // ssh ended before PING was in (a host it could not resolve, say):
        // the link ends as any other, so that what ssh said is kept.
        EndLink(kSshExitGrace);
        return true;
    }
    Client().conn.bAwaitingPing = true;
    Client().conn.bPingAnswered = false;
    Client().conn.uPingId = id;
    return true;
}

namespace {

bool PingSettled(void *) {
    return !Client().conn.fd.valid() || !Client().conn.bAwaitingPing || Client().conn.bPingAnswered;
}

NWCCODE LogInOnceAnswered(Clock::time_point deadline) {
    Client().conn.bAwaitingPing = false;
    Client().conn.bPingAnswered = false;
    if (Client().iLogInTimer != 0) {
        PCStopTimer(Client().iLogInTimer);
        Client().iLogInTimer = 0;
    }
    Clock::time_point loginDeadline = std::max(deadline, DeadlineIn(kIdleReconnectLimit));
    return LogInAfterPing(Client().conn.uPingFlags, loginDeadline);
}

void OnPingAnswered(void *) {
    Client().iLogInTimer = 0;
    if (Client().conn.fd.valid() && Client().conn.bAwaitingPing && Client().conn.bPingAnswered) {
        LogInOnceAnswered(Clock::now());
    }
}

}  // namespace

NWCCODE ContinueLogIn(Clock::time_point deadline) {
    if (!Client().conn.fd.valid() || !Client().conn.bAwaitingPing) {
        return kErrNoServer;
    }
    const uint64_t uEpoch = Client().uLinkEpoch;
    PCConsoleFlush();
    ++Client().iContinuing;
    PCRunUntil(LoopDeadline(deadline), PingSettled, nullptr);
    --Client().iContinuing;
    if (uEpoch != Client().uLinkEpoch || !Client().conn.fd.valid()) {
        return kErrNoServer;
    }
    if (Client().conn.bPingAnswered) {
        return LogInOnceAnswered(deadline);
    }
    if (Clock::now() - Client().conn.openedAt >= kSshConnectLimit) {
        DropConnection();
    }
    return kErrNoServer;
}

NWCCODE ConnectAndLogIn(const std::string &path, ServerKind kind, Clock::time_point deadline,
                        std::string *pWhy) {
    if (!ConnectSocket(path, kind, deadline, pWhy)) {

        return kErrNoServer;
    }
    return LogIn(deadline);
}

NWCCODE EnsureLoggedIn(Clock::time_point deadline) {
    if (!Client().bInitialised) {
        return kErrNotInitialised;
    }
    if (StillLoggedIn()) {
        return 0;
    }
    if (!Client().conn.bAwaitingPing) {
        CloseLink();
    }
    return Reconnect(deadline);
}

namespace {

void OnReconnectTimer(void *) {
    if (!Client().conn.bLoggedIn) {
        EnsureLoggedIn(DeadlineIn(kIdleReconnectLimit));
        return;
    }
    // Logged in again, with peers not found yet: the timer runs on until
    // they are, or are taken for gone.
    SeekWatchesNow(DeadlineIn(kIdleReconnectLimit));
    if (!SeekingWatches() && Client().conn.bLoggedIn) {
        StopReconnectTimer();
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
