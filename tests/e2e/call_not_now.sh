#!/usr/bin/env bash
# "Not now" and who is free, between real stations on one host: calls
# turned off with F2, or by a terminal closed to messages (mesg n) at the
# start, end a caller's attempt at once with the reason, and nothing reaches
# the called screen; turning calls off ends a call already waiting; the
# picker marks each user free, busy, off or away (in colour and monochrome,
# under UTF-8 and C); the wait box says when the called user is in another
# call; a call to a user not running Quillor is shown to that user once,
# when they start.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

start_tmux
mkdir -m 0700 "$WORK/state"
"$BIN/quillor-server" --socket "$SOCK" --chosen-names --users alice,bob,carol,dave,erin \
  --state-dir "$WORK/state" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
[ -S "$SOCK" ] || fail "no server socket"

# The state shows in the title bar from the start.
start_station alice 80 25 $(quillor_as alice)
start_station bob 80 25 $(quillor_as bob)
MESG=n start_station carol 80 25 $(quillor_as carol)
for s in alice bob carol; do wait_for "$s" 'Call Type'; done
expect_at alice 1 33 'Calls: on  (F2)'
expect_at bob 1 33 'Calls: on  (F2)'
expect_at carol 1 33 'Calls: off (F2)'

# pick SESSION NAME: Make Call (or Accept Call with a third argument) and
# the user found by typing the name.
pick() {
  [ $# -gt 2 ] && keys "$1" Down
  keys "$1" Enter
  wait_for "$1" 'Select User'
  typed "$1" "$2"
  keys "$1" Enter
}
back_to_menu() {
  keys "$1" Escape
  wait_for "$1" 'Call Type'
}

# Calls off by the key: the caller is told at once, no request reaches bob.
keys bob F2
wait_for_row bob 1 'Calls: off \(F2\)' 5
pick alice bob
wait_for alice 'bob is not taking calls now\.' 3
pane alice | grep -q 'Waiting For Connection' && fail "alice waited for a user who takes no calls"
sleep 1
row bob 24 | grep -q 'Chat request' && fail "bob was shown a request while taking no calls"
back_to_menu alice

# Calls off from the start by mesg n: the same.
pick alice carol
wait_for alice 'carol is not taking calls now\.' 3
back_to_menu alice

# Turned back on, bob sees the call he missed, once.
keys bob F2
wait_for_row bob 1 'Calls: on  \(F2\)' 5
wait_for bob 'Missed calls:' 5
wait_for bob '^.* alice [0-9][0-9]:[0-9][0-9] +' 2
back_to_menu bob
keys bob F2
wait_for_row bob 1 'Calls: off' 5
keys bob F2
wait_for_row bob 1 'Calls: on ' 5
sleep 1
pane bob | grep -q 'Missed calls' && fail "bob was shown the missed calls twice"

# Calls turned off while a call waits: the caller's wait ends with the reason.
pick alice bob
wait_for alice 'Waiting For Connection\.\.\.' 5
wait_for_row bob 24 'Chat request from: alice' 5
keys bob Space
keys bob F2
wait_for_row bob 1 'Calls: off' 5
wait_for alice 'bob is not taking calls now\.' 3
back_to_menu alice
keys bob F2
wait_for bob 'Missed calls:' 5
back_to_menu bob

# bob and erin in a conversation: both busy; carol off; dave away.
start_station erin 80 25 $(quillor_as erin)
wait_for erin 'Call Type'
pick erin bob
wait_for erin 'Waiting For Connection' 5
pick bob erin accept
wait_for_row bob 3 'erin' 10
wait_for_row erin 3 'bob' 10

# The wait box of a caller of a user in another call says so.
pick alice bob
wait_for alice 'Waiting For Connection\.\.\.' 5
wait_for alice 'In another call now\.' 3
keys alice Escape
wait_for alice 'Call Type'

# marks SESSION: the picker's marks for the four states.
marks() {
  local s=$1 env=$2
  keys "$s" Enter
  wait_for "$s" 'Select User'
  typed "$s" a
  wait_for "$s" 'alice +free' 3
  # The host's own accounts come first in the list; where other tests have
  # made some, alice may be the page's last row: four rows on, the page
  # holds the five, on a host with few accounts as on one with many.
  keys "$s" Down Down Down Down
  wait_for "$s" 'erin +busy' 3
  local p
  p=$(pane "$s")
  for want in 'alice +free' 'bob +busy' 'carol +off' 'dave +away' 'erin +busy'; do
    grep -Eq "$want" <<<"$p" || fail "$s ($env): the picker does not show /$want/"
  done
  # The names keep their place in the server's order.
  [ "$(grep -Eo '(alice|bob|carol|dave|erin) +(free|busy|off|away)' <<<"$p" | awk '{print $1}' | tr '\n' ' ')" = \
    "alice bob carol dave erin " ] || fail "$s ($env): the names are not in the server's order"
  # Typing finds the name, not the mark: "d" lands on dave, "f" on nobody.
  keys "$s" F3
  typed "$s" d
  sleep 0.3
  pane_colours "$s" | grep -E 'dave +away' | grep -q $'\e\[' || fail "$s ($env): dave's row has no attributes"
  keys "$s" Escape
  wait_for "$s" 'Call Type'
}
check_colours alice ""
marks alice 'colour, UTF-8'
for env in "NO_COLOR=1" "LC_ALL=C" "NO_COLOR=1 LC_ALL=C"; do
  name="mono$RANDOM"
  # shellcheck disable=SC2086
  start_station "$name" 80 25 env $env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
  wait_for "$name" 'Call Type'
  check_colours "$name" "$env"
  marks "$name" "$env"
  keys "$name" M-F10
  wait_for "$name" 'Exit Quillor'
  keys "$name" Enter
  wait_dead "$name"
done

end_chat bob erin

# A call to a user not running Quillor: the caller is told the user will
# see it; the user, starting, sees it once.
pick alice dave
wait_for alice 'User is not logged in\.' 3
wait_for alice 'They will see that you called\.' 2
back_to_menu alice
pick alice dave
wait_for alice 'They will see that you called\.' 3
back_to_menu alice
start_station dave 80 25 $(quillor_as dave)
wait_for dave 'Missed calls:' 5
wait_for dave 'alice [0-9][0-9]:[0-9][0-9] \(2 times\)' 2
back_to_menu dave
keys dave M-F10
wait_for dave 'Exit Quillor'
keys dave Enter
wait_dead dave
tm kill-session -t dave
start_station dave 80 25 $(quillor_as dave)
wait_for dave 'Call Type'
sleep 1
pane dave | grep -q 'Missed calls' && fail "dave was shown his missed calls twice"
echo PASS
