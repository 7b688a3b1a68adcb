#!/usr/bin/env bash
# The server's log tells one thing per event, and tells a station that
# leaves from one that was lost: a station that ends with Esc and Yes is
# "logged out", one killed with SIGKILL "closed without a logout"; at
# shutdown a station through the relay is dropped with the server, never
# also "held for its return".
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 60

start_fault_tmux
LOG="$WORK/server.log"
start_server_log "$LOG"
stations_at_menu alice bob

quit_station alice
wait_log "$LOG" 'logout connection [0-9]+ \(alice\)' 5
grep -Eq 'logout connection [0-9]+ \(alice\): logged out$' "$LOG" ||
  fail "alice left with Esc and Yes, and the log says: $(grep '(alice)' "$LOG")"

bob_pid=$(pane_pid bob)
kill -KILL "$bob_pid"
wait_pane_dead bob
wait_log "$LOG" 'logout connection [0-9]+ \(bob\)' 5
grep -Eq 'logout connection [0-9]+ \(bob\): connection closed without a logout$' "$LOG" ||
  fail "bob was killed, and the log says: $(grep '(bob)' "$LOG")"

# A station through the relay, logged in with an address, as the server
# stops.
exec {relay_in}> >(python3 "$(dirname "$0")/wire_tool.py" relayed "$SOCK" \
  "$BIN/quillor-server" 00000001 0a0000024077 >"$WORK/relayed.out" 2>&1)
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q ready "$WORK/relayed.out" && break; sleep 0.02; done
conn=$(awk '$1 == "ready" { print $2 }' "$WORK/relayed.out")
[ -n "$conn" ] || fail "the relayed station never logged in: $(cat "$WORK/relayed.out")"
end_server TERM
lines=$(grep -E "connection $conn \\(root\\)" "$LOG" | grep -v ' login ')
expect_lines=$(printf '%s\n' \
  "quillor-server: dropped connection $conn (root): the server is ending" \
  "quillor-server: logout connection $conn (root): dropped")
[ "$lines" = "$expect_lines" ] || fail "at shutdown the log says of the relayed station:
$lines"
echo "PASS"
