# Shared by the fault scripts, on top of chat_lib.bash: stations whose pane
# runs the program itself (so the pane's pid is the station's), a file server
# that can be killed and started again, and looks at what a station leaves
# behind. Sourced, not run: BIN must be set first.

. "$(dirname "${BASH_SOURCE[0]}")/chat_lib.bash"

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

STATION_TMP="$WORK/station-tmp"
mkdir -p "$STATION_TMP"

# Only the script itself cleans up: a background helper killed before it
# has reset its traps must not take the servers down with it.
fault_cleanup() {
  [ "$BASHPID" = "$$" ] || return 0
  end_background
  cleanup
}
trap fault_cleanup EXIT

# The tmux server as chat_lib sets it up, and a dead pane stays with its
# exit status for the test to read.
start_fault_tmux() {
  start_tmux
  tm set -g remain-on-exit on
}

# start_server_log LOG [USERS]: a file server on $SOCK (again, after one was
# killed) with those users (alice, bob and carol by default), its log in
# LOG; returns once it listens.
start_server_log() {
  local log=$1 users=${2:-alice,bob,carol}
  "$BIN/quillor-server" --socket "$SOCK" --chosen-names --users "$users" \
    2>"$log" &
  SERVER_PID=$!
  for _ in $(seq 1000); do
    log_has "$log" 'quillor-server: serving' && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || fail "quillor-server ended at start: $(cat "$log")"
    sleep 0.005
  done
  fail "quillor-server never served on $SOCK"
}

# end_server SIGNAL: the file server of start_server_log sent SIGNAL and
# reaped; what it leaves behind (its socket) stays.
end_server() {
  kill "-$1" "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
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
  # The terminal open to messages (mesg y), or Quillor starts taking no
  # calls where terminals are closed to them (devpts mode 0600).
  tm new-session -d -s "$session" -x "$width" -y "$height" "mesg y 2>/dev/null; exec $cmd"
}

# stations_at_menu USER...: a station of each user, its session named after
# it, all started at once; returns once every one shows its call-type menu.
stations_at_menu() {
  local user
  for user in "$@"; do station "$user" "$user"; done
  for user in "$@"; do wait_for "$user" 'Call Type'; done
}

pane_pid() { tm display -p -t "$1" '#{pane_pid}'; }
pane_dead() { [ "$(tm display -p -t "$1" '#{pane_dead}' 2>/dev/null)" = 1 ]; }
# tmux now and then leaves an ended pane's process a zombie until the next
# SIGCHLD comes; one more makes it collect the status.
nudge_tmux() { kill -CHLD "$(tm display -p '#{pid}')" 2>/dev/null || true; }

