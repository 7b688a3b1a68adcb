#!/usr/bin/env bash
# Looking back in a long conversation: 1,200 lines from the peer, then PgUp
# shows earlier ones with the mark on the frame, lines that keep arriving
# leave the view where it is and count on the mark, the oldest line kept is
# the 201st, and End comes back to the newest.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 240

start_fault_tmux
start_server_log "$WORK/server.log"
stations_at_menu alice bob
call alice bob

# upper SESSION: the upper pane's rows (4 to 11 on 25 rows), inside the frame.
upper() { pane "$1" | sed -n '5,12p' | sed 's/^.//; s/.$//; s/ *$//'; }
expect_upper() {
  local s=$1 first=$2 last=$3 what=$4 expected
  expected=$(seq -f 'line %g' "$first" "$last")
  for _ in $(seq 100); do
    [ "$(upper "$s")" = "$expected" ] && return 0
    sleep 0.05
  done
  diff <(echo "$expected") <(upper "$s") >&2 || true
  fail "$s: $what"
}
# lines FROM N M: FROM sends "line N" to "line M", a hundred to a command.
lines() {
  local from=$1 i=$2 last=$3 batch
  while ((i <= last)); do
    batch=()
    for ((j = 0; j < 100 && i <= last; j++, i++)); do
      batch+=("line $i" Enter)
    done
    tm send-keys -t "$from" "${batch[@]}"
    # The sender's own pane has the last; its lines reach the peer in order.
    wait_for_row "$from" 21 "^.line $((i - 1)) " 20
  done
}

lines alice 1 1200
wait_for_row bob 11 '^.line 1200 ' 10
expect_upper bob 1193 1200 "the newest eight lines"

keys bob PageUp
expect_upper bob 1186 1193 "PgUp did not look back seven lines"
wait_for_row bob 3 'bob|alice' 1
wait_for_row bob 3 ' 7 lines back, End: newest ═.$' 2

# Lines that come meanwhile: the view stays, the mark counts them.
lines alice 1201 1203
wait_for_row bob 3 ' 10 lines back, End: newest ═.$' 5
expect_upper bob 1186 1193 "new lines pulled the view away"

# As far back as it goes: the oldest kept is the 201st of 1,203 - 1,000.
keys bob PageUp PageUp PageUp PageUp PageUp PageUp PageUp PageUp PageUp PageUp
for _ in $(seq 15); do keys bob PageUp PageUp PageUp PageUp PageUp PageUp PageUp PageUp PageUp PageUp; done
expect_upper bob 204 211 "the oldest line kept is not the 204th"
wait_for_row bob 3 ' 992 lines back, End: newest ═.$' 5
keys bob PageDown
expect_upper bob 211 218 "PgDn did not come forward seven lines"

keys bob End
expect_upper bob 1196 1203 "End did not bring back the newest"
wait_for_row bob 3 '^.═+alice═+.$' 2
lines alice 1204 1204
expect_upper bob 1197 1204 "not live after End"

# Typing comes back too; what was typed is on the input line.
keys bob PageUp
wait_for_row bob 3 ' 7 lines back' 2
typed bob 'typed'
expect_upper bob 1197 1204 "typing did not bring back the newest"
wait_for_row bob 23 '^.typed ' 2
keys bob Enter

end_chat alice
told_disconnected bob
quit_station alice
quit_station bob
echo PASS
