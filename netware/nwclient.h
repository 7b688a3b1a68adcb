// What the files of the NetWare client share: its limits and completion
// codes, the connection to the server and the calls on it. Not for the
// application: it sees only netware.h.
//
// Completion codes: 0 for success; 0x89nn when the server answered with its
// completion code nn; 0x88nn for a failure on this side (no server, the
// connection lost, no answer in time, a bad argument). No call waits longer
// than kCallLimit for the server: a call that runs out of time drops the
// connection, since a late answer would leave the stream out of step.
#ifndef NETWARE_NWCLIENT_H
#define NETWARE_NWCLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "netware/netware.h"
#include "netware/nwinternal.h"
#include "netware/nwlink.h"
#include "wire/protocol.h"

namespace nwclient {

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

// Through SSH the handshake comes first: start-up waits this long for the
// server to answer, a later attempt this long before it is given up.
constexpr milliseconds kSshStartLimit{10000};
constexpr milliseconds kSshConnectLimit{15000};
// A new SSH connection is tried no more often than this while the server
// is away: each costs the server's host a handshake. Each try that does not
// end in a login doubles the wait before the next, up to kSshRetryLongest,
// so a site of stations whose server is gone for long does not flood the
// server host's sshd.
constexpr milliseconds kSshRetrySpacing{2000};
constexpr milliseconds kSshRetryLongest{60000};
milliseconds SshRetryDelay(int failedTries);
// How long a link whose stream has ended may take to give its exit status.
constexpr milliseconds kSshExitGrace{200};

// Addresses a station tries before it gives up its IPX start-up.
constexpr int kAddressAttempts = 64;

constexpr const char *kServerProgram = "quillor-server";
// On the bottom row while the station's server does not answer.
constexpr const char *kServerAwayNotice = "File server not answering; still trying.";

constexpr NWCONN_HANDLE kPrimaryHandle = 1;
// Object IDs are 32-bit, but no bindery this client meets holds more.
constexpr std::size_t kMaxScanObjects = 1u << 20;

constexpr NWCCODE kErrInvalidConnection = 0x8801;  // not the primary handle
constexpr NWCCODE kErrNoServer = 0x880F;           // none answers, none could be started
constexpr NWCCODE kErrConnectionLost = 0x8810;     // the server closed the connection
constexpr NWCCODE kErrTimeout = 0x8811;            // no answer in time
constexpr NWCCODE kErrBadReply = 0x8812;           // an answer this client cannot read
constexpr NWCCODE kErrBadParameter = 0x8836;
constexpr NWCCODE kErrNotInitialised = 0x8837;  // NWCALLSINIT has not succeeded

inline NWCCODE ServerCode(uint8_t code) { return static_cast<NWCCODE>(0x8900 | code); }

// Whose server a socket must be: a private one this account's own; any
// other this account's, root's or that of the owner of its directory.
enum class ServerKind : uint8_t { kNamed, kShared, kPrivate };

// Where the client finds its server, settled by NWCALLSINIT.
struct ServerChoice {
    std::string path;  // a socket path, or the ssh:// address
    ServerKind kind = ServerKind::kNamed;
    bool bMayStartPrivate = false;  // the embedded default: start it again if it goes
    bool bSsh = false;              // reached through SSH, at ssh
    NWSshTarget ssh;
    // The shared server meant for this host: tried until it answers, never
    // put aside for a private one.
    bool bKeepTrying = false;
    // Stations of other hosts may share it, so IPX needs an address they
    // can reach.
    bool bLanWide = false;
};

struct Connection {
    UniqueFd fd;
    fsp::Decoder decoder;
    uint32_t uNextRequestId = 1;
    bool bLoggedIn = false;
    NWSshChild ssh;              // the ssh child of a link through SSH
    bool bAwaitingPing = false;  // PING sent, SSH may not have connected yet
    bool bPingAnswered = false;  // and its answer came, with these flags
    uint8_t uPingFlags = 0;
    uint32_t uPingId = 0;
    Clock::time_point openedAt{};
};

struct ScanCache {
    std::vector<fsp::ObjectEntry> objects;
    std::size_t next = 0;  // index of the object after the last one given
};

// A request whose answer is awaited. Answers come in the order the requests
// went, but a handler that runs while one waits may send another.
struct Awaited {
    uint8_t kind;
    uint32_t id;
    fsp::Frame *pReply;
    bool bAnswered = false;
    NWCCODE failure = 0;  // the link ended first, and why
};

// A watch on another station's connection (nwwatch.cpp). It is asked for
// by the number the application knows the station by; the server may know
// it by another after a login of its own (a restarted server hands numbers
// out afresh), so the station is known again by its name and its IPX
// address, which it registers again after each login.
struct Watch {
    uint16_t wConn;        // the number the application asked about
    uint16_t wServerConn;  // its number on the server now; 0 while sought
    bool bGone;
    std::string name;  // empty: not known, so not to be found again
    fsp::IpxAddressPayload address;
};

// The client of one station: its server, its connection and what it waits
// for. The station's record (NWStation) owns it.
struct ClientState {
    // nwconnection.cpp, nwrequests.cpp and nwsocket.cpp: the connection,
    // its framing, what awaits an answer on it and the reconnect timer.
    bool bInitialised = false;
    Connection conn;
    // The timer that keeps logging in again while the connection is down
    // (0: none).
    int iReconnectTimer = 0;
    std::vector<Awaited *> awaited;
    // Why the link is being ended, for what still awaits an answer on it.
    NWCCODE endCause = kErrConnectionLost;
    // Bumped each time a link ends: a reader that ran the loop again learns
    // that the link it was reading is gone.
    uint64_t uLinkEpoch = 0;
    // The one-shot timer that logs in once the PING of a new link has its
    // answer and nobody is waiting for it (0: none).
    int iLogInTimer = 0;
    // ContinueLogIn is waiting for that answer itself.
    int iContinuing = 0;
    // Connects and logins under way (LoginUnderWay).
    int iLoggingIn = 0;
    // How the last link through SSH ended, and the last line ssh wrote.
    NWLinkFate lastFate = NWLinkFate::kNone;
    std::string lastComplaint;
    // SSH links opened since the last login: the backoff's count.
    int iSshTries = 0;
    // The IPX driver's address, which it gave the client to register.
    bool bHaveIpxAddress = false;
    ipxwire::Network ipxNetwork{};
    ipxwire::Node ipxNode{};

