// Taking the listening socket systemd passes, in a child process per case,
// each with its own descriptor 3 and environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fileserver/activation.h"
#include "fileserver/server_harness.h"

namespace {

// Says what the child puts at descriptor 3 before it calls takeActivationSocket. With kNothing the
// descriptor is closed, so that whatever the child inherited there cannot stand in for a passed
// socket.
enum class Fd3 { kNothing, kListeningUnix, kUnboundUnix, kUdp, kPipe };

// One row of the table: the descriptor and variables to set up, and the outcome expected from
// them. A null errorHas means that the error text is not checked.
struct Case {
    const char *name;
    Fd3 fd3;
    const char *listenFds;  // nullptr: unset
    bool pidIsOurs;
    Activation want;
    const char *errorHas;
};

// What the child found, as its exit status: the Activation, plus 8 when the
// variables were gone afterwards, 16 when the socket was non-blocking and
// close-on-exec, 32 when the path was the socket's.
int runCase(const Case &c, const std::string &socketPath)
{
    pid_t child = ::fork();
    if (child != 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int made = -1;
    switch (c.fd3) {
    case Fd3::kNothing: break;
    case Fd3::kListeningUnix:
        made = harness::boundUnixSocket(socketPath, false);
        if (made < 0 || ::listen(made, 4) != 0)
            ::_exit(100);
        break;
    case Fd3::kUnboundUnix: made = ::socket(AF_UNIX, SOCK_STREAM, 0); break;
    case Fd3::kUdp: made = ::socket(AF_INET, SOCK_DGRAM, 0); break;
    case Fd3::kPipe: {
        int p[2];
        if (::pipe(p) != 0)
            ::_exit(100);
        made = p[0];
        break;
    }
    }
    if (made >= 0 && made != 3) {
        ::dup2(made, 3);
        ::close(made);
    } else if (made < 0) {
        ::close(3);
    }
    if (c.listenFds)
        ::setenv("LISTEN_FDS", c.listenFds, 1);
    ::setenv("LISTEN_PID", std::to_string(c.pidIsOurs ? ::getpid() : ::getppid()).c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "quillor-server.socket", 1);
    int fd = -1;
    std::string path, error;
    Activation got = takeActivationSocket(fd, path, error);
    int result = static_cast<int>(got);
    if (!std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDNAMES"))
        result |= 8;
    if (got == Activation::kTaken && fd == 3 && (::fcntl(3, F_GETFL) & O_NONBLOCK) &&
        (::fcntl(3, F_GETFD) & FD_CLOEXEC))
        result |= 16;
    if (got == Activation::kTaken && path == socketPath)
        result |= 32;
    if (c.errorHas && error.find(c.errorHas) == std::string::npos)
        result = 99;
    ::_exit(result);
}

TEST(Activation, TakesOneListeningUnixStreamSocketPassedToThisProcessOnly)
{
    // The second and third rows differ only in whose pid LISTEN_PID names, so that alone decides
    // between kNone and kTaken.
    const Case cases[] = {
        {"nothing passed", Fd3::kNothing, nullptr, false, Activation::kNone, nullptr},
        {"for another process", Fd3::kListeningUnix, "1", false, Activation::kNone, nullptr},
        {"the unit's socket", Fd3::kListeningUnix, "1", true, Activation::kTaken, nullptr},
        {"two sockets", Fd3::kListeningUnix, "2", true, Activation::kBad, "exactly one"},
        {"a bad count", Fd3::kListeningUnix, "one", true, Activation::kBad, "exactly one"},
        {"not listening", Fd3::kUnboundUnix, "1", true, Activation::kBad, "ListenStream"},
        {"a datagram socket", Fd3::kUdp, "1", true, Activation::kBad, "ListenStream"},
        {"a pipe", Fd3::kPipe, "1", true, Activation::kBad, "ListenStream"},
        {"no descriptor 3", Fd3::kNothing, "1", true, Activation::kBad, "ListenStream"},
    };
    std::string dir = harness::makeTempDir();
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own path, since a socket file outlives the child that bound it and a
        // second bind to the same name would fail.
        std::string socketPath = dir + "/s" + std::to_string(n++);
        // Bit 8 is wanted in every case, kNone and kBad included: the variables must be gone
        // whatever the outcome. A taken socket must add 16 and 32 as well.
        int want = static_cast<int>(c.want) | 8;
        if (c.want == Activation::kTaken)
            want |= 16 | 32;
        EXPECT_EQ(runCase(c, socketPath), want) << c.name;
    }
    harness::removeTree(dir);
}

}  // namespace
