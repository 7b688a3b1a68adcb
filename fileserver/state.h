// What one run of the server owns: its options, the bindery, the stations
// and their connection numbers, the listening socket. Everything the
// server's files share goes through this record, so a process can run the
// server more than once (the tests do) and each run starts clean.
#ifndef FILESERVER_STATE_H
#define FILESERVER_STATE_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fileserver/bindery.h"
#include "fileserver/directory.h"
#include "fileserver/server.h"
#include "wire/protocol.h"
#include "wire/socketpaths.h"
#include "wire/uniquefd.h"

using fsp::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

// Messages one account may still send one station: refilled over time up
// to the burst.
struct BroadcastBucket {
    double tokens = 0;
    SteadyClock::time_point filledAt{};
};

// A call this station has placed and not yet seen answered or given up:
// the first call request opens it, a station of the called user watching
// this one answers it, the caller's end of the call (or its logout) closes
// it, and a call closed unanswered is noted as missed.
struct CallAttempt {
    size_t callee = 0;  // object index
    bool answered = false;
    bool noted = false;  // already noted as missed (refused, "not now")
};

struct Client {
    UniqueFd fd;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    fsp::Decoder decoder;
    fsp::Bytes out;
    size_t outStart = 0;
    uint16_t connection = 0;  // 0: not logged in
    size_t objectIndex = 0;
    uint64_t loginTime = 0;
    bool hasAddress = false;
    std::string addressKey;  // network + node, 10 bytes
    // The public key registered with the address; none from a station that
    // does not seal.
    bool hasPublicKey = false;
    std::array<uint8_t, fsp::kPublicKeySize> publicKey{};
    bool gone = false;          // dropped; removed at the end of the pass
    bool flushQueued = false;   // in Server::toFlush
    bool writeWatched = false;  // epoll reports it writable
    // Connections this station is told of (LOGGED OUT) when they log out.
    std::vector<uint16_t> watching;

    // The limits that belong to this one connection.
    SteadyClock::time_point acceptedAt{};  // it must log in within the login time
    bool counted = false;                  // in Server::perAccount
    bool inputPaused = false;              // past the high-water mark: its requests wait
    bool resumeQueued = false;             // in Server::toResume
    bool inputEnded = false;               // half-closed: answered, then closed
    SteadyClock::time_point closeBy{};     // once inputEnded: closed even if unread
    std::unordered_map<uid_t, BroadcastBucket> incoming;  // by sending account
    // It asked for HOLD ON DROP (the relay does, for a station on another
    // host through SSH, whose link may drop and come back).
    bool throughRelay = false;
    std::vector<CallAttempt> calling;
    // It has asked about calls, so it knows the CALLS STATE frame; older
    // stations are never sent one.
    bool knowsCalls = false;
    // Its LOGIN waits for the account database to name its uid (its
    // further requests wait behind it), at most until loginWaitUntil.
    bool loginWaiting = false;
    fsp::Frame loginRequest;
    SteadyClock::time_point loginWaitUntil{};
};

// One caller in a user's missed calls: collapsed, the newest time kept.
struct MissedEntry {
    std::string caller;     // the caller's object name
    uint64_t lastTime = 0;  // seconds since 1970 UTC
    uint16_t times = 0;
    uint32_t mark = 0;  // the change that last touched it
};
struct MissedCallBook {
    // By the called user's nameKey; at most fsp::kMaxMissedCalls each.
    std::unordered_map<std::string, std::vector<MissedEntry>> users;
    uint32_t nextMark = 1;
    std::string path;  // the file in the state directory; empty: memory only
};
// The file of missed calls is never read past this size.
constexpr size_t kMaxMissedFile = 8u * 1024 * 1024;

// An address a station held, kept for its account for a while after the
// station has gone, so that it finds it free when it logs in again.
struct AddressReservation {
    uid_t uid = 0;
    SteadyClock::time_point until{};
};

