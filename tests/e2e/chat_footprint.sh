#!/usr/bin/env bash
# What a station keeps in memory: at the call-type menu and in a
# conversation, a lean build maps no file but the program itself, the C
# library and the dynamic loader. The sealing library, the C++ run time and
# terminfo are linked into the program (their shared libraries would add
# their whole symbol tables and pages of code never run), and no locale
# tables or converters stay loaded under UTF-8. A sanitized or otherwise
# non-lean build (QUILLOR_LEAN_LINK off) links them shared: skipped.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

grep -q __asan_init "$BIN/quillor" && skip "a sanitized station links its libraries shared"
# A build that links the C++ run time shared is not a lean one.
readelf -d "$BIN/quillor" | grep -q 'NEEDED.*libstdc++' &&
  skip "not a lean build: the C++ run time is linked shared"

# mapped_files PID: the files a process maps, one a line.
mapped_files() { awk 'NF >= 6 && $6 ~ /^\// { print $6 }' "/proc/$1/maps" | sort -u; }

# expect_lean SESSION WHEN: the station of the pane maps what it should.
expect_lean() {
  local pid
  pid=$(tm display-message -p -t "$1" '#{pane_pid}')
  pid=$(pgrep -P "$pid" -x quillor) || fail "$2: no station under the pane of $1"
  local files
  files=$(mapped_files "$pid")
  local unexpected
  unexpected=$(grep -Ev -e "^$BIN/quillor\$" -e '/libc\.so\.6$' -e '/ld-linux[^/]*\.so\.[0-9]+$' \
    <<<"$files" || true)
  [ -z "$unexpected" ] || fail "$2: the station of $1 maps $(tr '\n' ' ' <<<"$unexpected")"
  echo "$2, $1: VmHWM $(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status") kB"
}

start_tmux
start_server
for who in alice bob; do
  start_station "$who" 80 25 env LANG=C.UTF-8 QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN="$who" \
    "$BIN/quillor"
done
wait_for alice 'Call Type'
wait_for bob 'Call Type'
expect_lean alice "at the menu"

keys alice Enter
wait_for alice 'Select User'
typed alice bob
keys alice Enter
wait_for alice 'Waiting For Connection\.\.\.'
wait_for_row bob 24 'Chat request from: alice' 10
keys bob Space
wait_for_row_gone bob 24 'Chat request' 5
keys bob Down
keys bob Enter
wait_for bob 'Select User'
typed bob alice
keys bob Enter
wait_for alice 'YOU'
wait_for bob 'YOU'
typed alice 'a sealed line'
keys alice Enter
wait_for bob 'a sealed line'
expect_lean alice "in a conversation"
expect_lean bob "in a conversation"
echo PASS
