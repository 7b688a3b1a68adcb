#!/usr/bin/env bash
# A station flooded, in the middle of a conversation, with 10,000 datagrams
# from a third process on its UDP port: its keys are still taken at once,
# lines still go both ways, nothing of the flood reaches the screen, and the
# peer's lines that are shown are each shown once, in the order sent.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 90

# 60 rows: the upper pane holds 26 lines, enough for every line of the test
# (1 + 20 + 1 + 3).
H=60
top=$(((H - 8) / 2))
up_first=4 up_last=$((3 + top))
low_first=$((top + 5))
input_row=$((H - 2))

start_fault_tmux
start_server_log "$WORK/server.log"
station alice alice 80 "$H"
station bob bob 80 "$H"
wait_for alice 'Call Type'
wait_for bob 'Call Type'
call alice bob
say alice 'before the flood'
wait_for_row bob "$up_first" '^.before the flood '

port=$(udp_port "$(pane_pid bob)") || fail "no UDP port found for bob"
flood "$port" 10000 "$WORK/flood.done" &
BG_PIDS+=($!)
flooder=$!

# While it lasts: alice sends numbered lines, paced by her own screen; bob
# types every few lines, and his line must show in his own pane at once.
slowest=0 during=0
for n in $(seq 1 20); do
  [ -e "$WORK/flood.done" ] || during=$n
  say alice "peer $n"
  wait_for_row alice $((low_first + n)) "^.peer $n " 5
  if ((n % 4 == 0)); then
    start=$(now_ms)
    say bob "bob $((n / 4))"
    wait_for_row bob $((low_first + n / 4 - 1)) "^.bob $((n / 4)) " 2
    took=$(($(now_ms) - start))
    ((took > slowest)) && slowest=$took
  fi
done
((during >= 5)) || fail "the flood was over after $during lines: too short to tell anything"
wait "$flooder" || true
[ -e "$WORK/flood.done" ] || fail "the flooder did not finish"
kill -0 "$(pane_pid bob)" 2>/dev/null || fail "bob died in the flood"

# After it (once bob has read what the kernel still held for him: lines that
# find his buffer full are lost, as on a busy wire), both ways as before.
wait_drained "$port" 10
say alice 'after the flood'
wait_for bob '^.after the flood ' 5
# Three lines at once, as fast as alice's keys go: each one shows, with no
# further key or packet to wake bob's station.
tm send-keys -t alice -l 'burst 1' \; send-keys -t alice Enter \; \
  send-keys -t alice -l 'burst 2' \; send-keys -t alice Enter \; \
  send-keys -t alice -l 'burst 3' \; send-keys -t alice Enter
wait_for bob '^.burst 3 ' 3
say bob 'bob after'
wait_for_row alice 9 '^.bob after ' 5

# bob's upper pane: the first line, the peer's lines each once and in order,
# the last four; not one byte of the flood.
pane bob | grep -q FLOOD && fail "the flood reached bob's screen"
mapfile -t upper < <(pane bob | sed -n "$((up_first + 1)),$((up_last + 1))p" |
  sed -e 's/^.//' -e 's/.$//' -e 's/ *$//' | awk 'NF')
[ "${upper[0]}" = 'before the flood' ] || fail "bob's first upper line is '${upper[0]}'"
[ "$(printf '%s|' "${upper[@]: -4}")" = 'after the flood|burst 1|burst 2|burst 3|' ] ||
  fail "bob's last upper lines are '$(printf '%s|' "${upper[@]: -4}")'"
last=0 shown=0
for line in "${upper[@]:1:${#upper[@]}-5}"; do
  [[ $line =~ ^peer\ ([0-9]+)$ ]] || fail "bob shows a line nobody sent: '$line'"
  n=${BASH_REMATCH[1]}
  ((n > last)) || fail "bob shows 'peer $n' after 'peer $last'"
  last=$n
  shown=$((shown + 1))
done
# alice was not flooded: she has every line of bob's, in order.
for k in 1 2 3 4 5; do
  expect_at alice $((up_first + k - 1)) 1 "bob $k"
done

end_chat bob
told_disconnected alice
quit_station alice
quit_station bob
echo "PASS ($during of 20 peer lines sent during the flood, $shown shown; slowest own line ${slowest} ms)"