# The exit status of a dead pane's program, or "signal N".
pane_end() {
  local end=""
  for _ in $(seq 100); do
    end=$(tm display -p -t "$1" '#{?pane_dead_signal,signal #{pane_dead_signal},#{pane_dead_status}}')
    [ -n "$end" ] && break
    nudge_tmux
    sleep 0.02
  done
  echo "$end"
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
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && nudge_tmux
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

# log_has LOG REGEX: the server log matches, read with builtins only so
# that a tight loop can poll it.
log_has() {
  local text=""
  IFS= read -r -d '' text <"$1" 2>/dev/null || true
  [[ $text =~ $2 ]]
}

# wait_log LOG REGEX [SECONDS]: until the server log matches, looked at
# every 5 ms.
wait_log() {
  local log=$1 regex=$2 limit=${3:-5}
  local deadline=$(($(now_ms) + limit * 1000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    log_has "$log" "$regex" && return 0
    sleep 0.005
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

# udp_backlog PORT: bytes of datagrams the kernel holds for the local UDP
# PORT, not yet read.
udp_backlog() {
  local hex
  printf -v hex '%04X' "$1"
  awk -v port=":$hex" 'NR > 1 && substr($2, length($2) - 4) == port {
      split($5, q, ":"); print q[2]; exit }' /proc/net/udp | { read -r rx && echo $((16#$rx)); }
}

# wait_drained PORT [SECONDS]: until the station has read all its datagrams.
wait_drained() {
  local port=$1 limit=${2:-10} left
  for _ in $(seq $((limit * 50))); do
    left=$(udp_backlog "$port")
    [ "${left:-0}" = 0 ] && return 0
    sleep 0.02
  done
  fail "port $port still holds $left bytes of datagrams"
}

# Moves to the picker from the call-type menu (item 1 Make Call, 2 Accept
# Call) and picks NAME by typing its start.
pick() {
  local session=$1 item=$2 name=$3
  # The menu comes back with the last item chosen highlighted; Up and Down
  # stop at the ends.
  if [ "$item" = 2 ]; then keys "$session" Down; else keys "$session" Up; fi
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

# say SESSION TEXT: a line typed and sent in the conversation.
say() {
  typed "$1" "$2"
  keys "$1" Enter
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

# told_disconnected SESSION: the peer has gone ("Recipient Has
# Disconnected." within 5 s), and Esc takes SESSION back to its menu.
told_disconnected() {
  wait_for "$1" 'Recipient Has Disconnected\.' 5
  keys "$1" Escape
  menu_back "$1" 'Recipient Has Disconnected'
}

# The Call Type menu is up and takes keys again: the message box over it
# has gone.
menu_back() {
  wait_gone_text "$1" "$2"
  wait_for "$1" 'Call Type'
}

# zeros N: N zero bytes, as printf escapes.
zeros() { printf '\\x00%.0s' $(seq "$1"); }

# flood PORT COUNT DONE_FILE: COUNT datagrams to 127.0.0.1:PORT from this
# process, in bursts, then DONE_FILE. Most are well-formed 110-byte IPX
# packets to the chat socket (0x534B) from a station that is nobody's peer,
# carrying "FLOOD nnnnn"; the rest go to a socket nobody opened, or are no
# IPX packet at all (too short, a wrong length field, too long).
flood() {
  local port=$1 count=$2 done_file=$3
  local node start chat other text wrong long i
  printf -v node '\\x7f\\x00\\x00\\x01\\x%02x\\x%02x' $((port >> 8)) $((port & 255))
  # No checksum, length 110, transport control 0, type 0, to network 1 and
  # the station's node; the source is the receiver's to fill in.
  start='\xff\xff\x00\x6e\x00\x00'
  chat="$start\\x00\\x00\\x00\\x01$node\\x53\\x4b$(zeros 12)"
  other="$start\\x00\\x00\\x00\\x01$node\\x40\\x00$(zeros 12)"
  text="FLOOD %05d$(zeros 69)"
  wrong="\\xff\\xff\\x00\\x50\\x00\\x00${chat:24}FLOOD WRONG$(zeros 69)"
  long="$chat$(printf 'L%.0s' $(seq 570))"
  exec 3>"/dev/udp/127.0.0.1/$port"
  for ((i = 0; i < count; i++)); do
    case $((i % 8)) in
      5) printf "$other$text" "$i" ;;
      6) printf '\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09' ;;
      7) if ((i % 3 == 0)); then printf "$wrong"; else printf "$long"; fi ;;
      *) printf "$chat$text" "$i" ;;
    esac >&3 2>/dev/null || true
    # Bursts of 200, so that the flood lasts while lines go both ways.
    ((i % 200 != 199)) || sleep 0.01
  done
  exec 3>&-
  : >"$done_file"
}

# The capture with colours, once two in a row agree.
steady_colours() {
  local last="" now
  for _ in $(seq 100); do
    now=$(pane_colours "$1")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.02
  done
  printf '%s\n' "$now"
}

cursor_of() { tm display -p -t "$1" '#{cursor_x},#{cursor_y},#{cursor_flag}'; }

# wait_screen SESSION EXPECTED WHAT [SECONDS]: until the capture is EXPECTED.
wait_screen() {
  local session=$1 expected=$2 what=$3 limit=${4:-3}
  for _ in $(seq $((limit * 50))); do
    [ "$(pane "$session")" = "$expected" ] && return 0
    sleep 0.02
  done
  diff <(echo "$expected") <(pane "$session") >&2 || true
  fail "$session: $what"
}

# Scribbles over the whole terminal behind the program's back, so that only
# a repaint of every cell brings the screen back.
scribble() {
  printf '\033[0m\033[H\033[2JJUNK\033[12;30H\033[1;31;47mJUNK\033[0m' >"$(tm display -p -t "$1" '#{pane_tty}')"
  wait_for "$1" 'JUNK' 2
}

# resize_check SESSION WHAT: the terminal made too small, larger and its
# own size again, with the screen scribbled over before each resize. Each
# time the program repaints all of it: too small, a notice that names the
# size it needs instead of the screen; larger, the screen drawn again across
# all of it (the title bar as wide as the window, nothing left of the
# scribble); and at the end exactly as before, colours and cursor included.
resize_check() {
  local s=$1 what=$2
  local before colours cursor
  before=$(pane "$s")
  cursor=$(cursor_of "$s")
  # The colours to come back are those of a whole repaint (Ctrl-L): drawn
  # bit by bit, a blank cell may keep a foreground colour that cannot show.
  scribble "$s"
  keys "$s" C-l
  wait_screen "$s" "$before" "$what: Ctrl-L did not repaint"
  colours=$(steady_colours "$s")

  scribble "$s"
  tm resize-window -t "$s" -x 60 -y 20
  wait_screen "$s" "$(small_notice 60 20)" "$what: no notice at 60 x 20"
  scribble "$s"
  tm resize-window -t "$s" -x 100 -y 30
  wait_wide "$s" 100 "$what: not drawn again at 100 x 30"
  scribble "$s"
  tm resize-window -t "$s" -x 80 -y 25
  wait_screen "$s" "$before" "$what: not repainted at 80 x 25"
  # Blank cells carry colours too; the text may be all there before they are.
  for _ in $(seq 150); do
    [ "$(pane_colours "$s")" = "$colours" ] && [ "$(cursor_of "$s")" = "$cursor" ] && break
    sleep 0.02
  done
  if [ "$(pane_colours "$s")" != "$colours" ]; then
    diff <(echo "$colours") <(pane_colours "$s") | cat -v >&2 || true
    fail "$s: $what: colours differ after the resize"
  fi
  [ "$(cursor_of "$s")" = "$cursor" ] ||
    fail "$s: $what: cursor at $(cursor_of "$s"), was at $cursor"
  pane_dead "$s" && fail "$s died in a resize ($what)"
  return 0
}

# small_notice WIDTH HEIGHT: what a window too small for the program shows,
# its two lines centred in the middle rows, as capture-pane gives it.
small_notice() {
  local width=$1 height=$2 first second y top
  first="This window is $width x $height."
  second="It needs to be at least 80 x 23."
  top=$((height / 2 - 1))
  for ((y = 0; y < height; y++)); do
    if ((y == top)); then
      printf '%*s%s\n' $(((width - ${#first}) / 2)) '' "$first"
    elif ((y == top + 1)); then
      printf '%*s%s\n' $(((width - ${#second}) / 2)) '' "$second"
    else
      echo
    fi
  done
}

# wait_wide SESSION WIDTH WHAT: until the title bar spans the window and
# the scribble is gone.
wait_wide() {
  local s=$1 width=$2 what=$3 bar
  bar="┌$(printf '─%.0s' $(seq $((width - 2))))┐"
  for _ in $(seq 150); do
    if [ "$(row "$s" 0)" = "$bar" ] && ! pane "$s" | grep -q JUNK; then
      return 0
    fi
    sleep 0.02
  done
  pane "$s" >&2
  fail "$s: $what"
}
