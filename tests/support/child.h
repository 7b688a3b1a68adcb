// Runs a piece of a test in a child process and tells how it ended and what
// it wrote: for the paths that end the program (exit(1) after a fatal
// report, a signal), which a test cannot otherwise watch from inside.
//
// The child's standard output and standard error each go into a pipe; the
// console's output reaches the first, whether it is headless (its copy goes
// to standard output) or plain. A child that does not end within the time
// limit is killed and reported as killed by SIGKILL.
#ifndef TESTS_SUPPORT_CHILD_H
#define TESTS_SUPPORT_CHILD_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct ChildResult {
    bool bExited = false;  // ended through exit (or by returning from fn)
    int iExitStatus = -1;  // its exit status when bExited
    int iSignal = 0;       // the signal that ended it otherwise
    std::string sOutput;   // all it wrote to standard output
    std::string sError;    // all it wrote to standard error
};

// fn runs in the child; returning from it ends the child with status 0.
inline ChildResult RunInChild(const std::function<void()> &fn, int iTimeoutSeconds = 20)
{
    ChildResult result;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return result;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        fn();
        std::exit(0);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *targets[2] = {&result.sOutput, &result.sError};
    int iOpen = 2;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool bKilled = false;
    while (iOpen > 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long lLeftMs = iTimeoutSeconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L +
                                                        (now.tv_nsec - start.tv_nsec) / 1000000L);
        if (lLeftMs <= 0) {
            kill(pid, SIGKILL);
            bKilled = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(lLeftMs)) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                targets[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --iOpen;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    if (bKilled) {
        result.iSignal = SIGKILL;
    } else if (WIFEXITED(iStatus)) {
        result.bExited = true;
        result.iExitStatus = WEXITSTATUS(iStatus);
    } else if (WIFSIGNALED(iStatus)) {
        result.iSignal = WTERMSIG(iStatus);
    }
    return result;
}

#endif
