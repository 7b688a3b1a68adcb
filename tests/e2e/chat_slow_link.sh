#!/usr/bin/env bash
# A station whose file server is a slow link away (each frame 300 ms late,
# each request a 600 ms round trip) loses nothing while it waits for the
# server: keys typed while the user list is read are all handled, in the
# order they were typed, and a line from the peer that arrives while a
# request waits is shown.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

command -v python3 >/dev/null || { echo "SKIP: no python3"; exit 77; }
SLOW="$WORK/slow.sock"
RELAY_PID=""
stop_relay() {
  if [ -n "$RELAY_PID" ]; then
    kill "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
  fi
}
trap 'stop_relay; cleanup' EXIT

start_tmux
start_server
python3 "$(dirname "$0")/slow_link.py" "$SLOW" "$SOCK" 300 2>"$WORK/relay.log" &
RELAY_PID=$!
for _ in $(seq 100); do
  [ -S "$SLOW" ] && break
  sleep 0.05
done
[ -S "$SLOW" ] || fail "the slow link did not create $SLOW"

start_station alice 80 25 env QUILLOR_SERVER="$SLOW" QUILLOR_LOGIN=alice "$BIN/quillor"
start_station bob 80 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=bob "$BIN/quillor"
wait_for alice 'Call Type' 20
wait_for bob 'Call Type'

# bob calls alice; she sees the request on her bottom row.
keys bob Enter
wait_for bob 'Select User'
typed bob alice
keys bob Enter
wait_for bob 'Waiting For Connection\.\.\.'
wait_for_row alice 24 'Chat request from: bob' 10

# alice opens the picker for Make Call, thinks better of it while the list
# is being read (four requests, over two seconds on this link) and, before
# the picker has even shown, closes it with Esc, moves to Accept Call and
# takes it. Each key is its own keystroke, well apart from the next.
keys alice Enter
sleep 0.2
pane alice | grep -q 'Select User' && fail "the list was read too fast to type into the wait"
keys alice Escape
sleep 0.3
keys alice Down
sleep 0.3
keys alice Enter
sleep 0.3
pane alice | grep -q 'Select User' && fail "the list was read too fast to type into the wait"
# The second picker is Accept Call's: picking bob there answers his call.
wait_for alice 'Select User' 15
typed alice bob
keys alice Enter
wait_for_row alice 3 'bob' 20
wait_for_row bob 3 'alice' 10

# bob writes at once: the line reaches alice while her station still waits
# for the server's answer about bob's address, and shows all the same.
typed bob 'early line'
keys bob Enter
wait_for_row alice 4 '^.early line' 10

end_chat bob alice
echo PASS
