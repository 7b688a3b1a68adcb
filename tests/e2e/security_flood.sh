#!/usr/bin/env bash
# One account cannot flood another's station with broadcasts: the server
# passes a short burst from one account to one station and then about one
# message every 2 s, answering the rest "not delivered" (0xFE); another
# account's message still gets through at once, and a request that lists
# the station a thousand times counts as a thousand messages.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 90

make_account qtsvictim
make_account qtsflood
make_account qtsfriend
start_server

tool qtsvictim listen "$SOCK" - 8 >"$WORK/victim.out" &
listener=$!
BG_PIDS+=($listener)
for _ in $(seq 200); do grep -q ready "$WORK/victim.out" && break; sleep 0.01; done

# One every 50 ms for 5 s.
tool qtsflood flood "$SOCK" - qtsvictim 100 50 "Chat request from: qtsflood" >"$WORK/flood.out" &
flooder=$!
BG_PIDS+=($flooder)
sleep 1
got=$(tool qtsfriend flood "$SOCK" - qtsvictim 1 0 "Chat request from: qtsfriend")
expect "another account's request during the flood" "$got" "result-0x00 1"
wait "$flooder"
delivered=$(field "$(cat "$WORK/flood.out")" result-0x00)
limited=$(field "$(cat "$WORK/flood.out")" result-0xfe)
((${delivered:-0} >= 4 && ${delivered:-0} <= 9)) ||
  fail "the flood had ${delivered:-0} of 100 delivered: $(cat "$WORK/flood.out")"
((${limited:-0} >= 91)) || fail "only ${limited:-0} were held back: $(cat "$WORK/flood.out")"

# Four requests of 1024 copies of 255 bells each: one more message at most.
got=$(tool qtsflood bigcast "$SOCK" - qtsvictim 4)
big=$(field "$got" result-0x00)
((${big:-0} <= 1)) || fail "the big requests had ${big} copies delivered: $got"
expect "copies held back" "$(field "$got" result-0xfe)" $((4096 - ${big:-0}))

wait "$listener" || true
grep -q '^closed' "$WORK/victim.out" && fail "the victim was logged out"
from_flood=$(grep -c '^broadcast [0-9]* qtsflood Chat request from: qtsflood$' "$WORK/victim.out" || true)
from_friend=$(grep -c '^broadcast [0-9]* qtsfriend Chat request from: qtsfriend$' "$WORK/victim.out" || true)
bells=$(grep -c '^broadcast [0-9]* qtsflood \\x07' "$WORK/victim.out" || true)
expect "flood messages the victim received" "$from_flood" "$delivered"
expect "the friend's request received" "$from_friend" 1
expect "bell messages received" "$bells" "${big:-0}"
echo "PASS ($delivered of 100 delivered in 5 s)"
