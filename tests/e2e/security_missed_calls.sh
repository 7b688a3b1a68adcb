#!/usr/bin/env bash
# Missed calls between real accounts on the shared server: an account that
# calls another a hundred times while the other is not running Quillor
# fills one entry of that user's list, not a hundred, and pushes nobody
# out; only the user reads the list (another account reading or clearing
# gets its own); the list outlives a restart of the server in its state
# directory (mode 0600); the user, starting Quillor, sees it once.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 120

make_account qtsmcaller
make_account qtsmother
make_account qtsmuser
STATE="$WORK/state"
mkdir -m 0700 "$STATE"
start_server --state-dir "$STATE"

got=$(tool qtsmother call "$SOCK" - qtsmuser 1)
expect "qtsmother's call" "$(head -1 <<<"$got")" "state 0 noted 1"
got=$(tool qtsmcaller call "$SOCK" - qtsmuser 100)
expect "the hundredth call" "$got" "$(printf 'state 0 noted 1\ncalls 100')"

# Nobody but the user reads the list, and nobody else can clear it.
expect "the caller's own list" "$(tool qtsmcaller missed "$SOCK" - max | grep -c '^missed')" 0
expect "the other's own list" "$(tool qtsmother missed "$SOCK" - max | grep -c '^missed')" 0

stat_mode=$(stat -c %a "$STATE/missed-calls")
expect "the file's mode" "$stat_mode" 600
stop_server
# The log starts afresh, so that the wait for the server is for this one.
cat "$LOG" >>"$WORK/first-server.log"
: >"$LOG"
start_server --state-dir "$STATE"
grep -q 'missed calls: 2 kept from' "$LOG" || fail "the restarted server did not read the list back"

# The user starts Quillor: one box, each caller once, the hundred collapsed.
TMUX_NAME="quillor-sec-$$"
tm() { tmux -L "$TMUX_NAME" -f /dev/null "$@"; }
on_exit tm kill-server
on_exit rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$TMUX_NAME"
start_user() {
  tm new-session -d -s "$1" -x 80 -y 25 \
    "mesg y 2>/dev/null; exec setpriv --reuid=qtsmuser --regid=qtsmuser --init-groups --reset-env -- env QUILLOR_SERVER=$SOCK $(sanitizer_env | tr '\n' ' ') $BIN/quillor"
  tm set -g status off
}
shows() {  # SESSION REGEX [SECONDS]
  for _ in $(seq $((${3:-5} * 20))); do
    tm capture-pane -p -t "$1" | grep -Eq -- "$2" && return 0
    sleep 0.05
  done
  fail "$1 never showed /$2/: $(tm capture-pane -p -t "$1")"
}
start_user first
shows first 'Missed calls:' 10
shows first 'qtsmcaller [0-9][0-9]:[0-9][0-9] \(100 times\)'
shows first 'qtsmother [0-9][0-9]:[0-9][0-9] '
tm capture-pane -p -t first | grep -q 'qtsmother .*times' && fail "one call shown as several"
tm send-keys -t first Escape
shows first 'Call Type'
tm send-keys -t first M-F10
shows first 'Exit Quillor'
tm send-keys -t first Enter
for _ in $(seq 100); do tm has-session -t first 2>/dev/null || break; sleep 0.05; done

start_user second
shows second 'Call Type' 10
sleep 1
tm capture-pane -p -t second | grep -q 'Missed calls' && fail "the missed calls were shown twice"
expect "the list once seen" "$(tool qtsmuser missed "$SOCK" | grep -c '^missed')" 0
echo PASS