constexpr auto kAddressKeptFor = std::chrono::seconds(120);
// A courtesy for a station's own return, so one account keeps only a few:
// past this the oldest of its own goes.
constexpr size_t kMaxKeptAddressesPerAccount = 8;
constexpr auto kHalfClosedLinger = std::chrono::seconds(5);
// Descriptors kept back from stations: the log, the listener, epoll and
// whatever the C library needs.
constexpr size_t kSpareDescriptors = 16;
// Connections waiting to be accepted. A newcomer waits behind all of them,
// so the queue is kept short: with one account opening and closing
// connections as fast as it can, a long one (the system's 4096) would hold
// another account's login back for longer than the server takes to serve
// it. Connectors past it find no room (a station's connect tries again
// every 2 ms).
constexpr int kListenBacklog = 128;
// A drained output buffer bigger than this is given back.
constexpr size_t kKeptBufferBytes = 16u * 1024;

// A station through SSH whose link dropped: its connection number is held,
// and its watchers are not told, for kReturnSeconds. A login of the same
// account that registers the same IPX address in that time is the station
// back on a new link: the watchers follow it to its new number.
// The station held counts against its account's share of connections
// (Server::perAccount) as a live one does, until it is back or let go.
struct AwayStation {
    uint16_t connection = 0;
    uid_t uid = 0;
    std::string addressKey;
    std::chrono::steady_clock::time_point until;
    bool counted = false;
};
constexpr int kReturnSeconds = 10;

// accounts.cpp: what the account database said, kept while /etc/passwd
// stays as it was.
constexpr const char *kAccountFile = "/etc/passwd";
struct AccountFileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    bool operator==(const AccountFileStamp &) const = default;
};
struct AccountEntry {
    bool found = false;  // an account with that uid exists
    std::string name;
    // When the database said so; an entry read before /etc/passwd last
    // changed, or over a minute ago, is asked again, its name used only
    // while the database does not answer.
    std::chrono::steady_clock::time_point read;
};
struct AccountCache {
    AccountFileStamp stamp;
    std::unordered_map<uid_t, AccountEntry> entries;
    std::unordered_set<uid_t> asked;  // look-ups the directory threads have
};

constexpr uint16_t kMaxConnection = 65535;
constexpr size_t kReadBudget = 65536;  // per client and pass, for fairness

struct Server {
    ServerOptions options;
    Bindery bindery;
    bool chosenNames = false;
    uid_t uid = 0;           // the account the server runs as
    uint64_t startTime = 0;  // seconds since 1970 UTC

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Client *> toFlush;   // clients given output this pass
    std::vector<Client *> toResume;  // clients below the high-water mark again
    size_t goneCount = 0;
    int epollFd = -1;
    // Tags of the two descriptors in the epoll set that are not stations.
    char signalTag = 0;
    char listenTag = 0;

    std::vector<Client *> connections = std::vector<Client *>(kMaxConnection + 1, nullptr);
    std::set<uint16_t> freeBelowTop;                    // free numbers below topConnection
    uint16_t topConnection = 0;                         // highest number ever in use, or 0
    std::vector<std::set<uint16_t>> objectConnections;  // parallel to objects
    std::vector<uint8_t> callsOff;  // parallel to objects: the user said "not now"
    MissedCallBook missed;
    std::unordered_map<std::string, uint16_t> addresses;  // address -> connection
    std::unordered_map<std::string, AddressReservation> reservedAddresses;
    std::unordered_map<uid_t, size_t> reservationsOf;  // reservedAddresses by account

    // Limits of the run.
    size_t maxClients = 0;                         // the descriptor limit less kSpareDescriptors
    std::unordered_map<uid_t, size_t> perAccount;  // connections open, by peer uid
    std::unordered_map<uid_t, SteadyClock::time_point> lastRefusalLogged;
    bool sweepDue = false;  // some connection has a deadline to watch
    SteadyClock::time_point nextSweep{};
    std::vector<AwayStation> away;

