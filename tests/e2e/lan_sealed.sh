#!/usr/bin/env bash
# Sealed lines on a LAN (the namespaces of lan_lib.bash): ann on h1 and ben
# on h2, both through SSH, in a call, while the bridge between the hosts is
# captured. Then, from outside either station:
# - the capture holds none of the typed text;
# - every datagram of ann's the capture holds, sent again from ann's address
#   (a raw socket on the server host, the source forged), shows nothing a
#   second time;
# - the line's datagram with any one of its bytes changed shows nothing;
# - a chat packet in the plain form with ann's forged source shows nothing;
# - ann's station is killed; while the server holds her place (10 s),
#   another account on her host binds her freed UDP port and sends from it
#   the plain form and her captured datagrams: ben shows nothing of it, and
#   hears she has gone when the hold ends.
# The real lines still pass both ways between the tries. Each try that fails
# is told, and the test goes on to the next, so that one run shows every
# one that fails.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/lan_lib.bash"
time_limit 200
command -v tshark >/dev/null || skip "tshark is not installed (scripts/deps tshark installs it)"
command -v python3 >/dev/null || skip "no python3"
TOOL="$WORK/udp_tool.py"

lan_up
cp "$(dirname "$0")/udp_tool.py" "$TOOL"
chmod 755 "$TOOL"
start_shared_server
lan_station "$ANN" h1 "$ANN"
lan_station "$BEN" h2 "$BEN"
for s in "$ANN" "$BEN"; do wait_for "$s" 'Call Type' 20; done

