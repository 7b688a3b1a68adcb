#!/usr/bin/env bash
# A station that reads stays logged in however much comes its way, and its
# IPX address stays its own:
# - a station that pipelines requests whose answers far exceed its buffer,
#   and reads them at a steady pace, gets every answer;
# - pipelined broadcasts of some 12 KB that fan out to a reading station
#   do not log it out;
# - an address a station held is kept for that account after it goes: a
#   station of another account cannot take it, the owner's next login can;
# - a station whose address was taken while the server was away is told so
#   when it registers again, moves to a new address by itself, and can be
#   called there.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 120

make_account qtsfwvictim
make_account qtsfwthief
make_account qtsfwcaller
for i in $(seq 5000); do printf 'u%046d\n' "$i"; done >"$WORK/users"
start_server --users-file "$WORK/users"

got=$(tool qtsfwvictim slowscan "$SOCK" 16 65536 2)
expect "pipelined whole-list scans read at a steady pace" "$got" "answered 16"

start_listener qtsfwvictim 4 "$WORK/victim.out"
tool qtsfwthief bigcast "$SOCK" - qtsfwvictim 5 >"$WORK/bigcast.out"
sent=$(field "$(cat "$WORK/bigcast.out")" sent-bytes)
((sent > 10000 && sent < 14000)) || fail "not about 12 KB sent: $(cat "$WORK/bigcast.out")"
wait "$listener" || true
grep -q '^closed' "$WORK/victim.out" && fail "the reading station was logged out"
grep -q 'not reading' "$LOG" && fail "the log says a reading station was not reading"

# The address stays the account's after its station goes.
expect "first registration" "$(tool qtsfwvictim register "$SOCK" - 00000001 7f0000017531)" "code 0x00"
expect "another account, just after" "$(tool qtsfwthief register "$SOCK" - 00000001 7f0000017531)" \
  "code 0xee"
expect "the same account again" "$(tool qtsfwvictim register "$SOCK" - 00000001 7f0000017531)" \
  "code 0x00"

# Stations in processes of their own, driven line by line.
station_start() {  # NAME ACCOUNT
  mkfifo "$WORK/$1.in"
  as "$2" env QUILLOR_SERVER="$SOCK" "$BIN/ipx-station" <"$WORK/$1.in" >"$WORK/$1.out" 2>&1 &
  BG_PIDS+=($!)
  exec {fd}>"$WORK/$1.in"
  IN_FD[$1]=$fd
  LINES[$1]=0
}

station_start victim qtsfwvictim
station_start caller qtsfwcaller
station_do victim init
init=$ANSWER
[[ $init =~ ^ok\ [0-9]+\ ([0-9a-f]{12})$ ]] || fail "victim init: $init"
node=${BASH_REMATCH[1]}
station_do caller init
[[ $ANSWER == ok* ]] || fail "caller init: $ANSWER"

# The server goes away and comes back; the thief is first to register the
# victim's address.
stop_server
start_server --users-file "$WORK/users"
tool qtsfwthief register "$SOCK" - 00000001 "$node" 60 >"$WORK/thief.out" &
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q code "$WORK/thief.out" && break; sleep 0.01; done
expect "the thief's registration" "$(cat "$WORK/thief.out")" "code 0x00"
# The victim's next calls find the server gone, then log in again; its own
# address is refused at that login.
logged_in_again() {  # NAME
  for _ in $(seq 10); do
    station_do "$1" "broadcast 1 hello"
    [[ $ANSWER == ok* ]] && return 0
    sleep 0.3
  done
  fail "$1's call after the restart: $ANSWER"
}
logged_in_again victim
logged_in_again caller
station_do caller "link qtsfwvictim"
expect "caller links to the victim" "$ANSWER" ok
station_do victim "link qtsfwcaller"
expect "victim links to the caller" "$ANSWER" ok
station_do caller "send across"
station_do victim "recv 3000"
expect "the victim's station takes the caller's packet" "$ANSWER" \
  "got $(printf 'across' | od -An -tx1 | tr -d ' \n')"
echo PASS
