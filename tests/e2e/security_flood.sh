#!/usr/bin/env bash
# One account cannot flood another's station with broadcasts: the server
# passes a short burst from one account to one station and then about one
# message every 2 s, answering the rest "not delivered" (0xFE); another
# account's message still gets through at once, and a request that lists
# the station a thousand times counts as a thousand messages.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 90

make_account qtsfdvictim
make_account qtsfdflood
make_account qtsfdfriend
start_server

start_listener qtsfdvictim 12 "$WORK/victim.out"

# One every 50 ms for 5 s.
tool qtsfdflood flood "$SOCK" - qtsfdvictim 100 50 "Chat request from: qtsfdflood" >"$WORK/flood.out" &
flooder=$!
BG_PIDS+=($flooder)
sleep 1
got=$(tool qtsfdfriend flood "$SOCK" - qtsfdvictim 1 0 "Chat request from: qtsfdfriend")
expect "another account's request during the flood" "$got" "result-0x00 1"
wait "$flooder"
delivered=$(field "$(cat "$WORK/flood.out")" result-0x00)
limited=$(field "$(cat "$WORK/flood.out")" result-0xfe)
elapsed=$(field "$(cat "$WORK/flood.out")" elapsed-ms)
# The burst, then one for every 2 s the flood lasted (5 s or more).
most=$((5 + elapsed / 2000 + 1))
((${delivered:-0} >= 5 && ${delivered:-0} <= most)) ||
  fail "the flood had ${delivered:-0} of 100 delivered in $elapsed ms: $(cat "$WORK/flood.out")"
expect "held back (of $(tr "\n" " " < "$WORK/flood.out"))" "${limited:-0}" $((100 - delivered))

# Four requests of 1024 copies of 255 bells each: one more message at most.
got=$(tool qtsfdflood bigcast "$SOCK" - qtsfdvictim 4)
big=$(field "$got" result-0x00)
((${big:-0} <= 1)) || fail "the big requests had ${big} copies delivered: $got"
expect "copies held back" "$(field "$got" result-0xfe)" $((4096 - ${big:-0}))

wait "$listener" || true
grep -q '^closed' "$WORK/victim.out" && fail "the victim was logged out"
from_flood=$(grep -c '^broadcast [0-9]* qtsfdflood Chat request from: qtsfdflood$' "$WORK/victim.out" || true)
from_friend=$(grep -c '^broadcast [0-9]* qtsfdfriend Chat request from: qtsfdfriend$' "$WORK/victim.out" || true)
bells=$(grep -c '^broadcast [0-9]* qtsfdflood \\x07' "$WORK/victim.out" || true)
expect "flood messages the victim received" "$from_flood" "$delivered"
expect "the friend's request received" "$from_friend" 1
expect "bell messages received" "$bells" "${big:-0}"
echo "PASS ($delivered of 100 delivered in 5 s)"
