#!/usr/bin/env bash
# The file server restarted in the middle of a conversation (as an
# administrator or the service's Restart= would): both stations log in
# again, each watches its peer again on the new server (--status shows
# them in their call, under the numbers the new server gave them), and a
# peer killed with SIGKILL after that is told to the survivor. A third
# station that logs in first after the restart takes a number of the old
# ones, so that the new numbers are not the old.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 90

start_fault_tmux
start_server_log "$WORK/server.log"
station alice alice
wait_for alice 'Call Type'
station bob bob
wait_for bob 'Call Type'

call alice bob
say alice 'before the restart'
wait_for_row bob 4 '^.before the restart '

end_server TERM
start_server_log "$WORK/server2.log"
python3 "$(dirname "$0")/wire_tool.py" listen "$SOCK" carol 60 >"$WORK/carol.out" &
BG_PIDS+=($!)
for s in alice bob; do
  wait_log "$WORK/server2.log" "login connection [0-9]+ \\($s\\)" 5
done

# Each in its call again, on the new numbers.
status() { "$BIN/quillor-server" --status --socket "$SOCK"; }
number_of() { sed -nE "s/.*login connection ([0-9]+) \\($1\\).*/\\1/p" "$WORK/server2.log" | tail -1; }
a=$(number_of alice)
b=$(number_of bob)
text=""
for _ in $(seq 100); do
  text=$(status) || true
  grep -Eq "^ +$a  alice .* with bob \\($b\\)$" <<<"$text" &&
    grep -Eq "^ +$b  bob .* with alice \\($a\\)$" <<<"$text" && break
  sleep 0.1
done
grep -Eq "^ +$a  alice .* with bob \\($b\\)$" <<<"$text" ||
  fail "--status shows alice in no call after the restart:
$text"
grep -Eq "^ +$b  bob .* with alice \\($a\\)$" <<<"$text" ||
  fail "--status shows bob in no call after the restart:
$text"

say alice 'after the restart'
wait_for_row bob 5 '^.after the restart '

# bob killed: alice is told.
bob_pid=$(pane_pid bob)
kill -KILL "$bob_pid"
wait_pane_dead bob
wait_log "$WORK/server2.log" "logout connection $b \\(bob\\)" 5
told_disconnected alice
quit_station alice
echo "PASS (alice $a, bob $b after the restart)"
