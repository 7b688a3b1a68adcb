#!/usr/bin/env bash
# Many lines each way in one conversation, under the C locale (line-drawing
# set for the frames, as a station started with a login's bare environment
# has it) and under UTF-8. Each line must be in the peer's upper pane before
# any further key goes to either station, so a line that reaches the peer's
# driver or text memory but is not drawn until the next key shows here.
# The side a line comes to is often in the middle of typing a line of its
# own, and the pauses between lines vary.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

LINES_EACH_WAY=12
# Rows of the upper pane on 80 x 25.
UPPER_FIRST=4 UPPER_LAST=11

in_upper() {
  pane "$1" | sed -n "$((UPPER_FIRST + 1)),$((UPPER_LAST + 1))p" | grep -Fq -- "$2"
}

# Generous: a line normally shows within a few milliseconds.
wait_upper() {
  local session=$1 text=$2
  for _ in $(seq 200); do
    in_upper "$session" "$text" && return 0
    sleep 0.05
  done
  fail "$session never showed '$text' in its upper pane"
}

pause() {
  case $((RANDOM % 4)) in
  0) sleep 0.3 ;;
  1) sleep 0.05 ;;
  *) ;;
  esac
}

# say FROM TO TAG: FROM sends a line; TO, having typed part of its own line,
# must show it; TO then finishes its own line, which FROM must show.
say() {
  local from=$1 to=$2 tag=$3
  typed "$to" "${tag}r"
  pause
  typed "$from" "${tag}s line from $from"
  keys "$from" Enter
  wait_upper "$to" "${tag}s line from $from"
  pause
  typed "$to" " reply"
  keys "$to" Enter
  wait_upper "$from" "${tag}r reply"
}

conversation() {
  local a=$1 b=$2
  shift 2
  start_station "$a" 80 25 "$@" QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
  start_station "$b" 80 25 "$@" QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=bob "$BIN/quillor"
  wait_for "$a" 'Call Type'
  wait_for "$b" 'Call Type'
  keys "$a" Enter
  wait_for "$a" 'Select User'
  typed "$a" bob
  keys "$a" Enter
  wait_for "$a" 'Waiting For Connection\.\.\.'
  wait_for_row "$b" 24 'Chat request from: alice' 10
  keys "$b" Space
  keys "$b" Down
  keys "$b" Enter
  wait_for "$b" 'Select User'
  typed "$b" alice
  keys "$b" Enter
  wait_for_row "$a" 3 'bob' 10
  wait_for_row "$b" 3 'alice' 10

  local i
  for i in $(seq "$LINES_EACH_WAY"); do
    say "$a" "$b" "a$i"
    say "$b" "$a" "b$i"
  done

  keys "$a" Escape
  wait_for "$a" 'End Chat'
  keys "$a" Enter
  wait_for "$b" 'Recipient Has Disconnected\.' 5
  keys "$b" Escape
  wait_for "$b" 'Call Type'
  for s in "$a" "$b"; do exit_station "$s"; done
}

start_tmux
start_server
conversation c_alice c_bob env -i HOME="$WORK" TERM=screen-256color PATH=/usr/bin:/bin
conversation u_alice u_bob env LANG=C.UTF-8 LC_ALL=C.UTF-8
echo PASS
