#!/usr/bin/env bash
# The screen is current whenever the program waits: with the file server
# stopped, opening the user picker shows the "Please Wait" box for as long
# as the list is being read, not only once a key is awaited again.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

resume_server() { [ -n "$SERVER_PID" ] && kill -CONT "$SERVER_PID" 2>/dev/null || true; }
trap 'resume_server; cleanup' EXIT

start_tmux
start_server
start_station alice 80 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
wait_for alice 'Call Type'

kill -STOP "$SERVER_PID"
keys alice Enter
# The read of the list waits up to two seconds for the stopped server.
wait_for alice 'Please Wait' 2
# Centred in the desktop: the 15 x 5 box, over the call-type menu.
expect_at alice 11 32 '┌─────────────┐'
expect_at alice 13 32 '│ Please Wait │'
expect_at alice 15 32 '└─────────────┘' 
resume_server
# The call runs out of time; the picker or its report follows, and the box
# goes.
for _ in $(seq 100); do
  pane alice | grep -q 'Please Wait' || break
  sleep 0.05
done
pane alice | grep -q 'Please Wait' && fail "the Please Wait box stayed up"
echo PASS
