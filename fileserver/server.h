// quillor-server: the file server daemon. Users, connections, broadcasts and
// station addresses, served to stations over a Unix domain socket.
#ifndef FILESERVER_SERVER_H
#define FILESERVER_SERVER_H

#include <string>
#include <string_view>
#include <vector>

struct DirectorySource;

constexpr int kPrivateIdleExitSeconds = 60;
// What one connection, or one account, may take of the server.
constexpr int kDefaultLoginTimeoutSeconds = 10;
constexpr int kDefaultMaxPerAccount = 32;
constexpr int kDefaultBroadcastBurst = 5;
constexpr int kDefaultBroadcastSeconds = 2;
// The list of users is read again this often (a member added to a group is
// listed by the next read).
constexpr int kDefaultUsersRefreshSeconds = 60;
// A login waits this long for the account database to name its uid.
constexpr int kDefaultLookupWaitMs = 2000;
// The administrator's settings of a shared server.
constexpr const char *kServerConfigPath = "/etc/quillor/quillor-server.conf";

struct ServerOptions {
    std::string socketPath;                // empty: the default of the mode
    std::vector<std::string> users;        // --users, in order
    std::vector<std::string> usersFiles;   // --users-file, in order
    std::vector<std::string> usersGroups;  // --users-group: members listed
    int usersRefreshSeconds = kDefaultUsersRefreshSeconds;
    int lookupWaitMs = kDefaultLookupWaitMs;
    // What the server keeps across restarts (seen-users, missed-calls);
    // empty: nothing is kept.
    std::string stateDir;
    std::string configPath;  // --config; empty: the default
    bool chosenNames = false;
    bool privateMode = false;
    int idleExitSeconds = -1;  // -1: never (private: 60)
    int loginTimeoutSeconds = kDefaultLoginTimeoutSeconds;
    int maxPerAccount = kDefaultMaxPerAccount;  // root and the server's account: no limit
    // From one account to one station: a burst, then one every so many
    // seconds; a burst of 0 means no limit.
    int broadcastBurst = kDefaultBroadcastBurst;
    int broadcastSeconds = kDefaultBroadcastSeconds;
    bool help = false;
    bool version = false;
    bool status = false;  // --status: ask the running server
};

// Text from outside as the server shows it: printable ASCII as it is, any
// other byte (and the backslash) written out as \xNN.
std::string printable(std::string_view text);
// The same for a line that may hold printable()'s output already: only the
// bytes outside printable ASCII are written out.
std::string withoutControls(std::string_view text);

// False, with a message in error, on a bad command line or a bad
// configuration file. A shared server reads the configuration file
// (kServerConfigPath unless --config names another) first, and the command
// line overrides it; $STATE_DIRECTORY gives the state directory unless one
// is set.
bool parseServerOptions(int argc, char **argv, ServerOptions &options, std::string &error);
const char *serverUsage();
// "quillor-server 1.0\n"
const char *serverVersion();

// --status: asks the server on the socket of the options (the shared one by
// default, the private one with --private) who is logged in, and prints it.
// The exit status: 0, or 1 when no server answers there.
int printServerStatus(const ServerOptions &options);

// Runs the server until SIGTERM/SIGINT (or the idle time); the exit status.
// Each run owns all of its state, so a process may run it more than once,
// one run after another or several at once on other threads (SIGHUP,
// SIGPIPE and the descriptor limit are the process's own, set by every run).
int runServer(const ServerOptions &options);
// The same with the accounts read from that source instead of the host's
// account database; the source must outlive the run's directory threads.
int runServer(const ServerOptions &options, const DirectorySource &accounts);

#endif
