#!/usr/bin/env bash
# What the server holds for idle stations comes back once their output has
# gone: 200 logged-in stations each take a whole-list answer (some 256 KB),
# and once all of it has been read the server's resident memory is back
# within 10% of what it was before.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 120

# The sanitizers hold freed memory back on purpose: nothing to measure.
grep -q __asan_init "$BIN/quillor-server" && skip "a sanitized server keeps freed memory"
for i in $(seq 5000); do printf 'u%046d\n' "$i"; done >"$WORK/users"
start_server --chosen-names --users-file "$WORK/users"
mkfifo "$WORK/burst.in"
tool root burst "$SOCK" 200 station <"$WORK/burst.in" >"$WORK/burst.out" &
BG_PIDS+=($!)
exec {keep}>"$WORK/burst.in"
for _ in $(seq 1000); do grep -q '^ready' "$WORK/burst.out" && break; sleep 0.01; done
grep -q '^ready' "$WORK/burst.out" || fail "200 stations did not log in: $(cat "$WORK/burst.out")"
sleep 0.5
base=$(rss_kb "$SERVER_PID")
echo go >&"$keep"
for _ in $(seq 3000); do grep -q '^drained' "$WORK/burst.out" && break; sleep 0.01; done
grep -q '^drained' "$WORK/burst.out" || fail "the answers were not all read"
grep -q '^closed' "$WORK/burst.out" && fail "the server closed a station"
sleep 0.5
after=$(rss_kb "$SERVER_PID")
echo "resident: $base kB before, $after kB after the burst"
((after * 10 <= base * 11)) || fail "resident memory $after kB after the burst, $base kB before"
echo "PASS ($base kB -> $after kB)"