    // nwdiscovery.cpp: where the server is, and starting the private one.
    ServerChoice server;
    Clock::time_point lastAttempt{};
    // ipx-address from the settings NWCALLSINIT read; "" to choose one.
    std::string ipxAddressSetting;
    bool bSettingsRead = false;
    bool bCallsOffSetting = false;  // calls = off in the settings NWCALLSINIT read
    Clock::time_point lastStart{};
    bool bHaveStarted = false;

    // nwscan.cpp: the user list of the scan under way.
    ScanCache scan;

    // nwpresence.cpp: the calls state this station last set (set again
    // after every fresh login), and who hears of a change.
    bool bCallsSet = false;
    uint8_t uCallsState = NW_CALLS_ON;
    NWCALLSHANDLER fnCallsHandler = nullptr;

    // nwwatch.cpp: the connections watched; whether some were lost with
    // the connection and are sought again, since when (this station's login
    // again), and when to look next.
    std::vector<Watch> watches;
    bool bSeeking = false;
    Clock::time_point seekingSince{};
    Clock::time_point nextSeek{};

    // nwcause.cpp: why the last start failed, and the lines said at
    // start-up.
    std::string sFailureCause;
    std::string sStartUpNotes;
};

// The client of the station in use.
ClientState &Client();

// The bottom row's notice while the server does not answer, followed by
// what the relay on the server's host said of it when it said something.
std::string ServerAwayNotice();

inline Clock::time_point DeadlineIn(milliseconds limit) { return Clock::now() + limit; }
// The same deadline on the run loop's clock.
inline int64_t LoopDeadline(Clock::time_point deadline) {
    return PCMonotonicMs() + MillisecondsLeft(deadline);
}

// While it lives a connect or a login is under way: it waits in the loop,
// where the reconnect timer ticks and handlers run, and EnsureLoggedIn
// leaves the link to it meanwhile.
struct LoginUnderWay {
    LoginUnderWay() { ++Client().iLoggingIn; }
    ~LoginUnderWay() { --Client().iLoggingIn; }
    LoginUnderWay(const LoginUnderWay &) = delete;
    LoginUnderWay &operator=(const LoginUnderWay &) = delete;
};

void StopReconnectTimer();
void DropConnection();
// The PING a new link went out with has its answer, with these flags: the
// login follows (ContinueLogIn's, or a timer's when nothing waits for it).
void NotePingAnswered(uint8_t flags);
// Closes whatever link is open, without a word on the screen.
void CloseLink();
// LOGOUT on the open connection, not waited for: at the program's end.
void SayLogout();

// nwrequests.cpp: the requests and the one reader of the connection.
uint32_t TakeRequestId();
// A new stream is the connection from now on (not logged in), read in the
// station's loop.
void AdoptStream(UniqueFd stream);
// Writes the bytes whole, waiting in the loop for room until deadline.
// False when the link ended or the time ran out first.
bool WriteAll(const fsp::Bytes &bytes, Clock::time_point deadline);
// After a start-up that found the server away: the notice and the timer
// that keeps trying it. Pre: g_bInitialised.
void KeepTryingLater();

// nwpresence.cpp: the user's calls on or off.
void NoteCallsState(uint8_t state);
// After a fresh login: the calls state this station last set, set again.
void RestoreCallsState(Clock::time_point deadline);
// A fresh start: nothing set, no handler.
void ForgetCallsState();

// nwwatch.cpp: the connections watched, and which of them have logged out.
void NoteLoggedOut(uint16_t connNumber);
// The connection lost: the watches are sought again after the next login.
void LoseWatches();
// After a login: watches what was lost with the last connection again.
void WatchAgainAfterLogin(Clock::time_point deadline);
// Some are not found again yet: the reconnect timer looks again each tick
// (the peer may log in again after this station did).
bool SeekingWatches();
void SeekWatchesNow(Clock::time_point deadline);
// One request and its response on the open connection. Broadcasts that come
// in meanwhile are shown. Any failure but a completion code from the server
// drops the connection.
NWCCODE Exchange(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &reply,
                 Clock::time_point deadline);

template <typename Reply>
NWCCODE DecodeReply(const fsp::Frame &frame, Reply &reply) {
    if (!fsp::decodePayload(frame.payload, reply)) {
        DropConnection();
        return kErrBadReply;
    }
    return 0;
}

// nwsocket.cpp: opens the socket (not yet logged in) if the server there may
// be trusted (see socketpaths.h), a full backlog tried again from the loop
// until deadline; false when nothing listens there or it may not, then
// with the reason in *pWhy if it is worth saying ("refusing the server at
// PATH: it runs as another account (uid 1002)").
bool ConnectSocket(const std::string &path, ServerKind kind, Clock::time_point deadline,
                   std::string *pWhy = nullptr);
// PING: whether a server answers on the open connection, and its flags.
bool Ping(Clock::time_point deadline, uint8_t *pFlags);
// REGISTER SEALED ADDRESS of the address the IPX driver gave, with the
// station's public key; pResult may be null. The call's completion code.
NWCCODE RegisterAddressNow(Clock::time_point deadline, NWRegistration *pResult);
// The same, moving the station to a new address of its own when another
// station holds the one it has.
NWRegistration RegisterOwnAddress(Clock::time_point deadline);
// nwunsolicited.cpp: what the station shows of a broadcast: its own call
// request as sent, any other text after the real sender's name and
// connection, so that nobody can speak as someone else ("From mallory[3]:
// Chat request from: alice").
std::string BroadcastShown(const fsp::BroadcastMessage &message);
// Whether a frame of this kind is one the server sends of its own accord.
bool IsUnsolicited(uint8_t kind);
// Takes such a frame in; false when it cannot be read.
bool TakeUnsolicited(const fsp::Frame &frame);
// PING then LOGIN on the open connection.
NWCCODE LogIn(Clock::time_point deadline);
// Opens the link to the chosen server; through SSH, PING goes at once and ssh holds
// it until it has connected.
bool OpenLink(Clock::time_point deadline);
// Waits until deadline for the answer to the PING the link was opened
// with, then logs in. kErrNoServer while SSH is still connecting (the link
// stays for a later try) or when the link has ended.
NWCCODE ContinueLogIn(Clock::time_point deadline);
NWCCODE ConnectAndLogIn(const std::string &path, ServerKind kind, Clock::time_point deadline,
                        std::string *pWhy = nullptr);
NWCCODE EnsureLoggedIn(Clock::time_point deadline);
// Logged in on a link that is up: EnsureLoggedIn has nothing to do.
inline bool StillLoggedIn() {
    const ClientState &c = Client();
    return c.bInitialised && c.conn.fd.valid() && c.conn.bLoggedIn;
}

// A request of the logged-in station, with the whole call held to
// kCallLimit.
NWCCODE Call(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &reply,
             Clock::time_point deadline);

template <typename Reply>
NWCCODE CallFor(uint8_t kind, const fsp::Bytes &payload, Reply &reply, Clock::time_point deadline) {
    fsp::Frame frame;
    NWCCODE code = Call(kind, payload, frame, deadline);
    return code != 0 ? code : DecodeReply(frame, reply);
}

// A request that names one connection, held to kCallLimit; the reply a
// frame as it came or decoded.
template <typename Reply>
NWCCODE CallAboutConnection(uint8_t kind, uint16_t connNumber, Reply &reply) {
    fsp::ConnectionRequest request;
    request.connection = connNumber;
    const fsp::Bytes payload = fsp::encodePayload(request);
    if constexpr (std::is_same_v<Reply, fsp::Frame>) {
        return Call(kind, payload, reply, DeadlineIn(kCallLimit));
    } else {
        return CallFor(kind, payload, reply, DeadlineIn(kCallLimit));
    }
}

// NWCALLSINIT's choice: QUILLOR_SERVER or the configuration file's server
// (a path, or ssh://), else the host's shared server if it answers or is
// installed, else this account's private one, started if need be. 0 also
// when a shared server is away: the client keeps trying it.
NWCCODE ChooseServerAndLogIn(Clock::time_point deadline);
// The address for the IPX driver to bind when the settings name none: the
// local end of the route toward the server's host through SSH, a LAN
// address for a server other hosts' stations share, else loopback.
bool ChooseStationAddress(in_addr *pAddress);
// Logs in again after the connection was lost, at most every
// kReconnectSpacing, and without waiting for a private server it had to
// start (the next attempt finds it).
NWCCODE Reconnect(Clock::time_point deadline);

// nwcalls.cpp: what the calls share.
inline bool IsUserType(uint16_t objType) {
    return objType == fsp::kUserObjectType || objType == 0xFFFF;
}
inline bool ValidHandle(NWCONN_HANDLE conn) { return conn == kPrimaryHandle; }
void CopyName(const std::string &name, char *pOut);

}  // namespace nwclient

#endif
