// A real quillor-server in a process of its own, on a socket in a temporary
// directory: the one way every test and benchmark that needs a server starts,
// watches and ends it. The fixtures of each layer (the server harness, the
// NetWare fixture, the app's station, the picker benchmark) stand on this.
#ifndef TESTS_SUPPORT_REAL_SERVER_H
#define TESTS_SUPPORT_REAL_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef QUILLOR_BIN_DIR
#define QUILLOR_BIN_DIR "build/bin"
#endif

namespace realserver {

inline std::string BinDir() { return QUILLOR_BIN_DIR; }
inline std::string Binary() { return BinDir() + "/quillor-server"; }

// A fresh directory /tmp/quillor-TAG.XXXXXX; "" when none could be made.
inline std::string MakeTempDir(const std::string &tag)
{
    std::string pattern = "/tmp/quillor-" + tag + ".XXXXXX";
    const char *dir = ::mkdtemp(pattern.data());
    return dir ? dir : "";
}

// Removes a directory MakeTempDir made, with all in it; anything outside
// /tmp/quillor-* is left alone.
inline void RemoveTree(const std::string &dir)
{
    if (dir.empty() || dir.rfind("/tmp/quillor-", 0) != 0)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Whether anything accepts a connection on the socket now.
inline bool Answers(const std::string &socketPath)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

struct Spawned {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // "NAME=VALUE" set; "NAME=" unset
    int inFd = -1;                         // standard input; -1: /dev/null
    int outFd = -1;                        // standard output; -1: as errPath
    std::string errPath;                   // standard error, appended; "": /dev/null
};

// Starts a program of the build. None of the caller's descriptors stay open
// in it (a death test's pipe or a test's socket among them).
inline pid_t Spawn(const Spawned &what)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    for (const std::string &setting : what.environment) {
        size_t equals = setting.find('=');
        std::string name = setting.substr(0, equals);
        if (equals == std::string::npos || equals + 1 == setting.size())
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), setting.c_str() + equals + 1, 1);
    }
    int devNull = ::open("/dev/null", O_RDWR);
    int err = what.errPath.empty()
                  ? devNull
                  : ::open(what.errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(what.inFd >= 0 ? what.inFd : devNull, 0);
    ::dup2(what.outFd >= 0 ? what.outFd : err, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    std::vector<std::string> args = what.argv;
    std::vector<char *> cargv;
    for (std::string &a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
}

// One server process. Not an owner: the fixtures decide when it goes.
struct Process {
    pid_t pid = -1;
    int status = -1;  // its wait status once it has ended
};

// Waits at most timeoutMs for it to end; its wait status, or -1.
inline int Wait(Process &server, int timeoutMs = 5000)
{
    if (server.pid < 0)
        return server.status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        int status = 0;
        pid_t ended = ::waitpid(server.pid, &status, WNOHANG);
        if (ended == server.pid) {
            server.pid = -1;
            server.status = status;
            return status;
        }
        if (ended < 0 && errno == ECHILD) {
            server.pid = -1;  // another process's child (a death test's parent's)
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// quillor-server with the arguments (after the program name), its standard
// output and error appended to logPath. True once it answers on
// socketPath; false when it ends first (its status kept) or after timeoutMs.
inline bool Start(Process &server, const std::vector<std::string> &args,
                  const std::string &socketPath, const std::string &logPath,
                  const std::vector<std::string> &environment = {}, int timeoutMs = 10000)
{
    Spawned what;
    what.argv.push_back(Binary());
    what.argv.insert(what.argv.end(), args.begin(), args.end());
    what.environment = environment;
    what.errPath = logPath;
    server.status = -1;
    server.pid = Spawn(what);
    if (server.pid < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Answers(socketPath))
            return true;
        if (Wait(server, 0) != -1)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Sends the signal and waits for the end; the wait status, or -1.
inline int Signal(Process &server, int signal, int timeoutMs = 5000)
{
    if (server.pid > 0)
        ::kill(server.pid, signal);
    return Wait(server, timeoutMs);
}

// Ends it at once and reaps it.
inline void Kill(Process &server)
{
    if (server.pid > 0)
        Signal(server, SIGKILL, 60000);
}

// Ends it as an administrator would (a stopped one is let go on first), or
// by SIGKILL when it does not end in time.
inline void Stop(Process &server)
{
    if (server.pid <= 0)
        return;
    ::kill(server.pid, SIGCONT);
    if (Signal(server, SIGTERM) == -1)
        Kill(server);
}

}  // namespace realserver

#endif
