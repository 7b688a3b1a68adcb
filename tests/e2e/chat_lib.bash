# Shared by the chat end-to-end scripts: a private tmux server, a real
# quillor-server on a temporary socket, and helpers to drive and read panes.
# Sourced, not run: BIN must be set to the build's bin directory first.

set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"

: "${BIN:?BIN must point at the build bin directory}"
# The stations draw UTF-8 glyphs whatever locale the tests were started in.
export LC_ALL=C.UTF-8
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillor-e2e.XXXXXX")
SOCK="$WORK/server.sock"
TMUX_NAME="quillor-e2e-$$-$RANDOM"
SERVER_PID=""

tm() { tmux -L "$TMUX_NAME" -f /dev/null "$@"; }

# tmux leaves its socket file behind when its server is killed.
tmux_gone() {
  tm kill-server 2>/dev/null || true
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$TMUX_NAME"
}

cleanup() {
  tmux_gone
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# What a failure shows: every pane, then the server's log.
chat_fail_report() {
  for s in $(tm list-sessions -F '#{session_name}' 2>/dev/null); do
    echo "--- pane of $s:" >&2
    tm capture-pane -p -t "$s" >&2 || true
  done
  if [ -f "$WORK/server.log" ]; then
    echo "--- server log:" >&2
    cat "$WORK/server.log" >&2
  fi
}
on_fail chat_fail_report

# The tmux server, with no status line (the pane is the whole window) and a
# short escape time so a lone Esc reaches the program at once.
start_tmux() {
  tm new-session -d -s keeper -x 80 -y 25 "sleep 100000"
  tm set -g status off
  tm set -g escape-time 10
  tm set -g default-terminal screen-256color
}

start_server() {
  "$BIN/quillor-server" --socket "$SOCK" --chosen-names --users alice,bob,carol \
    2>"$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 100); do
    [ -S "$SOCK" ] && return 0
    sleep 0.05
  done
  fail "quillor-server did not create $SOCK"
}

# start_station SESSION WIDTH HEIGHT COMMAND...: a detached session of that
# size whose shell prints two lines, runs the command, then prints its exit
# status where the command left the cursor, and stays.
start_station() {
  local session=$1 width=$2 height=$3
  shift 3
  local cmd
  printf -v cmd '%q ' "$@"
  # The terminal open to messages (mesg y): on a host whose terminals are
  # all closed to them (devpts mode 0600), Quillor would start taking no
  # calls. MESG=n starts the station as `mesg n` leaves it.
  tm new-session -d -s "$session" -x "$width" -y "$height" \
    "mesg ${MESG:-y} 2>/dev/null; printf '%s\n' 'before $session' 'second line'; $cmd; echo \"status=\$?\"; exec sleep 100000"
}

quillor_as() {
  echo env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN="$1" "$BIN/quillor"
}

pane() { tm capture-pane -p -t "$1"; }
pane_colours() { tm capture-pane -p -e -t "$1"; }
# Row N (from 0) of a pane.
row() { pane "$1" | sed -n "$(($2 + 1))p"; }
keys() { local s=$1; shift; tm send-keys -t "$s" "$@"; }
typed() { tm send-keys -t "$1" -l "$2"; }

# wait_for SESSION REGEX [SECONDS]: until the pane shows a line matching it.
wait_for() {
  local session=$1 regex=$2 limit=${3:-10}
  local tries=$((limit * 20))
  for _ in $(seq "$tries"); do
    pane "$session" | grep -Eq -- "$regex" && return 0
    sleep 0.05
  done
  fail "$session never showed /$regex/"
}

# wait_for_row SESSION ROW REGEX [SECONDS]
wait_for_row() {
  local session=$1 r=$2 regex=$3 limit=${4:-10}
  local tries=$((limit * 20))
  for _ in $(seq "$tries"); do
    row "$session" "$r" | grep -Eq -- "$regex" && return 0
    sleep 0.05
  done
  fail "$session row $r never matched /$regex/ (it shows '$(row "$session" "$r")')"
}

# wait_for_row_gone SESSION ROW REGEX [SECONDS]: until the row no longer matches.
wait_for_row_gone() {
  local session=$1 r=$2 regex=$3 limit=${4:-10}
  local tries=$((limit * 20))
  for _ in $(seq "$tries"); do
    row "$session" "$r" | grep -Eq -- "$regex" || return 0
    sleep 0.05
  done
  fail "$session row $r still matches /$regex/ (it shows '$(row "$session" "$r")')"
}

# expect_at SESSION ROW COLUMN TEXT: TEXT starts exactly at that cell.
expect_at() {
  local session=$1 r=$2 c=$3 text=$4
  local line
  line=$(row "$session" "$r")
  [ "${line:$c:${#text}}" = "$text" ] ||
    fail "$session row $r column $c: wanted '$text', row is '$line'"
}

wait_dead() {
  wait_for "$1" '^status=[0-9]+$' 10
}

exit_status() { pane "$1" | sed -n 's/^status=\([0-9]*\)$/\1/p'; }

# exit_station SESSION: Esc and Yes on the exit question; the program ends
# with status 0.
exit_station() {
  keys "$1" Escape
  wait_for "$1" 'Exit Quillor'
  keys "$1" Enter
  wait_dead "$1"
  [ "$(exit_status "$1")" = 0 ] || fail "$1 ended with status $(exit_status "$1")"
}

# The pane shows just its two lines from before the program, and the status
# line printed right below them: the cursor was back where it had been.
expect_pane_as_before() {
  local session=$1 text
  text=$(pane "$session" | awk 'NF')
  [ "$text" = "$(printf '%s\n' "before $session" 'second line' "status=0")" ] ||
    fail "$session pane not as before: '$text'"
  [ "$(row "$session" 2)" = "status=0" ] || fail "$session: the cursor was not back on row 2"
}

# A colour terminal shows the blue desktop; a monochrome one (NO_COLOR) shows
# no blue anywhere.
check_colours() {
  local session=$1 env=$2 blue='\[([0-9;]*;)?(34|44|94|104|38;5;4|48;5;4)(;[0-9;]*)?m'
  if [[ $env == *NO_COLOR=* ]]; then
    pane_colours "$session" | grep -Eq "$blue" && fail "$session shows colours on a monochrome terminal"
  else
    pane_colours "$session" | grep -Eq "$blue" || fail "$session shows no colours"
  fi
  return 0
}

# wait_gone_text SESSION REGEX [SECONDS]: the pane stops showing REGEX.
wait_gone_text() {
  local session=$1 regex=$2 limit=${3:-5}
  for _ in $(seq $((limit * 20))); do
    pane "$session" | grep -Eq -- "$regex" || return 0
    sleep 0.05
  done
  fail "$session still shows /$regex/"
}

# end_chat ENDER [OTHER]: ENDER ends the chat (Esc, Yes on "End Chat") and
# is back at "Call Type" with the question gone; OTHER, when given, is told,
# and with Esc is back at "Call Type" too.
end_chat() {
  keys "$1" Escape
  wait_for "$1" 'End Chat'
  keys "$1" Enter
  [ -z "${2:-}" ] || wait_for "$2" 'Recipient Has Disconnected\.' 5
  wait_for "$1" 'Call Type'
  wait_gone_text "$1" 'End Chat'
  if [ -n "${2:-}" ]; then
    keys "$2" Escape
    wait_for "$2" 'Call Type'
  fi
}

# The whole call of the issue, on displays of WIDTH x HEIGHT, with any extra
# environment (NO_COLOR=1 for a monochrome terminal) given to both stations:
# alice calls bob, bob accepts, they talk, alice ends, both leave.
run_chat() {
  local width=$1 height=$2
  shift 2
  local extra=("$@")
  local top=$(((height - 8) / 2))
  local you_row=$((4 + top)) message_row=$((height - 3)) input_row=$((height - 2))
  local bottom_first=$((top + 5))
  local mid=$((width / 2))

  start_tmux
  start_server
  start_station alice "$width" "$height" env "${extra[@]}" QUILLOR_SERVER="$SOCK" \
    QUILLOR_LOGIN=alice "$BIN/quillor"
  start_station bob "$width" "$height" env "${extra[@]}" QUILLOR_SERVER="$SOCK" \
    QUILLOR_LOGIN=bob "$BIN/quillor"
  wait_for alice 'Call Type'
  wait_for bob 'Call Type'
  expect_at alice 1 2 'Quillor v1.0'
  check_colours alice "${extra[*]}"

  # alice: Make Call, pick bob by typing his name.
  keys alice Enter
  wait_for alice 'Select User'
  # The search takes the keys in the order they come, Enter after them.
  typed alice bob
  keys alice Enter
  wait_for alice 'Waiting For Connection\.\.\.'
  wait_for alice '\[ESC\] To Cancel'

  # bob gets the request on his bottom row, outside the program.
  wait_for_row bob $((height - 1)) 'Chat request from: alice' 10
  keys bob Space   # taken by the client: it only clears the request
  wait_for_row_gone bob $((height - 1)) 'Chat request' 5

  # bob: Accept Call, pick alice.
  keys bob Down
  keys bob Enter
  wait_for bob 'Select User'
  typed bob alice
  keys bob Enter

  # Both conversation screens: the peer's name centred on row 3, YOU and
  # MESSAGE on their dividers.
  wait_for_row alice 3 'bob' 10
  wait_for_row bob 3 'alice' 10
  expect_at alice 3 $((mid - 1)) 'bob'
  expect_at bob 3 $((mid - 2)) 'alice'
  for s in alice bob; do
    expect_at "$s" "$you_row" $((mid - 1)) 'YOU'
    expect_at "$s" "$message_row" $((mid - 3)) 'MESSAGE'
  done

  # A line each way: in the peer's upper pane and the typer's lower pane.
  typed alice 'hello bob'
  keys alice Enter
  wait_for_row bob 4 '^.hello bob' 5
  wait_for_row alice "$bottom_first" '^.hello bob' 5
  typed bob 'hi alice'
  keys bob Enter
  wait_for_row alice 4 '^.hi alice' 5
  wait_for_row bob "$bottom_first" '^.hi alice' 5
  row alice "$input_row" | grep -Eq '^.\s*.$' || fail "alice's input line not cleared"

  # Fill bob's upper pane, then one line more: it scrolls up by one.
  local n
  for n in $(seq 2 "$top"); do
    typed alice "line $n"
    keys alice Enter
  done
  wait_for_row bob $((3 + top)) "^.line $top *.$" 5
  typed alice 'one line more'
  keys alice Enter
  wait_for_row bob $((3 + top)) '^.one line more' 5
  expect_at bob 4 1 'line 2'

  end_chat alice bob

  # Esc and Yes end each program with status 0 and the pane as it was.
  for s in alice bob; do
    exit_station "$s"
    expect_pane_as_before "$s"
  done
}
