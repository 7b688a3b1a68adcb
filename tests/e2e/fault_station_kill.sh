#!/usr/bin/env bash
# One station killed with SIGKILL in the middle of a conversation: the file
# server tells the other one, which shows "Recipient Has Disconnected.",
# goes back to its menu after Esc, finds the dead station logged out, and
# ends with status 0.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 60

start_fault_tmux
start_server_log "$WORK/server.log"
stations_at_menu alice bob

call alice bob
say alice 'are you there'
wait_for_row bob 4 '^.are you there '
say bob 'yes'
wait_for_row alice 4 '^.yes '

bob_pid=$(pane_pid bob)
kill -KILL "$bob_pid"
wait_pane_dead bob
[ "$(pane_end bob)" = "signal 9" ] || fail "bob ended with $(pane_end bob), not SIGKILL"
wait_gone "$bob_pid"
wait_log "$WORK/server.log" 'logout connection [0-9]+ \(bob\)' 5

# alice is told, and nothing she typed is taken for sent.
wait_for alice 'Recipient Has Disconnected\.' 5
row alice 4 | grep -q '^.yes ' || fail "alice's upper pane changed"
keys alice Escape
menu_back alice 'Recipient Has Disconnected'

# The menu works on: bob is no longer logged in.
pick alice 1 bob
wait_for alice 'User is not logged in\.'
keys alice Escape
menu_back alice 'User is not logged in'
if have_probe; then
  [ "$(logged_in bob)" = no ] || fail "bob is still listed as logged in"
fi

quit_station alice
[ -z "$(our_processes)" ] || fail "processes left: $(our_processes)"
echo PASS
