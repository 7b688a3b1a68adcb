#!/usr/bin/env bash
# The file server killed with SIGKILL in the middle of a conversation: the
# two stations go on talking (their lines never pass through the server), a
# third station's new call fails with "No Users Found", and once a server
# answers on the same socket again every station logs in again by itself
# within 2 s and a new call goes through.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 60

start_fault_tmux
start_server_log "$WORK/server.log"
stations_at_menu alice bob carol

call alice bob
say alice 'before the fault'
wait_for_row bob 4 '^.before the fault '

end_server KILL
[ -S "$SOCK" ] || fail "the killed server's socket is not there (nothing left to replace)"

# The conversation goes on, both ways.
say alice 'server gone'
wait_for_row bob 5 '^.server gone '
wait_for_row alice 14 '^.server gone '
say bob 'still talking'
wait_for_row alice 4 '^.still talking '
wait_for_row bob 13 '^.still talking '

# Meanwhile a new call from either menu item finds no users to pick.
for item in 1 2; do
  if [ "$item" = 2 ]; then keys carol Down; else keys carol Up; fi
  keys carol Enter
  wait_for carol 'No Users Found'
  pane carol | grep -q 'Select User' && fail "carol's picker opened without a server"
  keys carol Escape
  menu_back carol 'No Users Found'
done

# A server again on the same socket: the stale socket is replaced, and all
# three stations log in again without a key pressed.
start_server_log "$WORK/server2.log"
ready=$(now_ms)
for s in alice bob carol; do
  wait_log "$WORK/server2.log" "login connection [0-9]+ \\($s\\)" 4
done
took=$(($(now_ms) - ready))
[ "$took" -le 2000 ] || fail "the stations took $took ms to log in again"
if have_probe; then
  for s in alice bob carol; do
    [ "$(logged_in "$s")" = yes ] || fail "$s is not listed as logged in"
  done
fi

# The conversation is still there, and ends as usual.
say bob 'server back'
wait_for_row alice 5 '^.server back '
end_chat alice
told_disconnected bob

# A new call through the new server: bob calls alice, a line, the end.
call bob alice
say bob 'second call'
wait_for_row alice 4 '^.second call '
say alice 'heard you'
wait_for_row bob 4 '^.heard you '
end_chat bob
told_disconnected alice

# carol's picker lists the users again.
keys carol Up
keys carol Enter
wait_for carol 'Select User'
# The host's own accounts come first in the list, and tests running beside
# this one may add some: the search brings alice onto the page.
typed carol ali
wait_for carol 'alice'
keys carol Escape
menu_back carol 'Select User'

for s in alice bob carol; do quit_station "$s"; done
echo "PASS (logged in again $took ms after the server was back)"
