# Shared by the scripts that attack the file server and the stations as
# other local accounts would: test accounts made for the script (names start
# with qts) and removed on every way out, a real quillor-server on a socket
# every account can reach, and commands run as one of those accounts.
# Sourced, not run: BIN must be set to the build's bin directory first.

set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"

: "${BIN:?BIN must point at the build bin directory}"
TOOL="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wire_tool.py"
PYTHON=/usr/bin/python3

[ "$(id -u)" = 0 ] || skip "needs root to make test accounts"
command -v useradd >/dev/null && command -v userdel >/dev/null || skip "no useradd/userdel"
command -v setpriv >/dev/null || skip "no setpriv"
[ -x "$PYTHON" ] || skip "no $PYTHON"

# Readable by every account: the socket's directory, the programs and the
# tool live under it or beside the build.
WORK=$(mktemp -d /tmp/quillor-sec.XXXXXX)
chmod 0755 "$WORK"
SOCK="$WORK/server.sock"
# The test accounts may not be able to read the tree (a clone in a home of
# mode 0700, as root's is): the programs they run and the wire tool are
# copies in here, and go with it.
mkdir -m 0755 "$WORK/bin"
for program in quillor quillor-server ipx-station; do
  [ -e "$BIN/$program" ] && cp "$BIN/$program" "$WORK/bin/"
done
BIN="$WORK/bin"
cp "$TOOL" "$WORK/wire_tool.py"
TOOL="$WORK/wire_tool.py"
chmod 0644 "$TOOL"
# Under the sanitizers, reports of processes run as the test accounts go
# where those accounts may write, and are handed on at the end.
SAN_DIR="$WORK/sanitizer"
mkdir -m 1777 "$SAN_DIR"
sanitizer_env() {
  local v
  for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -n "${!v:-}" ] && printf '%s\n' "$v=$(sed "s|log_path=[^:]*|log_path=$SAN_DIR/sanitizer|" <<<"${!v}")"
  done
  return 0
}
hand_on_reports() {
  local target
  target=$(grep -o 'log_path=[^:]*' <<<"${ASAN_OPTIONS:-}" | head -1 | cut -d= -f2) || true
  [ -n "$target" ] && compgen -G "$SAN_DIR/*" >/dev/null && cp "$SAN_DIR"/* "$(dirname "$target")/"
  return 0
}
LOG="$WORK/server.log"
SERVER_PID=""

# on_exit COMMAND...: run at the end, before the accounts go.
EXIT_HOOKS=()
on_exit() { EXIT_HOOKS+=("$(printf '%q ' "$@")"); }

security_cleanup() {
  local status=$? p hook
  [ "$BASHPID" = "$$" ] || return 0
  for hook in "${EXIT_HOOKS[@]}"; do
    eval "$hook" >/dev/null 2>&1 || true
  done
  for p in "${BG_PIDS[@]}" $SERVER_PID; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${BG_PIDS[@]}" $SERVER_PID; do
    wait "$p" 2>/dev/null || true
  done
  # the accounts' processes (their stations, the private server one of
  # them started) end before their sanitizer reports are handed on
  remove_accounts
  hand_on_reports
  rm -rf "$WORK"
  exit "$status"
}
trap security_cleanup EXIT
trap 'exit 1' INT TERM HUP

# What a failure shows: the end of the server's log.
security_fail_report() {
  if [ -f "$LOG" ]; then
    echo "--- server log (last 40 lines):"
    tail -n 40 "$LOG"
  fi
}
on_fail security_fail_report

# as NAME COMMAND...: the command as that account, with its own groups, a
# clean environment and no runtime directory (so its private server, if
# any, lives in /tmp/quillor-UID).
as() {
  local name=$1
  shift
  local sanitizers
  mapfile -t sanitizers < <(sanitizer_env)
  setpriv --reuid="$name" --regid="$name" --init-groups --reset-env -- \
    env -u XDG_RUNTIME_DIR HOME="$(getent passwd "$name" | cut -d: -f6)" "${sanitizers[@]}" "$@"
}

# tool ACCOUNT COMMAND ARGS...: the wire tool as that account ("root" runs
# it as is).
tool() {
  local name=$1
  shift
  if [ "$name" = root ]; then
    "$PYTHON" "$TOOL" "$@"
  else
    as "$name" "$PYTHON" "$TOOL" "$@"
  fi
}

# start_listener ACCOUNT COUNT OUT: a station of ACCOUNT that logs in and
# writes what the server sends it (up to COUNT broadcasts) to OUT, in the
# background; its pid in $listener. Returns once it is logged in.
start_listener() {
  local name=$1 count=$2 out=$3
  tool "$name" listen "$SOCK" - "$count" >"$out" &
  listener=$!
  BG_PIDS+=($listener)
  for _ in $(seq 1000); do grep -q ready "$out" && return 0; sleep 0.01; done
  fail "the listening $name never logged in: $(cat "$out")"
}

# start_server ARGS...: quillor-server on $SOCK as root (the shared server),
# its log in $LOG, run under the command prefix SERVER_PREFIX (an array,
# "prlimit --nofile=200:200 --" say) if set; returns once it answers.
SERVER_PREFIX=()
# The log is kept across restarts: the server is up once it holds one more
# "serving" line than before.
served_lines() {
  local n
  n=$(grep -c 'quillor-server: serving' "$LOG" 2>/dev/null) || true
  echo "${n:-0}"
}

start_server() {
  local before
  before=$(served_lines)
  "${SERVER_PREFIX[@]}" "$BIN/quillor-server" --socket "$SOCK" "$@" 2>>"$LOG" &
  SERVER_PID=$!
  for _ in $(seq 500); do
    (($(served_lines) > before)) && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || fail "quillor-server ended at start"
    sleep 0.01
  done
  fail "quillor-server never served on $SOCK"
}

stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

# expect WHAT ACTUAL WANTED: one check, with both values in the failure.
expect() {
  [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"
}

# field OUTPUT KEY: the value after KEY on the line that starts with it.
field() {
  awk -v k="$2" '$1 == k { print $2; exit }' <<<"$1"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Stations in processes of their own (ipx-station), driven line by line: a
# script's station_start opens the station's input as IN_FD[NAME], sets
# LINES[NAME] to 0 and sends its output to $WORK/NAME.out, an answer a line.
declare -A IN_FD LINES
station_do() {  # NAME COMMAND: its answer in ANSWER
  local name=$1 want
  echo "$2" >&"${IN_FD[$name]}"
  want=$((LINES[$name] + 1))
  LINES[$name]=$want
  for _ in $(seq 1000); do
    [ "$(wc -l <"$WORK/$name.out")" -ge "$want" ] && break
    sleep 0.01
  done
  ANSWER=$(sed -n "${want}p" "$WORK/$name.out")
}
