#!/usr/bin/env bash
# "Not now" across hosts: three hosts (network namespaces on a bridge), the
# shared server on one of them. A user who turns calls off on one host has
# them off on every station, on any host: another station of the same
# account shows it, and a caller on a third host is told at once, with no
# request on any of the user's screens. A station started on a terminal
# closed to messages (mesg n) takes no calls from the start, across the LAN
# too.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/lan_lib.bash"
time_limit 200

lan_up
start_shared_server
lan_station "$ANN" h1 "$ANN"
lan_station "$BEN" h2 "$BEN"
lan_station ben-there srv "$BEN"
MESG=n lan_station "$CAT" h2 "$CAT"
for s in "$ANN" "$BEN" ben-there "$CAT"; do wait_for "$s" 'Call Type' 20; done
wait_for_row "$BEN" 1 'Calls: on  \(F2\)' 5
wait_for_row "$CAT" 1 'Calls: off \(F2\)' 5

# ben turns calls off on h2: his station on the server host shows it too.
keys "$BEN" F2
wait_for_row "$BEN" 1 'Calls: off \(F2\)' 5
wait_for_row ben-there 1 'Calls: off \(F2\)' 5

# ann, on h1, calls ben: told at once, and nothing reaches either of ben's.
pick "$ANN" 1 "$BEN"
wait_for "$ANN" "$BEN is not taking calls now\\." 3
pane "$ANN" | grep -q 'Waiting For Connection' && lan_fail "$ANN waited for $BEN"
sleep 1
for s in "$BEN" ben-there; do
  pane "$s" | grep -q 'Chat request' && lan_fail "$s was shown a request while taking no calls"
done
keys "$ANN" Escape
menu_back "$ANN" 'not taking calls'

# cat started with mesg n on h2: ann's call is refused the same way.
pick "$ANN" 1 "$CAT"
wait_for "$ANN" "$CAT is not taking calls now\\." 3
keys "$ANN" Escape
menu_back "$ANN" 'not taking calls'

# ben turns calls on from the server host: both of his show it, and the
# call he missed is listed there.
keys ben-there F2
wait_for ben-there 'Missed calls:' 5
wait_for ben-there "$ANN [0-9][0-9]:[0-9][0-9]" 2
wait_for_row "$BEN" 1 'Calls: on  \(F2\)' 5
keys ben-there Escape
menu_back ben-there 'Missed calls'

# And a call from ann now reaches ben's stations.
pick "$ANN" 1 "$BEN"
wait_for "$ANN" 'Waiting For Connection\.\.\.' 5
wait_for "$BEN" "Chat request from: $ANN" 10
keys "$ANN" Escape
menu_back "$ANN" 'Waiting For Connection'
echo PASS
