// The NetWare client's link to quillor-server: opening it, logging in on
// it, ending it, and the timer that logs in again after it was lost. The
// stream is a Unix socket to a server on this host (ConnectSocket, in
// nwsocket.cpp) or, for a server on another host, one end of a socket pair
// whose other end is ssh's standard input and output, ssh running the relay
// there (OpenLink). Nothing else here knows which: the trust of the first
// is the socket's, of the second SSH's. The requests and the reader of the
// stream are in nwrequests.cpp.
//
// A connection that goes away is noticed at once (end of stream on the
// socket); from then on every call fails, and the client logs in again by
// itself at the next call or, while the program idles in a key wait, from a
// timer the console watches, with a notice on the bottom row meanwhile.
// Through SSH a new link is not waited for: PING goes out with it, and its
// answer, whenever SSH has connected, logs the station in.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

void OnReconnectTimer(void *);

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

}  // namespace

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
    const LoginUnderWay underWay;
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
    AdoptStream(std::move(stream));
    Client().conn.openedAt = Clock::now();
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

void NotePingAnswered(uint8_t flags) {
    Client().conn.bPingAnswered = true;
    Client().conn.uPingFlags = flags;
    // The answer logs the station in as soon as it comes, not at the next
    // tick of the reconnect timer; outside the reader, which the login's
    // own requests need.
    if (Client().iContinuing == 0 && Client().iLogInTimer == 0) {
        Client().iLogInTimer = PCStartTimer(0, 0, OnPingAnswered, nullptr);
    }
}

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
    // A connect or a login under way waits in the loop, where this may be
    // asked again (the reconnect timer's tick, a handler's call): the link
    // is left to it.
    if (Client().iLoggingIn > 0) {
        return kErrNoServer;
    }
    if (!Client().conn.bAwaitingPing) {
        CloseLink();
    }
    const LoginUnderWay underWay;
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
