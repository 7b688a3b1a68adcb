#!/usr/bin/env bash
# One chat packet between two real stations, captured on the loopback
# interface and decoded by tshark's own IPX dissector (the station's UDP
# port decoded as IPX, the way RFC 1234 tunnels it): packet type 0, length
# 134 (the 110 of the chat packet and the 24 of its seal), checksum 0xFFFF,
# transport control 0, both networks 00000001, each station's own node (IPv4
# address and UDP port) and socket 0x534B on both ends; and the text sealed,
# nowhere in the capture.
#
# Usage: bash ipx_tshark.sh BIN_DIR. Prints SKIP and exits 77 (skipped) only
# when tshark cannot capture on this machine.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"

bin="$(cd "${1:?usage: ipx_tshark.sh BIN_DIR}" && pwd)"
work="$(mktemp -d /tmp/quillor-tshark-XXXXXX)"
server_pid=""
tshark_pid=""
station_pids=()

cleanup() {
  for pid in "${station_pids[@]}" $tshark_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# What a failure shows: the capture as tshark decoded it.
tshark_fail_report() {
  if [ -f "$work/decoded.txt" ]; then
    echo "--- tshark decoded:"
    cat "$work/decoded.txt"
  fi
}
on_fail tshark_fail_report

command -v tshark >/dev/null 2>&1 || skip "tshark is not installed (scripts/deps tshark installs it)"

# Can tshark capture on lo at all here (capabilities, a sandbox)?
if ! timeout 10 tshark -i lo -a duration:1 -w "$work/probe.pcap" >"$work/probe.log" 2>&1; then
  skip "tshark cannot capture on lo: $(tail -n 1 "$work/probe.log")"
fi

"$bin/quillor-server" --socket "$work/server.sock" --chosen-names --users alice,bob \
  2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 200); do
  [ -S "$work/server.sock" ] && break
  sleep 0.02
done
[ -S "$work/server.sock" ] || fail "quillor-server did not start: $(cat "$work/server.log")"

# A station on fd pair (in, out): commands go in, one answer line comes out.
start_station() {
  local name=$1 in_fd=$2 out_fd=$3
  mkfifo "$work/$name.in" "$work/$name.out"
  QUILLOR_SERVER="$work/server.sock" QUILLOR_LOGIN="$name" \
    "$bin/ipx-station" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  station_pids+=($!)
  eval "exec $in_fd>\"$work/$name.in\" $out_fd<\"$work/$name.out\""
}

ask() {
  local in_fd=$1 out_fd=$2 command=$3 answer
  echo "$command" >&"$in_fd"
  IFS= read -r -t 10 -u "$out_fd" answer || fail "no answer to '$command'"
  printf '%s\n' "$answer"
}

start_station alice 3 4
start_station bob 5 6

alice_init=$(ask 3 4 init)
bob_init=$(ask 5 6 init)
[[ $alice_init =~ ^ok\ [0-9]+\ ([0-9a-f]{12})$ ]] || fail "alice: $alice_init"
alice_node=${BASH_REMATCH[1]}
[[ $bob_init =~ ^ok\ [0-9]+\ ([0-9a-f]{12})$ ]] || fail "bob: $bob_init"
bob_node=${BASH_REMATCH[1]}
bob_port=$((16#${bob_node:8:4}))

# The node as tshark prints it: six bytes, colon-separated.
colons() { sed -E 's/(..)(..)(..)(..)(..)(..)/\1:\2:\3:\4:\5:\6/' <<<"$1"; }

tshark -i lo -f "udp dst port $bob_port" -c 1 -a duration:20 -w "$work/chat.pcap" \
  >"$work/tshark.log" 2>&1 &
tshark_pid=$!
for _ in $(seq 1 250); do
  grep -q "Capturing on" "$work/tshark.log" 2>/dev/null && break
  sleep 0.02
done
grep -q "Capturing on" "$work/tshark.log" || skip "tshark did not start capturing: $(cat "$work/tshark.log")"
sleep 0.2

[ "$(ask 3 4 'link bob')" = ok ] || fail "alice could not open the link"
[ "$(ask 5 6 'link alice')" = ok ] || fail "bob could not open the link"
[ "$(ask 3 4 'send Hello, Bob')" = ok ] || fail "alice could not send"
received=$(ask 5 6 'recv 5000')
[ "$received" = "got $(printf 'Hello, Bob' | od -An -tx1 | tr -d ' \n')" ] ||
  fail "bob received: $received"

wait "$tshark_pid" || true
tshark_pid=""
[ -s "$work/chat.pcap" ] || fail "nothing captured: $(cat "$work/tshark.log")"

tshark -r "$work/chat.pcap" -d "udp.port==$bob_port,ipx" -T fields -E separator=' ' \
  -e ipx.packet_type -e ipx.len -e ipx.checksum -e ipx.hops \
  -e ipx.dst.net -e ipx.dst.node -e ipx.dst.socket \
  -e ipx.src.net -e ipx.src.node -e ipx.src.socket \
  >"$work/decoded.txt" 2>"$work/decode.log" || fail "tshark could not read the capture"

read -r type length checksum hops dst_net dst_node dst_socket src_net src_node src_socket \
  <"$work/decoded.txt" || fail "tshark decoded no IPX packet"

check() {
  [ "$2" = "$3" ] || fail "$1: tshark shows '$2', expected '$3'"
}
check "packet type" "$type" 0x00
check "length" "$length" 134  # the 110 of the packet and its seal's 24
check "checksum" "$checksum" 0xffff
check "transport control" "$hops" 0
check "destination network" "$dst_net" 0x00000001
check "destination node" "$dst_node" "$(colons "$bob_node")"
check "destination socket" "$dst_socket" 0x534b
check "source network" "$src_net" 0x00000001
check "source node" "$src_node" "$(colons "$alice_node")"
check "source socket" "$src_socket" 0x534b
grep -qaF 'Hello, Bob' "$work/chat.pcap" && fail "the capture holds the text in the clear"

echo "PASS: tshark decodes the chat packet: type $type, length $length, $src_net.$src_node.$src_socket -> $dst_net.$dst_node.$dst_socket"
