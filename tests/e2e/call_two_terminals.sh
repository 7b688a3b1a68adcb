#!/usr/bin/env bash
# bob is logged in on two terminals. alice calls bob: both of bob's
# stations show the request; bob accepts on the second one, and the two
# chat both ways. The first station of bob is left alone in its menu and
# hears nothing of the conversation.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 90

start_fault_tmux
start_server_log "$WORK/server.log"
station alice alice
station bob1 bob
wait_for bob1 'Call Type'
wait_log "$WORK/server.log" 'login connection [0-9]+ \(bob\)' 5
station bob2 bob
for s in alice bob1 bob2; do wait_for "$s" 'Call Type'; done
[ "$(grep -c 'login connection [0-9]* (bob)' "$WORK/server.log")" = 2 ] ||
  fail "bob is not logged in twice"

pick alice 1 bob
wait_for alice 'Waiting For Connection\.\.\.'
wait_for_row bob1 24 'Chat request from: alice' 5
wait_for_row bob2 24 'Chat request from: alice' 5

keys bob2 Space
wait_gone_text bob2 'Chat request from'
pick bob2 2 alice
wait_for_row alice 3 bob 5
wait_for_row bob2 3 alice 5
expect_at alice 3 39 'bob'
expect_at bob2 3 38 'alice'

say alice 'which one are you'
wait_for_row bob2 4 '^.which one are you ' 5
say bob2 'the second'
wait_for_row alice 4 '^.the second ' 5
wait_for_row alice 13 '^.which one are you ' 5

# The first station never left its menu.
pane bob1 | grep -q 'Call Type' || fail "bob's first station left its menu"
pane bob1 | grep -q 'which one' && fail "bob's first station shows the conversation"

end_chat bob2
told_disconnected alice

keys bob1 Space
wait_gone_text bob1 'Chat request from'
for s in alice bob1 bob2; do quit_station "$s"; done
[ -z "$(our_processes)" ] || fail "processes left: $(our_processes)"
echo PASS
