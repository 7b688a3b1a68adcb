#!/bin/bash
# CPU time and context switches of an idle key wait on a real terminal (a
# tmux pane): once reading the clock on every pass, as the timed waits do,
# and once never reading it. Each runs QUILLOR_IDLE_SECONDS (default 30).
#   bash bench/micro/pc_idle_wait.sh BUILD/bin
set -eu
BIN=$(cd "${1:?usage: pc_idle_wait.sh BIN_DIR}" && pwd)
SECONDS_EACH=${QUILLOR_IDLE_SECONDS:-30}
SOCK=pcidle$$
WORK=$(mktemp -d)
trap 'tmux -L $SOCK kill-server 2>/dev/null; rm -rf "$WORK"' EXIT
tmux -L $SOCK -f /dev/null new-session -d -x 80 -y 25 -c "$WORK" \
    "env TERM=tmux-256color bash --norc --noprofile"
tmux -L $SOCK set -g escape-time 10
for MODE in clock noclock; do
    tmux -L $SOCK send-keys "$BIN/pc_keys_probe idle $SECONDS_EACH $MODE $WORK/$MODE.txt" Enter
    for _ in $(seq $((SECONDS_EACH * 10 + 100))); do
        [ -s "$WORK/$MODE.txt" ] && break
        sleep 0.1
    done
    cat "$WORK/$MODE.txt"
done
