#!/usr/bin/env bash
# One account cannot lock others out of the shared server: connections that
# do not log in are closed after the login time, an account holds at most
# its share of connections (further ones are closed at once), and another
# account's login is answered while all that goes on.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 120

make_account qtslklock
make_account qtslkuser
# Few descriptors, so that the attack reaches the limit with little effort.
command -v prlimit >/dev/null || skip "no prlimit"
SERVER_PREFIX=(prlimit --nofile=200:200 --)
start_server --login-timeout 3 --max-per-account 50

tool qtslklock hold "$SOCK" 400 30 >"$WORK/hold.out" &
holder=$!
BG_PIDS+=($holder)
for _ in $(seq 500); do grep -q opened "$WORK/hold.out" && break; sleep 0.01; done
sleep 0.3

# A real user's login while the attacker holds every connection it can.
got=$(tool qtslkuser timedlogin "$SOCK" - 3)
expect "logins of another account during the attack" \
  "$(awk '{print $1, $3}' <<<"$got" | tr '\n' '|')" "login 0x00|login 0x00|login 0x00|"

# The attacker's connections: all closed, those past its share at once and
# the rest at the login time.
wait "$holder"
opened=$(field "$(cat "$WORK/hold.out")" opened)
closed=$(field "$(cat "$WORK/hold.out")" closed)
expect "attacker connections closed by the server" "$closed" "$opened"
grep -q 'past its share\|login time' "$LOG" || fail "the server did not say why it closed them"
over=$(grep -c 'cannot accept' "$LOG" || true)
((over <= 5)) || fail "$over 'cannot accept' lines in the log"
echo "PASS ($opened held, all closed)"
