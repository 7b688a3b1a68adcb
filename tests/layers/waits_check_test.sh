#!/usr/bin/env bash
# The waits check against a small tree: the run loop may wait, and a wait
# planted anywhere else in pc/ or netware/ fails with its file and line.
set -uo pipefail
check="$(dirname "$0")/waits_check.sh"
report="waits: "
. "$(dirname "$0")/planted_cases.bash"

clean_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{pc,netware}
  printf '#include <sys/epoll.h>\nint n = epoll_pwait(fd, ev, 16, t, m);\n' >"$tree/pc/runloop.cpp"
  printf '// sleeps in the loop, not in a poll(2) of its own\nPCSleepFor(10);\n' \
    >"$tree/netware/nwlink.cpp"
  printf 'bool b = PCRunUntil(d, f, p);\n' >"$tree/pc/terminal.cpp"
}

# file | line planted at its end
cases=(
  "pc/terminal.cpp|    if (poll(&pfd, 1, iLeft) <= 0)"
  "pc/terminal.cpp|#include <poll.h>"
  "netware/nwlink.cpp|        ::usleep(2000);"
  "netware/nwlink.cpp|    nanosleep(&ts, nullptr);"
  "netware/nwlink.cpp|    int n = ::epoll_wait(fd, events, 16, -1);"
  "pc/terminal.cpp|    select(n, &r, nullptr, nullptr, &tv);"
  "netware/nwlink.cpp|    std::this_thread::sleep_for(10ms);"
)
run_planted_cases
