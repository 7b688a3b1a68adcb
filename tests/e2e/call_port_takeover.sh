#!/usr/bin/env bash
# Another process takes over the UDP port of a station that has quit (here
# a station of another user, the test helper ipx-station, bound to the very
# same address). What it sends in the old station's name counts for
# nothing: its "ACK" does not lead bob, who waits in "Establishing
# Connection..." for alice, into a conversation headed "alice"; and after
# alice's station is killed in a conversation, its lines do not reach bob.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 90
have_probe || { echo "SKIP: no ipx-station helper in $BIN"; exit 77; }

start_fault_tmux
start_server_log "$WORK/server.log"
stations_at_menu alice bob

# impostor PORT TEXT: a station logged in as carol, bound to 127.0.0.1:PORT,
# links to bob and sends TEXT from there.
impostor() {
  local out
  out=$(printf 'init\nlink bob\nsend %s\nquit\n' "$2" |
    timeout 5 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=carol QUILLOR_IPX_ADDR="127.0.0.1:$1" \
      "$BIN/ipx-station" 2>&1) || true
  [[ $out == ok*$'\n'ok$'\n'ok ]] || fail "the impostor could not speak from port $1: '$out'"
}

logouts_of() { grep -c "logout connection [0-9]* ($1)" "$WORK/server.log" || true; }

# --- During set-up. bob accepts a call alice never made: his CONNECT finds
# no one, and he waits. alice quits; her port is taken over.
port=$(udp_port "$(pane_pid alice)") || fail "no UDP port for alice"
pick bob 2 alice
wait_for bob 'Establishing Connection\.\.\.'
quit_station alice
wait_log "$WORK/server.log" 'logout connection [0-9]+ \(alice\)' 5
impostor "$port" ACK
# bob keeps waiting; Esc still cancels.
sleep 0.5
pane bob | grep -q 'Establishing Connection\.\.\.' || fail "bob left the wait on the impostor's ACK"
row bob 3 | grep -q alice && fail "bob is in a conversation headed alice"
keys bob Escape
wait_gone_text bob 'Establishing Connection'
wait_for bob 'Call Type'

# --- In a conversation. alice again; her station is killed; bob is told,
# and the impostor's line from her old port is never shown.
tm kill-window -t alice
station alice alice
wait_for alice 'Call Type'
call alice bob
say alice 'hello from alice'
wait_for_row bob 4 '^.hello from alice '
port=$(udp_port "$(pane_pid alice)") || fail "no UDP port for alice"
kill -KILL "$(pane_pid alice)"
wait_for bob 'Recipient Has Disconnected\.' 5
[ "$(logouts_of alice)" -ge 2 ] || wait_log "$WORK/server.log" 'logout connection [0-9]+ \(alice\)' 5
impostor "$port" 'I am alice'
sleep 0.5
pane bob | grep -q 'I am alice' && fail "bob shows the impostor's line"
keys bob Escape
menu_back bob 'Recipient Has Disconnected'
pane bob | grep -q 'I am alice' && fail "bob shows the impostor's line"

quit_station bob
[ -z "$(our_processes)" ] || fail "processes left: $(our_processes)"
echo PASS
