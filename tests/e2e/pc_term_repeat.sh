#!/usr/bin/env bash
# Inside tmux with TERM=xterm-256color, a common setting: terminfo says the
# terminal repeats a character on REP (CSI n b), tmux does not. The screen
# must still be the program's, cell for cell (glyphs and colours) the
# screen the same program draws with TERM=tmux-256color, whose entry
# claims no REP: the menu, the user picker and the menu again.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"
for t in xterm-256color tmux-256color; do
  infocmp "$t" >/dev/null 2>&1 || { echo "SKIP: no terminfo entry for $t"; exit 77; }
done
infocmp -1 xterm-256color | grep -q 'rep=' || { echo "SKIP: xterm-256color claims no REP here"; exit 77; }

start_tmux
start_server
for t in xterm-256color tmux-256color; do
  start_station "$t" 80 25 env TERM="$t" QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
done

# The pane with its colours, once it has stopped changing.
settled() {
  local before now
  before=$(pane_colours "$1")
  for _ in $(seq 40); do
    sleep 0.1
    now=$(pane_colours "$1")
    [ "$now" = "$before" ] && { printf '%s\n' "$now"; return 0; }
    before=$now
  done
  printf '%s\n' "$now"
}
same_screens() {  # WHAT
  local xt tm
  xt=$(settled xterm-256color)
  tm=$(settled tmux-256color)
  [ "$xt" = "$tm" ] || {
    diff <(pane tmux-256color) <(pane xterm-256color) >&2 || true
    fail "$1: the screen with TERM=xterm-256color is not the one with TERM=tmux-256color"
  }
}

for t in xterm-256color tmux-256color; do wait_for "$t" 'Call Type'; done
[ "$(row xterm-256color 0)" = "┌$(printf '─%.0s' $(seq 78))┐" ] ||
  fail "the title bar's top: '$(row xterm-256color 0)'"
[ "$(row xterm-256color 3)" = "$(printf '░%.0s' $(seq 80))" ] || fail "the desktop: '$(row xterm-256color 3)'"
same_screens "the menu"
for t in xterm-256color tmux-256color; do keys "$t" Enter; wait_for "$t" 'Select User'; done
same_screens "the user picker"
for t in xterm-256color tmux-256color; do keys "$t" Escape; wait_for "$t" 'Call Type'; done
same_screens "the menu again"
for t in xterm-256color tmux-256color; do
  keys "$t" Escape
  wait_for "$t" 'Exit Quillor'
  keys "$t" Enter
  wait_dead "$t"
  expect_pane_as_before "$t"
done
echo PASS
