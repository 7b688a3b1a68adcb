#!/usr/bin/env bash
# The address a station held is kept for its account a while after it has
# gone (so it finds it free when it comes back), but one account keeps only
# a few: an account that registers every port of 127.0.0.1 the system hands
# out, one connection each, and closes, starves no other station. Another
# account's station then starts (IPX too), and the attacker's last address
# is still kept for it.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 200
[ -x "$BIN/ipx-station" ] || skip "no ipx-station helper in $BIN"

make_account qtsakatk
make_account qtsakusr
start_server

read -r first last </proc/sys/net/ipv4/ip_local_port_range
server_rss=$(rss_kb "$SERVER_PID")
got=$(tool qtsakatk addrflood "$SOCK" "$first" "$last")
echo "attacker: $got" >&2
[ "$(field "$got" registered)" -ge $((last - first)) ] || fail "the attacker's flood did not go through: $got"
grown=$(($(rss_kb "$SERVER_PID") - server_rss))
# The sanitizers hold freed memory back on purpose: its growth says nothing
# there, the rest of the test still does.
if ! grep -q __asan_init "$BIN/quillor-server"; then
  ((grown < 1024)) || fail "the server grew by $grown kB keeping one account's addresses"
fi

# The victim's station, started the way a user's is.
mkfifo "$WORK/victim.in"
mapfile -t sanitizers < <(sanitizer_env)
setpriv --reuid=qtsakusr --regid=qtsakusr --init-groups --reset-env -- \
  env -u XDG_RUNTIME_DIR HOME=/home/qtsakusr QUILLOR_SERVER="$SOCK" "${sanitizers[@]}" \
  "$BIN/ipx-station" <"$WORK/victim.in" >"$WORK/victim.out" 2>"$WORK/victim.err" &
BG_PIDS+=($!)
exec {fd}>"$WORK/victim.in"
IN_FD[victim]=$fd
LINES[victim]=0
station_do victim init
[[ $ANSWER == ok* ]] || fail "the victim's station did not start: '$ANSWER' $(cat "$WORK/victim.err")"
station_do victim quit

# The attacker's own last address is still kept for it, from others.
node=$(printf '7f000001%04x' "$last")
got=$(tool qtsakusr register "$SOCK" - 00000000 "$node")
expect "another account registering the attacker's last address" "$got" "code 0xee"
got=$(tool qtsakatk register "$SOCK" - 00000000 "$node")
expect "the attacker registering its own last address again" "$got" "code 0x00"
echo "PASS (server grew $grown kB; the victim started)"