    // The listening socket, removed at the end only if it is still ours.
    std::string socketPath;
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    UniqueFd lockFd;
    fsp::SocketDir socketDir;  // opened once, every name looked up in it
    AccountCache accounts;
    // The site's accounts, read on threads of their own (directory.h).
    DirectoryReader directory;
    char directoryTag = 0;
    std::vector<std::string> groupTrouble;  // as last logged
    size_t listingsTaken = 0;
    std::vector<SeenUser> seenUsers;
    std::string seenUsersPath;  // empty: kept in memory only
    // The frame a pass decodes into, kept so that its payload's buffer is.
    fsp::Frame scratchFrame;
};

// log.cpp: one line each, bytes from stations escaped.
void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string describe(const Server &server, const Client &client);
const char *requestName(uint8_t kind);
const char *codeText(uint8_t code);

// accounts.cpp: the login names of the accounts stations run as.
enum class AccountAnswer { kNamed, kUnnamed, kAsked };
// kNamed with its name when the database has lately said; kUnnamed (name:
// the uid's number) when it has lately said there is no such account;
// otherwise kAsked: the directory threads are asked and the answer comes
// through takeDirectoryNews (unless ask is false).
AccountAnswer accountNow(Server &server, uid_t uid, std::string &name, bool ask = true);
// What a login that can wait no longer uses: the name the database last
// gave (kNamed), else the uid's number (kUnnamed).
AccountAnswer accountAsLastKnown(Server &server, uid_t uid, std::string &name);
// Takes what the directory threads have posted: new users listed, waiting
// logins answered.
void takeDirectoryNews(Server &server);
// Keeps a login of a named account in the list of those seen (and its file).
void noteLogin(Server &server, const std::string &account, uid_t uid);
// The seen users of the state directory into the bindery and the names
// known; false, logged, when the directory will not do.
bool loadSeenUsers(Server &server);

// connections.cpp: connection numbers, logout, dropping a station.
// The cause a logout is logged with when the station closed its connection
// without LOGOUT first: killed, crashed, or a station that never says it.
constexpr const char *kClosedWithoutLogout = "connection closed without a logout";
uint16_t takeConnectionNumber(Server &server);
void releaseConnectionNumber(Server &server, uint16_t number);
void forgetAddress(Server &server, Client &client);
void logout(Server &server, Client &client, const char *why);
// The station is gone from here on: logged out and its socket closed at
// once; the record itself goes at the end of the pass. A reason makes it a
// drop by the server, logged as such; none, a connection the station closed.
void dropClient(Server &server, Client &client, const char *reason);
Client *stationOn(Server &server, uint16_t number);
// One connection fewer for the account in Server::perAccount.
void uncount(Server &server, uid_t uid);
// Address reservations: kept for an account, bounded per account, let go.
void reserveAddress(Server &server, const std::string &key, uid_t uid);
void releaseReservation(Server &server,
                        std::unordered_map<std::string, AddressReservation>::iterator it);
// After a station registered its address: it may be an away station back.
void takeBackAwayStation(Server &server, Client &client);
// Logs out the away stations whose time is up; the milliseconds until the
// next one's is, or -1.
int expireAwayStations(Server &server);

// loop.cpp: the output queue and the epoll loop.
bool queueFrame(Server &server, Client &client, uint8_t kind, uint8_t code, uint32_t requestId,
                std::span<const uint8_t> payload);
void reply(Server &server, Client &client, const fsp::Frame &request, const fsp::Bytes &payload);
void refuse(Server &server, Client &client, const fsp::Frame &request, uint8_t code,
            const char *detail = nullptr);
bool watchDescriptor(Server &server, int fd, void *tag);

// handlers.cpp: the index of the bindery object a request names; false,
// the request refused 0xFC with the name, when there is none.
bool objectNamed(Server &server, Client &client, const fsp::Frame &frame, const std::string &name,
                 size_t &index);
