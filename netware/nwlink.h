// How a station reaches its file server, kept apart from what it says to
// it: the settings that name the server, the link (a Unix socket on this
// host, or an ssh child running `quillor-server --relay` on the server's
// host), and the address this station's IPX packets leave from.
//
// Through SSH the server's trust is SSH's: the relay's peer credentials are
// the account SSH logged this user in as. Nothing here authenticates.
#ifndef NETWARE_NWLINK_H
#define NETWARE_NWLINK_H

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "netware/nwinternal.h"

constexpr const char *kNWConfigPath = "/etc/quillor/quillor.conf";

// ---------------------------------------------------------------------------
// Settings: the configuration file (QUILLOR_CONFIG names another), lines of
// `key = value`, `#` comments; QUILLOR_SERVER and QUILLOR_IPX_ADDR override
// its `server` and `ipx-address`.

struct NWSettings {
    std::string server;                 // a socket path or ssh://..., "" for the default
    std::string ipxAddress;             // HOST[:PORT], "" to choose one
    bool bServerFromFile = false;       // the file named the server (the environment did not)
    bool bCallsOff = false;             // calls = off: the station starts taking no calls
    std::vector<std::string> problems;  // "FILE:LINE: what is wrong", one each
    // One of the problems leaves the server that was meant unknown or
    // unusable (a file that was named but is not there or cannot be read, a
    // bad server line, a bad QUILLOR_SERVER): start-up ends with it rather
    // than go to another server.
    std::string fatal;
};

// Reads the text of a configuration file into settings; source names it in
// the problems.
void NWParseConfig(std::string_view text, std::string_view source, NWSettings &settings);

// The file, then the environment over it. The default file not being there
// is no problem; one that QUILLOR_CONFIG names, or one that cannot be read,
// is.
NWSettings NWLoadSettings();

// ---------------------------------------------------------------------------
// ssh://[USER@]HOST[:PORT][/SOCKET]

struct NWSshTarget {
    std::string user;  // "" for ssh's own choice (~/.ssh/config, the login)
    std::string host;
    std::string port;    // "" for ssh's own choice
    std::string socket;  // "" for the relay's default, the host's shared server
};

bool NWIsSshUrl(std::string_view server);
// False for anything ssh or the remote shell could take for more than a
// host, user, port or path.
bool NWParseSshUrl(std::string_view url, NWSshTarget &target);

// The ssh command line: never a prompt (BatchMode), keep-alives, no
// terminal, quiet but for errors.
std::vector<std::string> NWSshArguments(const NWSshTarget &target);

// ---------------------------------------------------------------------------
// The link through SSH: the station's end of a socket pair is the stream to
// the server; ssh holds the other end as its standard input and output.

struct NWSshChild {
    pid_t pid = -1;    // while it has not been reaped
    UniqueFd errors;   // ssh's standard error
    std::string said;  // what it wrote there, the last few kilobytes
};

// Why a link through SSH ended, from ssh's exit status.
enum class NWLinkFate : uint8_t {
    kNone,       // no ssh link has ended yet
    kRunning,    // ssh had not ended: it was ended here
    kNoServer,   // the relay ran and found no server on its socket: try again later
    kSshFailed,  // ssh itself failed: host unknown or unreachable, key refused...
    kNoRelay,    // the host has no quillor-server to run
    kEnded,      // ended otherwise (the connection dropped, a signal)
};

// Milliseconds until the deadline, 0 once it has passed.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

// The child side of a spawn, before its exec: the three standard
// descriptors, nothing else of the station's open, no signal blocked and
// the signals the station handles back to their defaults.
void NWPrepareChild(int stdinFd, int stdoutFd, int stderrFd);

// Starts ssh. Nothing answers on the stream until SSH has connected; what
// is written meanwhile waits for it.
bool NWOpenSshLink(const NWSshTarget &target, UniqueFd &stream, NWSshChild &child);
// Takes in what ssh has written to its standard error so far.
void NWCollectSshErrors(NWSshChild &child);
// After its stream was closed: the child's end, waited for up to grace and
// brought about after that.
NWLinkFate NWEndSshChild(NWSshChild &child, std::chrono::milliseconds grace);
// The last line ssh wrote, printable, for the one line a failed start-up
// prints.
std::string NWSshComplaint(const NWSshChild &child);

// ---------------------------------------------------------------------------
// The address a station's IPX packets leave from: one that the server's
// other stations can send to.

// The local address of the route toward host (a name or address), by
// connecting a UDP socket, which sends nothing.
bool NWLocalAddressToward(const std::string &host, in_addr *pAddress);
// An address of this host that other hosts can reach: the one of the
// default route, else the first non-loopback IPv4 address of an interface
// that is up.
bool NWLanAddress(in_addr *pAddress);
// The host ssh would connect to for this target, as ~/.ssh/config maps it.
std::string NWSshHostName(const NWSshTarget &target);

bool NWIsLoopback(in_addr_t addrNetworkOrder);

#endif
