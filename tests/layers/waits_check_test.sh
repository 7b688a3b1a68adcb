#!/usr/bin/env bash
# The waits check against a small tree: the run loop may wait, and a wait
# planted anywhere else in pc/ or netware/ fails with its file and line.
set -uo pipefail
check="$(dirname "$0")/waits_check.sh"
tree=$(mktemp -d /tmp/quillor-waits.XXXXXX)
trap 'rm -rf "$tree"' EXIT

clean_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{pc,netware}
  printf '#include <sys/epoll.h>\nint n = epoll_pwait(fd, ev, 16, t, m);\n' >"$tree/pc/runloop.cpp"
  printf '// sleeps in the loop, not in a poll(2) of its own\nPCSleepFor(10);\n' \
    >"$tree/netware/nwlink.cpp"
  printf 'bool b = PCRunUntil(d, f, p);\n' >"$tree/pc/terminal.cpp"
}

failures=0
clean_tree
if ! out=$(bash "$check" "$tree"); then
  echo "FAIL: waits in the run loop alone were refused: $out"
  failures=$((failures + 1))
fi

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
for entry in "${cases[@]}"; do
  clean_tree
  file="${entry%%|*}"
  planted="${entry#*|}"
  printf '%s\n' "$planted" >>"$tree/$file"
  if out=$(bash "$check" "$tree"); then
    echo "FAIL: '$planted' in $file was not caught"
    failures=$((failures + 1))
  elif ! grep -q "waits: $file:" <<<"$out"; then
    echo "FAIL: '$planted' in $file was caught without naming the file: $out"
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "waits check: ${#cases[@]} planted waits caught"
exit $((failures > 0))
