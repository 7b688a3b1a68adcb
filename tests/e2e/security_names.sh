#!/usr/bin/env bash
# Two accounts whose names differ only in case are two users: each logs in
# to an object of its own, the list shows both (the one met first in the
# password database under its own name, the other as NAME#UID), and each
# one's call request names it, not the other.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 60

make_account qtscase
make_account QTSCASE --badname
upper_uid=$(id -u QTSCASE)
start_server

lower=$(tool qtscase login "$SOCK")
upper=$(tool QTSCASE login "$SOCK")
[[ $lower =~ ^login\ [0-9]+\ ([0-9a-f]{8})\ qtscase$ ]] || fail "qtscase logged in as: $lower"
lower_id=${BASH_REMATCH[1]}
[[ $upper =~ ^login\ [0-9]+\ ([0-9a-f]{8})\ QTSCASE#$upper_uid$ ]] ||
  fail "QTSCASE logged in as: $upper"
upper_id=${BASH_REMATCH[1]}
[ "$lower_id" != "$upper_id" ] || fail "both accounts share object $lower_id"

listed=$(tool root scan "$SOCK" | awk '{print $2, $3}' | grep -i 'qtscase')
expect "the pair as listed" "$(tr '\n' '|' <<<"$listed")" \
  "$lower_id qtscase|$upper_id QTSCASE#$upper_uid|"

# Each station's own name, as the chat reads it for its request, and the
# connection numbers of each name.
start_listener qtscase 3 "$WORK/lower.out"
got=$(tool QTSCASE flood "$SOCK" - qtscase 1 0 "Chat request from: QTSCASE#$upper_uid")
expect "the request from QTSCASE to qtscase" "$got" "result-0x00 1"
wait "${BG_PIDS[-1]}" || true
expect "what qtscase received, and from whom" "$(grep broadcast "$WORK/lower.out" | cut -d' ' -f3-)" \
  "QTSCASE#$upper_uid Chat request from: QTSCASE#$upper_uid"
echo PASS