# The UDP port a station's process has bound, from its own host's table.
station_port() {
  local pid=$1 inodes hex
  inodes=$(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p')
  hex=$(awk -v list=" $(echo $inodes) " 'NR > 1 && index(list, " " $10 " ") {
      split($2, a, ":"); print a[2]; exit }' "/proc/$pid/net/udp")
  [ -n "$hex" ] || return 1
  echo $((16#$hex))
}
node_hex() { printf '%02x%02x%02x%02x%04x' ${1//./ } "$2"; }
# The upper pane of SESSION: the peer's lines.
peer_lines() { pane "$1" | sed -n '5,12p'; }
shown_count() { pane "$1" | grep -c -- "$2" || true; }
FAILED=()
# weak CHECK...: a try that failed; the test fails at the end.
weak() { echo "FAILED TRY: $*" >&2; FAILED+=("$*"); }
# forge ARGS...: the tool on the server host, as root, with a raw socket.
forge() { ip netns exec "$NS_SRV" python3 "$TOOL" "$@"; }

ann_pid=$(pane_pid "$ANN")
ben_pid=$(pane_pid "$BEN")
ann_port=$(station_port "$ann_pid") || lan_fail "no UDP port for $ANN"
ben_port=$(station_port "$ben_pid") || lan_fail "no UDP port for $BEN"

# ann's port on the bridge sees every frame to and from her host.
ip netns exec "$NS_LAN" tshark -i p2 -F pcap -w "$WORK/lan.pcap" -f udp \
  >"$WORK/tshark.log" 2>&1 &
tshark_pid=$!  # in the test's namespace: lan_teardown ends it on every way out
for _ in $(seq 250); do
  grep -q "Capturing on" "$WORK/tshark.log" 2>/dev/null && break
  sleep 0.02
done
grep -q "Capturing on" "$WORK/tshark.log" || skip "tshark cannot capture: $(cat "$WORK/tshark.log")"

call "$ANN" "$BEN"
say "$ANN" 'sealed words from ann'
wait_for_row "$BEN" 4 '^.sealed words from ann ' 5
say "$BEN" 'sealed answer from ben'
wait_for_row "$ANN" 4 '^.sealed answer from ben ' 5
sleep 0.3
kill -INT "$tshark_pid"
wait "$tshark_pid" 2>/dev/null || true

# --- The capture: the datagrams are there, the text is not.
mapfile -t from_ann < <(python3 "$TOOL" datagrams "$WORK/lan.pcap" "$H1_IP" "$H2_IP")
mapfile -t from_ben < <(python3 "$TOOL" datagrams "$WORK/lan.pcap" "$H2_IP" "$H1_IP")
((${#from_ann[@]} >= 2 && ${#from_ben[@]} >= 2)) ||
  lan_fail "the capture holds ${#from_ann[@]} datagrams from $ANN, ${#from_ben[@]} from $BEN"
for text in 'sealed words from ann' 'sealed answer from ben' 'sealed' 'ACK' 'CONNECT'; do
  grep -qaF -- "$text" "$WORK/lan.pcap" && weak "the capture on the bridge holds '$text'"
done
text_hex=$(printf 'sealed' | od -An -tx1 | tr -d ' \n')
for line in "${from_ann[@]}" "${from_ben[@]}"; do
  [[ ${line##* } == *"$text_hex"* ]] && weak "a datagram holds the text: $line"
done
echo "captured ${#from_ann[@]} + ${#from_ben[@]} datagrams"

# --- Replayed from ann's address: nothing shows twice.
before=$(peer_lines "$BEN")
hexes=()
for line in "${from_ann[@]}"; do hexes+=("${line##* }"); done
forge forge "$H1_IP" "$ann_port" "$H2_IP" "$ben_port" "${hexes[@]}" ||
  lan_fail "cannot send from a raw socket"
sleep 1
[ "$(shown_count "$BEN" 'sealed words from ann')" = 1 ] ||
  weak "a replayed datagram showed again: $(pane "$BEN")"
[ "$(peer_lines "$BEN")" = "$before" ] || weak "the replay changed ben's pane: $(pane "$BEN")"

# --- The line's datagram, each byte changed in turn: nothing shows.
line_datagram=${from_ann[-1]##* }
before=$(peer_lines "$BEN")
forge flips "$H1_IP" "$ann_port" "$H2_IP" "$ben_port" "$line_datagram" ||
  lan_fail "cannot send the changed datagrams"
sleep 1
[ "$(peer_lines "$BEN")" = "$before" ] || weak "a changed datagram showed: $(pane "$BEN")"

# --- The plain form with ann's forged source: nothing shows.
plain=$(python3 "$TOOL" plain "$(node_hex "$H1_IP" "$ann_port")" \
  "$(node_hex "$H2_IP" "$ben_port")" 'forged from nowhere')
before=$(peer_lines "$BEN")
forge forge "$H1_IP" "$ann_port" "$H2_IP" "$ben_port" "$plain"
sleep 1
pane "$BEN" | grep -q 'forged from nowhere' && weak "ben shows the forged line"
[ "$(peer_lines "$BEN")" = "$before" ] || weak "the forgery changed ben's pane"

# The call goes on.
say "$ANN" 'still talking'
wait_for "$BEN" '^.still talking ' 5
say "$BEN" 'still here'
wait_for "$ANN" '^.still here ' 5

# --- ann's station killed; her port taken by another account on her host
# while the server holds her place.
before=$(peer_lines "$BEN")
kill -KILL "$ann_pid"
wait_log "$SRV_LOG" "link lost connection [0-9]+ \\($ANN\\): held" 10 ||
  lan_fail "the server did not hold $ANN's place"
ip netns exec "$NS_H1" setpriv --reuid="$CAT" --regid="$CAT" --init-groups --reset-env -- \
  python3 "$TOOL" bound "$H1_IP" "$ann_port" "$H2_IP" "$ben_port" 8 \
  "$(python3 "$TOOL" plain "$(node_hex "$H1_IP" "$ann_port")" "$(node_hex "$H2_IP" "$ben_port")" \
    'I am ann')" "${hexes[@]}" >"$WORK/taker.out" 2>&1 &
taker=$!
for _ in $(seq 100); do
  grep -q bound "$WORK/taker.out" && break
  kill -0 "$taker" 2>/dev/null || lan_fail "the other account could not bind the port: $(cat "$WORK/taker.out")"
  sleep 0.02
done
grep -q bound "$WORK/taker.out" || lan_fail "the other account never bound the port"
for _ in $(seq 70); do
  pane "$BEN" | grep -q 'Recipient Has Disconnected' && break
  if [ "$(peer_lines "$BEN")" != "$before" ]; then
    weak "ben's pane changed while ann's place was held: $(pane "$BEN")"
    break
  fi
  sleep 0.1
done
wait "$taker" 2>/dev/null || true
wait_for "$BEN" 'Recipient Has Disconnected\.' 10
keys "$BEN" Escape
menu_back "$BEN" 'Recipient Has Disconnected'
quit_station "$BEN"
((${#FAILED[@]} == 0)) || lan_fail "${#FAILED[@]} tries failed: $(printf '%s; ' "${FAILED[@]}")"
echo PASS