// Where a paged scan of the bindery goes on, the object after
// lastObjectId (or the first); false, the request refused 0xFC, when no
// object has that id.
bool scanStartIndex(Server &server, Client &client, const fsp::Frame &frame, uint32_t lastObjectId,
                    size_t &index);

inline size_t wireSize(const fsp::ObjectEntry &entry) { return fsp::scanEntrySize(entry); }
inline size_t wireSize(const fsp::PresenceEntry &) { return fsp::kPresenceEntrySize; }

// Fills a page of a paged scan of the bindery (SCAN USERS, SCAN PRESENCE)
// from the object at index on, entryAt(i) giving the entry of object i: at
// most maxCount entries (0: as many as fit), all within one response frame
// after the reply's count and more flag. Leaves index after the page; true
// when objects follow it.
template <typename Entry, typename EntryAt>
bool fillScanPage(const Server &server, size_t &index, uint16_t maxCount, std::vector<Entry> &page,
                  EntryAt entryAt)
{
    size_t limit = maxCount == 0 ? 0xFFFF : maxCount;
    size_t room = fsp::kMaxResponseFrame - fsp::kHeaderSize - 3;
    while (index < server.bindery.objects.size() && page.size() < limit) {
        Entry entry = entryAt(index);
        size_t size = wireSize(entry);
        if (size > room)
            break;
        room -= size;
        page.push_back(std::move(entry));
        ++index;
    }
    return index < server.bindery.objects.size();
}
int serveUntilStopped(Server &server, int listenFd, int signalFd);

// Takes the requests a client has sent, as far as its output buffer allows;
// false once the client has gone. In loop.cpp.
bool takeRequests(Server &server, Client &client);
// A station whose login waited: its further requests are taken again.
void resumeAfterLogin(Server &server, Client &client);
// Closes connections past their login time or their half-close linger, and
// forgets expired address reservations. In loop.cpp.
void sweepClients(Server &server, SteadyClock::time_point now);

// handlers.cpp: false for a malformed frame, which drops the station.
bool handleFrame(Server &server, Client &client, const fsp::Frame &frame);
// Answers a LOGIN that waited for the account database, with what it has.
void finishWaitingLogin(Server &server, Client &client);

// calls.cpp: "not now", who can take a call, the calls a user missed.
bool isCallsRequest(uint8_t kind);
bool handleCallsRequest(Server &server, Client &client, const fsp::Frame &frame);
bool callsOffFor(const Server &server, size_t objectIndex);
// A broadcast of exactly the call request from its sender to a station of
// the user calleeIndex: the caller's attempt opens if it is not open.
bool isCallRequest(const Server &server, const Client &sender, std::string_view text);
void openCallAttempt(Server &server, Client &caller, size_t calleeIndex, bool refused);
// A station of one user watching another station: the call it placed to
// that user, if any, is answered.
void answerCallAttempt(Server &server, Client &watcher, Client &caller);
// The caller's call is over (it ended its watches or logged out).
void closeCallAttempts(Server &server, Client &caller);
// The last station of a user logged out: its "not now" goes with it.
void forgetUserCalls(Server &server, size_t objectIndex);
// Reads the state directory's missed calls; false, logged, only for a
// directory that cannot be used (the server then keeps them in memory).
bool loadMissedCalls(Server &server);

// listener.cpp: the socket, its directory, accepting stations, signals.
// Settles the socket's path (empty: the default of the mode) and opens its
// directory into Server::socketDir; false, logged, when it will not do.
bool chooseSocketDirectory(Server &server, std::string &path);
UniqueFd openListener(Server &server, const std::string &path, mode_t mode);
void removeSocket(Server &server);
// False when out of descriptors: the caller stops listening for a while.
bool acceptStations(Server &server, int listenFd);
UniqueFd openSignalFd(bool privateMode);
size_t raiseDescriptorLimit();  // the stations it leaves room for

#endif
