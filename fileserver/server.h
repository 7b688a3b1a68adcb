// quillor-server: the file server daemon. Users, connections, broadcasts and
// station addresses, served to stations over a Unix domain socket.
#ifndef FILESERVER_SERVER_H
#define FILESERVER_SERVER_H

#include <string>
#include <vector>

constexpr const char *kSharedSocketPath = "/run/quillor/server.sock";
constexpr int kPrivateIdleExitSeconds = 60;

struct ServerOptions {
    std::string socketPath;               // empty: the default of the mode
    std::vector<std::string> users;       // --users, in order
    std::vector<std::string> usersFiles;  // --users-file, in order
    bool chosenNames = false;
    bool privateMode = false;
    int idleExitSeconds = -1;             // -1: never (private: 60)
    bool help = false;
};

// False, with a message in error, on a bad command line.
bool parseServerOptions(int argc, char **argv, ServerOptions &options, std::string &error);
const char *serverUsage();

// The private socket of this OS user: $XDG_RUNTIME_DIR/quillor/server.sock,
// or /tmp/quillor-UID/server.sock without it.
std::string privateSocketPath();

// Runs the server until SIGTERM/SIGINT (or the idle time); the exit status.
int runServer(const ServerOptions &options);

#endif
