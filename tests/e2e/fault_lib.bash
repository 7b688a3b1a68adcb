# Shared by the fault scripts, on top of chat_lib.bash: stations whose pane
# runs the program itself (so the pane's pid is the station's), a file server
# that can be killed and started again, and looks at what a station leaves
# behind. Sourced, not run: BIN must be set first.

. "$(dirname "${BASH_SOURCE[0]}")/chat_lib.bash"

# Background helpers of the script (flooders, watchdog), ended on exit.
FAULT_PIDS=()
STATION_TMP="$WORK/station-tmp"
mkdir -p "$STATION_TMP"

fault_cleanup() {
  local p
  for p in "${FAULT_PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  cleanup
}
trap fault_cleanup EXIT

# The whole script ends, failing, after SECONDS, whatever it is waiting for.
time_limit() {
  local seconds=$1 me=$$
  trap 'fail "script ran past its time limit"' USR1
  (sleep "$seconds" && kill -USR1 "$me") 2>/dev/null &
  FAULT_PIDS+=($!)
}

# The tmux server as chat_lib sets it up, and a dead pane stays with its
# exit status for the test to read.
start_fault_tmux() {
  start_tmux
  tm set -g remain-on-exit on
}

# start_server_log LOG: a file server on $SOCK (again, after one was killed),
# its log in LOG; returns once it listens.
start_server_log() {
  local log=$1
  "$BIN/quillor-server" --socket "$SOCK" --chosen-names --users alice,bob,carol \
    2>"$log" &
  SERVER_PID=$!
  for _ in $(seq 200); do
    grep -q '^quillor-server: serving' "$log" 2>/dev/null && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || fail "quillor-server ended at start: $(cat "$log")"
    sleep 0.02
  done
  fail "quillor-server never served on $SOCK"
}

# station SESSION LOGIN [WIDTH HEIGHT [ENV...]]: the program itself is the
# pane's process, logged in as LOGIN, with temporary files (if it made any)
# in STATION_TMP.
station() {
  local session=$1 login=$2 width=${3:-80} height=${4:-25}
  shift 2
  [ $# -ge 2 ] && shift 2
  local cmd
  printf -v cmd '%q ' env TMPDIR="$STATION_TMP" QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN="$login" \
    "$@" "$BIN/quillor"
  tm new-session -d -s "$session" -x "$width" -y "$height" "exec $cmd"
}

pane_pid() { tm display -p -t "$1" '#{pane_pid}'; }
pane_dead() { [ "$(tm display -p -t "$1" '#{pane_dead}' 2>/dev/null)" = 1 ]; }
# The exit status of a dead pane's program, or "signal N".
pane_end() {
  tm display -p -t "$1" '#{?pane_dead_signal,signal #{pane_dead_signal},#{pane_dead_status}}'
}

wait_pane_dead() {
  local session=$1 limit=${2:-5}
  for _ in $(seq $((limit * 50))); do
    pane_dead "$session" && return 0
    sleep 0.02
  done
  fail "$session still runs"
}

# wait_gone PID [SECONDS]: the process has ended and been reaped.
wait_gone() {
  local pid=$1 limit=${2:-5}
  for _ in $(seq $((limit * 50))); do
    [ -e "/proc/$pid" ] || return 0
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && { sleep 0.02; continue; }
    sleep 0.02
  done
  fail "process $pid still there"
}

# The pids of every process started for this test's server: anything that
# carries QUILLOR_SERVER=$SOCK in its environment (a station, or whatever a
# station may have started), optionally only those logged in as LOGIN.
our_processes() {
  local login=${1:-} p env
  for p in /proc/[0-9]*; do
    env=$({ tr '\0' '\n' <"$p/environ"; } 2>/dev/null) || continue
    grep -qxF "QUILLOR_SERVER=$SOCK" <<<"$env" || continue
    [ -z "$login" ] || grep -qxF "QUILLOR_LOGIN=$login" <<<"$env" || continue
    [ "$(awk '{print $3}' "$p/stat" 2>/dev/null)" = Z ] && continue
    echo "${p#/proc/}"
  done
}

# wait_log LOG REGEX [SECONDS]: a line of the server log matches.
wait_log() {
  local log=$1 regex=$2 limit=${3:-5}
  for _ in $(seq $((limit * 50))); do
    grep -Eq -- "$regex" "$log" 2>/dev/null && return 0
    sleep 0.02
  done
  fail "server log never showed /$regex/"
}

# logged_in NAME: "yes" when the server lists a connection for NAME, "no"
# when it lists none, asked over the wire by a probe station of its own (the
# test helper ipx-station, logged in as "probe").
logged_in() {
  local out
  out=$(printf 'init\nlink %s\nquit\n' "$1" |
    timeout 5 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=probe "$BIN/ipx-station" 2>&1) || true
  case "$out" in
    ok*$'\n'ok) echo yes ;;
    ok*$'\n'"fail user") echo no ;;
    *) fail "probe for $1 gave '$out'" ;;
  esac
}
have_probe() { [ -x "$BIN/ipx-station" ]; }

