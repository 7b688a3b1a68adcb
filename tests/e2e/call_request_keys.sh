#!/usr/bin/env bash
# A call request arriving while its user is busy costs no key and leaves no
# mark: in a conversation (the first key after it still types, and the
# frame's bottom row comes back exactly, colours included), in "Establishing
# Connection..." (Esc still cancels) and in the call-type menu (Down still
# moves). The message is in reverse video while it shows.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 120

start_fault_tmux
start_server_log "$WORK/server.log"
stations_at_menu alice bob carol

bottom_of() { pane_colours "$1" | sed -n 25p; }
reverse_request() {
  pane_colours "$1" | sed -n 25p | grep -F "Chat request from: $2" | grep -qF $'\e[47m' ||
    fail "$1: the request from $2 is not in reverse video on the bottom row"
}

# --- In a conversation.
call alice bob
say alice 'first'
wait_for_row bob 4 '^.first '
frame_bottom=$(bottom_of alice)
frame_text=$(row alice 24)

pick carol 1 alice
wait_for carol 'Waiting For Connection\.\.\.'
wait_for_row alice 24 'Chat request from: carol' 5
reverse_request alice carol
typed alice 'hello'
keys alice Enter
wait_for_row bob 5 '^.hello ' 5
wait_for_row alice 14 '^.hello ' 5
expect_at alice 14 0 '║hello '
expect_at bob 5 0 '║hello '
for _ in $(seq 100); do
  [ "$(bottom_of alice)" = "$frame_bottom" ] && break
  sleep 0.02
done
[ "$(row alice 24)" = "$frame_text" ] || fail "frame's bottom row not back: '$(row alice 24)'"
[ "$(bottom_of alice)" = "$frame_bottom" ] || fail "frame's bottom row not back in its colours"
# The input line and the rest of the frame are whole too.
expect_at alice 22 37 'MESSAGE'
row alice 23 | grep -Eq '^║ +║$' || fail "alice's input line not clean: '$(row alice 23)'"

# carol gives up; the conversation ends as usual.
keys carol Escape
wait_for carol 'Call Type'
end_chat alice
told_disconnected bob

# --- In "Establishing Connection...": bob accepts a call from carol, who
# is not calling; alice's request arrives; bob's Esc still cancels.
pick bob 2 carol
wait_for bob 'Establishing Connection\.\.\.'
pick alice 1 bob
wait_for alice 'Waiting For Connection\.\.\.'
wait_for_row bob 24 'Chat request from: alice' 5
reverse_request bob alice
keys bob Escape
wait_gone_text bob 'Establishing Connection' 5
wait_for bob 'Call Type'
wait_gone_text bob 'Chat request from'

# --- In the call-type menu: the request comes again, Down still moves the
# bar (the next Enter opens the picker for "Accept Call") and alice's call
# goes through.
# (Were Down lost, the bar would stay on "Make Call" and bob would call
# alice too: no conversation.)
keys alice Escape
wait_for alice 'Call Type'
keys bob Up
sleep 0.2
pick alice 1 bob
wait_for_row bob 24 'Chat request from: alice' 5
keys bob Down
wait_gone_text bob 'Chat request from'
keys bob Enter
wait_for bob 'Select User'
typed bob alice
keys bob Enter
wait_for_row alice 3 bob 5
wait_for_row bob 3 alice 5
say bob 'got you'
wait_for_row alice 4 '^.got you ' 5
end_chat bob
told_disconnected alice

for s in alice bob carol; do quit_station "$s"; done
[ -z "$(our_processes)" ] || fail "processes left: $(our_processes)"
echo PASS
