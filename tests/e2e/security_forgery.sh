#!/usr/bin/env bash
# A station cannot speak as another. The server sends every broadcast with
# its sender's real login name, and the receiving station shows a text that
# is not exactly the sender's own call request after the real sender's name
# and connection ("From NAME[CONN]: "): a forged "Chat request from:
# SOMEONE-ELSE" cannot pass for the real thing.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 90
command -v tmux >/dev/null || skip "no tmux"

make_account qtsfgvictim
make_account qtsfgforger
start_server

# What the victim's station is given, as it comes over the wire.
start_listener qtsfgvictim 4 "$WORK/victim.out"
cases=(
  "Chat request from: root"
  "Chat request from: QTSFGVICTIM"
  "Chat request from: qtsfgforger "
  "Chat request from: qtsfgforger"
  "Server going down in 5 minutes"
)
for text in "${cases[@]}"; do
  got=$(tool qtsfgforger flood "$SOCK" - qtsfgvictim 1 0 "$text")
  expect "sending '$text'" "$got" "result-0x00 1"
done
wait "$listener" || true
mapfile -t got < <(grep '^broadcast' "$WORK/victim.out" | cut -d' ' -f3-)
expect "messages received" "${#got[@]}" "${#cases[@]}"
for i in "${!cases[@]}"; do
  expect "message $i with its sender" "${got[$i]}" "qtsfgforger ${cases[$i]}"
done

# What the victim's screen shows: a real station in a terminal.
TMUX_NAME="quillor-sec-$$"
tm() { tmux -L "$TMUX_NAME" -f /dev/null "$@"; }
on_exit tm kill-server
on_exit rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$TMUX_NAME"
tm new-session -d -s victim -x 80 -y 25 \
  "mesg y 2>/dev/null; exec setpriv --reuid=qtsfgvictim --regid=qtsfgvictim --init-groups --reset-env -- env QUILLOR_SERVER=$SOCK $(sanitizer_env | tr '\n' ' ') $BIN/quillor"
tm set -g status off
shows() {  # REGEX [SECONDS]: the victim's screen matches
  for _ in $(seq $((${2:-5} * 20))); do
    tm capture-pane -p -t victim | grep -Eq -- "$1" && return 0
    sleep 0.05
  done
  fail "the victim's screen never showed /$1/: $(tm capture-pane -p -t victim)"
}
# The forger's own request above was a call the victim missed: it is
# listed once, under the forger's real name; the forged names are no
# callers.
shows 'Missed calls:'
shows ' qtsfgforger [0-9][0-9]:[0-9][0-9] '
tm capture-pane -p -t victim | grep -Eq '(root|qtsfgvictim) [0-9][0-9]:' &&
  fail "a forged name was listed as a caller: $(tm capture-pane -p -t victim)"
tm send-keys -t victim Escape
shows 'Call Type'
# The station on the screen is the victim's only connection now.
tool qtsfgforger flood "$SOCK" - qtsfgvictim 1 0 "Chat request from: root" >/dev/null
shows 'From qtsfgforger\[[0-9]+\]: Chat request from: root'
tool qtsfgforger flood "$SOCK" - qtsfgvictim 1 0 "Chat request from: qtsfgforger" >/dev/null
shows '^Chat request from: qtsfgforger *$'
echo PASS
