#!/usr/bin/env bash
# quillor-server --status against a real server with three real stations,
# two of them in a call: each station's line, the call each is in, the
# account and process columns for root only, and the calls gone once the
# conversation has ended.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

status() { "$BIN/quillor-server" --status --socket "$SOCK"; }
expect_line() {
  local text=$1 regex=$2 what=$3
  grep -Eq -- "$regex" <<<"$text" || fail "--status shows no $what: /$regex/ in
$text"
}

start_tmux
start_server
for user in alice bob carol; do
  start_station "$user" 80 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN="$user" "$BIN/quillor"
done
for user in alice bob carol; do wait_for "$user" 'Call Type'; done

keys alice Enter
wait_for alice 'Select User'
typed alice bob
sleep 0.2
keys alice Enter
wait_for_row bob 24 'Chat request from: alice' 10
keys bob Space
keys bob Down
keys bob Enter
wait_for bob 'Select User'
typed bob alice
sleep 0.2
keys bob Enter
wait_for_row alice 3 'bob' 10
wait_for_row bob 3 'alice' 10

stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
address='[0-9A-F]{8}:[0-9A-F]{12}'
conn() { sed -n "s/^ *\([0-9]*\)  $1 .*/\1/p" <<<"$text"; }

# Root sees the account and process of each station.
text=$(status) || fail "--status failed: $text"
echo "$text"
expect_line "$text" "^quillor-server on $SOCK, up since $stamp: 3 stations logged in, 0 connecting$" "head line"
expect_line "$text" '^CONN  LOGIN  UID     PID      SINCE                ADDRESS                CALL$' "column heads"
a=$(conn alice) b=$(conn bob)
[ -n "$a" ] && [ -n "$b" ] || fail "no connection numbers for alice and bob in: $text"
expect_line "$text" "^ +$a  alice  0 +[0-9]+ +$stamp  $address  with bob \\($b\\)$" "line for alice in her call"
expect_line "$text" "^ +$b  bob    0 +[0-9]+ +$stamp  $address  with alice \\($a\\)$" "line for bob in his call"
expect_line "$text" "^ +[0-9]+  carol  0 +[0-9]+ +$stamp  ($address|-) +-$" "line for carol, in no call"
pid=$(sed -n "s/^ *$a  alice  0 *\([0-9]*\) .*/\1/p" <<<"$text")
[ "$(tr '\0' ' ' </proc/"$pid"/cmdline)" = "$BIN/quillor " ] || fail "pid $pid of alice is not her quillor"

# Another account sees who is on, not their accounts and processes.
chmod 0755 "$WORK"
if command -v setpriv >/dev/null; then
  # A copy that account may run wherever the tree is (a home of mode 0700).
  cp "$BIN/quillor-server" "$WORK/status-server"
  text=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$WORK/status-server" --status --socket "$SOCK") ||
    fail "--status as nobody failed: $text"
  expect_line "$text" '^CONN  LOGIN  SINCE                ADDRESS                CALL$' "column heads without UID and PID"
  expect_line "$text" "^ +$a  alice  $stamp  $address  with bob \\($b\\)$" "line for alice, for another account"
fi

# The call over, nobody is in one.
end_chat alice bob
for _ in $(seq 50); do
  text=$(status)
  grep -q 'with ' <<<"$text" || break
  sleep 0.1
done
expect_line "$text" "^ +$a  alice  0 +[0-9]+ +$stamp  $address +-$" "alice out of her call"
expect_line "$text" "^ +$b  bob    0 +[0-9]+ +$stamp  $address +-$" "bob out of his call"

# No server on the path: a clear error, status 1.
"$BIN/quillor-server" --status --socket "$WORK/none.sock" 2>"$WORK/err" && fail "--status without a server succeeded"
grep -q "quillor-server: no status from $WORK/none.sock: " "$WORK/err" || fail "no error line: $(cat "$WORK/err")"
echo PASS
