#!/usr/bin/env bash
# The hold a station through SSH gets when its link drops is no way to lock
# others out: an account that passes itself off as a relay (the name a
# relay once bound, HOLD ON DROP asked) and logs in and closes as fast as it
# can holds no more than its share of connections, so other accounts' logins
# and root's still go through; and an account that binds the names the next
# relays would bind takes nothing from them: a real relay's station whose
# link drops is still held for its return.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 200

make_account qtsrhatk
make_account qtsrhusr
start_server

# One attacker process that logs in and closes 2000 times in a row: no
# more of its connections are held than its share (32).
got=$(tool qtsrhatk holdflood "$SOCK" 2000 40000 wait)
echo "attacker: $got" >&2
# Connection numbers are handed out lowest first: the next login's number
# tells how many are held.
got=$(tool qtsrhusr login "$SOCK")
held=$(($(awk '{ print $2 }' <<<"$got") - 1))
((held <= 32)) || fail "$held connections of one account were held for their return ($got)"

# Four at once, without end; another account's logins and root's while they
# run and right after.
for i in 0 1 2 3; do
  tool qtsrhatk holdflood "$SOCK" 17000 $((i * 17000)) wait >"$WORK/flood$i.out" &
  BG_PIDS+=($!)
  floods[i]=$!
done
sleep 2
during=$(tool qtsrhusr timedlogin "$SOCK" - 3)
during_root=$(tool root timedlogin "$SOCK" - 2)
for i in 0 1 2 3; do wait "${floods[i]}" || true; done
after=$(tool qtsrhusr timedlogin "$SOCK" - 3)
cat "$WORK"/flood*.out >&2
expect "logins of another account during the flood" \
  "$(awk '{print $1, $3}' <<<"$during" | tr '\n' '|')" "login 0x00|login 0x00|login 0x00|"
expect "logins of root during the flood" "$(awk '{print $1, $3}' <<<"$during_root" | tr '\n' '|')" \
  "login 0x00|login 0x00|"
expect "logins of another account after the flood" \
  "$(awk '{print $1, $3}' <<<"$after" | tr '\n' '|')" "login 0x00|login 0x00|login 0x00|"

# The names of the next relays taken by the attacker: a real relay run as
# the user (as SSH runs it) is still held when its link drops.
tool qtsrhatk squat "$SOCK" 3000 60 >"$WORK/squat.out" &
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q squatting "$WORK/squat.out" && break; sleep 0.02; done
grep -q squatting "$WORK/squat.out" || fail "the squatter never bound its names"

exec {relay_in}> >(tool qtsrhusr relayed "$SOCK" "$BIN/quillor-server" 00000001 0a0000024077 \
  >"$WORK/relayed.out" 2>&1)
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q ready "$WORK/relayed.out" && break; sleep 0.02; done
conn=$(field "$(cat "$WORK/relayed.out")" ready)
[ -n "$conn" ] || fail "the relayed station never logged in: $(cat "$WORK/relayed.out")"

exec {watch_in}> >(tool root watch "$SOCK" - "$conn" 20 >"$WORK/watch.out" 2>&1)
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q watching "$WORK/watch.out" && break; sleep 0.02; done
grep -q watching "$WORK/watch.out" || fail "the watcher never watched: $(cat "$WORK/watch.out")"

echo >&"$watch_in"
echo >&"$relay_in"
for _ in $(seq 1500); do grep -Eq 'logged-out|none|closed' "$WORK/watch.out" && break; sleep 0.02; done
told=$(awk '$1 == "logged-out" { print $3 }' "$WORK/watch.out")
[ -n "$told" ] || fail "the watcher was never told: $(cat "$WORK/watch.out")"
((told >= 8000)) || fail "the relayed station's watcher was told after $told ms: it was not held"
grep -Eq "link lost connection $conn \\(qtsrhusr\\): held 10 s" "$LOG" ||
  fail "no hold in the log for the relayed station"
echo "PASS ($held held of the flood; the relayed station held, its watcher told after $told ms)"
