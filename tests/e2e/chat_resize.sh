#!/usr/bin/env bash
# A conversation in a window that changes size: from 80 x 25 to 120 x 40 the
# frame fills the window and the panes keep their lines, the half-typed line
# stays; back at 80 x 25 the screen is exactly what it was; at 70 x 20 a
# notice names the size needed and the screen comes back whole after it; a
# drag through 50 sizes in a second ends in the screen that one resize to
# its last size gives, after a few repaints, not one a size.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 120

start_fault_tmux
start_server_log "$WORK/server.log"
stations_at_menu alice bob
call alice bob

for i in 1 2 3 4 5 6 7 8 9 10; do say alice "line $i"; done
wait_for_row bob 11 '^.line 10 ' 5
for i in 1 2 3; do say bob "own $i"; done
wait_for_row bob 15 '^.own 3 ' 5
typed bob 'half typed'
wait_for_row bob 23 '^.half typed ' 2
before=$(pane bob)

tm resize-window -t bob -x 120 -y 40
wait_wide bob 120 'not drawn again at 120 x 40'
# The upper pane is 16 rows now: lines 1 to 10 from its first row, its
# divider on row 20, the lower pane from 21, the input line on 38.
for i in 1 2 3 4 5 6 7 8 9 10; do
  wait_for_row bob $((3 + i)) "^║line $i +║\$" 2
done
wait_for_row bob 3 '^╔═+alice═+╗$' 2
wait_for_row bob 20 '^╠═{58}YOU═{57}╣$' 2
wait_for_row bob 21 '^║own 1 +║$' 2
wait_for_row bob 23 '^║own 3 +║$' 2
wait_for_row bob 37 '^╠═+MESSAGE═+╣$' 2
wait_for_row bob 38 '^║half typed +║$' 2
wait_for_row bob 39 '^╚═{118}╝$' 2
[ "$(cursor_of bob)" = "11,38,1" ] || fail "cursor at $(cursor_of bob), not after the typed text"

tm resize-window -t bob -x 80 -y 25
wait_screen bob "$before" "not the screen of before back at 80 x 25"

tm resize-window -t bob -x 70 -y 20
wait_screen bob "$(small_notice 70 20)" "no notice at 70 x 20"
# What is typed while the notice shows is kept.
typed bob '!'
sleep 0.3
wait_screen bob "$(small_notice 70 20)" "the notice did not stay"
tm resize-window -t bob -x 80 -y 25
wait_for_row bob 23 '^.half typed! ' 2
keys bob BSpace
wait_screen bob "$before" "not whole again after the notice"

# What one resize to 100 x 30 shows, then the same size reached by a drag.
tm resize-window -t bob -x 100 -y 30
wait_wide bob 100 'not drawn again at 100 x 30'
sleep 0.3
reference=$(pane bob)
tm resize-window -t bob -x 80 -y 25
wait_screen bob "$before" "not the screen of before after 100 x 30"

# tmux passes a pane's new size on a few times a second however fast its
# window changes; a terminal that sends a signal for every step of a drag
# is stood in for by a SIGWINCH of our own every 10 ms while the window
# goes through its sizes (builtins only, so a busy machine stretches the
# gaps little). Each whole repaint begins with the clear counted here.
tm pipe-pane -t bob "cat >$WORK/drag.out"
bob_pid=$(pane_pid bob)
mkfifo "$WORK/never"
(
  exec 7<>"$WORK/never"
  while [ ! -e "$WORK/drag.done" ]; do
    kill -WINCH "$bob_pid" 2>/dev/null || true
    read -rt 0.01 -u 7 _ || true
  done
) &
BG_PIDS+=($!)
start=$(now_ms)
for i in $(seq 49); do
  tm resize-window -t bob -x $((80 + i % 21)) -y $((23 + i % 9))
  sleep 0.015
done
tm resize-window -t bob -x 100 -y 30
: >"$WORK/drag.done"
took=$(($(now_ms) - start))
wait_screen bob "$reference" "the drag did not end in the screen of one resize"
sleep 0.5
tm pipe-pane -t bob
repaints=$(grep -ao $'\e\\[2J' "$WORK/drag.out" | wc -l)
echo "50 resizes, a signal every 10 ms, in ${took} ms: $repaints repaints"
[ "$repaints" -ge 1 ] || fail "the drag was never repainted"
# One for every half second of the drag and one at its end.
[ "$repaints" -le $((took / 500 + 2)) ] || fail "the drag cost $repaints repaints in $took ms"

# The typed line survived it all.
tm resize-window -t bob -x 80 -y 25
wait_screen bob "$before" "not the screen of before after the drag"
typed bob ' and done'
keys bob Enter
wait_for_row alice 7 '^.half typed and done ' 5
end_chat bob
told_disconnected alice
quit_station alice
quit_station bob
echo PASS