# udp_port PID: the UDP port the process has bound, found through its
# descriptors and the kernel's socket table.
udp_port() {
  local pid=$1 inodes
  inodes=$(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p')
  [ -n "$inodes" ] || return 1
  local hex
  hex=$(awk -v list=" $(echo $inodes) " 'NR > 1 && index(list, " " $10 " ") {
      split($2, a, ":"); print a[2]; exit }' /proc/net/udp)
  [ -n "$hex" ] || return 1
  echo $((16#$hex))
}

# Moves to the picker from the call-type menu (item 1 Make Call, 2 Accept
# Call) and picks NAME by typing its start.
pick() {
  local session=$1 item=$2 name=$3
  [ "$item" = 2 ] && keys "$session" Down
  keys "$session" Enter
  wait_for "$session" 'Select User'
  # The search takes the keys in the order they come, Enter after them.
  typed "$session" "$name"
  keys "$session" Enter
}

# call CALLER CALLEE: the whole handshake, ending with both in the
# conversation screen.
call() {
  local caller=$1 callee=$2
  pick "$caller" 1 "$callee"
  wait_for "$caller" 'Waiting For Connection\.\.\.'
  wait_for "$callee" "Chat request from: $caller"
  keys "$callee" Space
  wait_gone_text "$callee" 'Chat request from'
  pick "$callee" 2 "$caller"
  wait_for_row "$caller" 3 "$callee" 5
  wait_for_row "$callee" 3 "$caller" 5
}

# wait_gone_text SESSION REGEX [SECONDS]: until no line of the pane matches.
wait_gone_text() {
  local session=$1 regex=$2 limit=${3:-5}
  for _ in $(seq $((limit * 20))); do
    pane "$session" | grep -Eq -- "$regex" || return 0
    sleep 0.05
  done
  fail "$session still shows /$regex/"
}

# say SESSION TEXT: a line typed and sent in the conversation.
say() {
  typed "$1" "$2"
  keys "$1" Enter
}

# end_chat SESSION: Esc, Yes on "End Chat", back in the call-type menu.
end_chat() {
  keys "$1" Escape
  wait_for "$1" 'End Chat'
  keys "$1" Enter
  wait_for "$1" 'Call Type'
  wait_gone_text "$1" 'End Chat'
}

# quit_station SESSION: Esc, Yes on the exit question; the program ends with
# status 0.
quit_station() {
  keys "$1" Escape
  wait_for "$1" 'Exit Quillor'
  keys "$1" Enter
  wait_pane_dead "$1"
  [ "$(pane_end "$1")" = 0 ] || fail "$1 ended with $(pane_end "$1")"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The Call Type menu is up and takes keys again: the message box over it
# has gone.
menu_back() {
  wait_gone_text "$1" "$2"
  wait_for "$1" 'Call Type'
}
