#!/usr/bin/env bash
# Every way a station can leave a conversation, each in a fresh call: alice
# stays, bob leaves. Whichever way bob goes (Esc and Yes, the exit question
# reached from inside the call, Ctrl-C, a hang-up, SIGTERM, SIGKILL), alice
# shows "Recipient Has Disconnected." and after Esc is back in "Call Type". The
# time from bob's going to alice's message is printed for each way.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 180

start_fault_tmux
start_server_log "$WORK/server.log"
station alice alice
wait_for alice 'Call Type'

# leave_WAY SESSION: bob goes that way; returns once it is on its way.
leave_esc_yes() {
  keys "$1" Escape
  wait_for "$1" 'End Chat'
  mark=$(now_ms)
  keys "$1" Enter
}
# A message box inside the call lets the exit hot key act again once it
# closes; Alt-F10 and Yes then end the program from inside the call.
leave_exit_query() {
  keys "$1" F11
  wait_for "$1" 'Free Stack Space: [0-9]+'
  keys "$1" Escape
  wait_gone_text "$1" 'Free Stack Space'
  keys "$1" M-F10
  wait_for "$1" 'Exit Quillor'
  mark=$(now_ms)
  keys "$1" Enter
}
leave_ctrl_c() { mark=$(now_ms); keys "$1" C-c; }
leave_sighup() { mark=$(now_ms); kill -HUP "$(pane_pid "$1")"; }
leave_sigterm() { mark=$(now_ms); kill -TERM "$(pane_pid "$1")"; }
leave_sigkill() { mark=$(now_ms); kill -KILL "$(pane_pid "$1")"; }

# alice calls bob at the station in SESSION, which accepts.
call_bob() {
  local session=$1
  pick alice 1 bob
  wait_for alice 'Waiting For Connection\.\.\.'
  wait_for "$session" 'Chat request from: alice'
  keys "$session" Space
  wait_gone_text "$session" 'Chat request from'
  pick "$session" 2 alice
  wait_for_row alice 3 bob 5
  wait_for_row "$session" 3 alice 5
}

# How the pane's program must have ended for each way.
declare -A ENDING=(
  [esc_yes]=stays [exit_query]=0 [ctrl_c]="signal 2" [sighup]="signal 1"
  [sigterm]="signal 15" [sigkill]="signal 9"
)

n=0
for way in esc_yes exit_query ctrl_c sighup sigterm sigkill; do
  n=$((n + 1))
  bob="bob$n"
  station "$bob" bob
  wait_for "$bob" 'Call Type'
  call_bob "$bob"
  say alice "round $n"
  wait_for_row "$bob" 4 "^.round $n "
  say "$bob" "here $n"
  wait_for_row alice 4 "^.here $n "

  "leave_$way" "$bob"
  # Polled every few milliseconds: the figure is an upper bound.
  for _ in $(seq 2000); do
    pane alice | grep -q 'Recipient Has Disconnected\.' && break
    sleep 0.002
  done
  told=$(now_ms)
  pane alice | grep -q 'Recipient Has Disconnected\.' ||
    fail "$way: alice was never told that bob went"
  echo "left by $way: the peer was told in $((told - mark)) ms"

  keys alice Escape
  menu_back alice 'Recipient Has Disconnected'
  pane alice | grep -q 'Call Type' || fail "$way: alice is not back in Call Type"

  if [ "${ENDING[$way]}" = stays ]; then
    wait_for "$bob" 'Call Type'
    quit_station "$bob"
  else
    wait_pane_dead "$bob"
    [ "$(pane_end "$bob")" = "${ENDING[$way]}" ] ||
      fail "$way: bob ended with $(pane_end "$bob"), not ${ENDING[$way]}"
    # The terminal was given back, whatever ended the program, but for
    # SIGKILL, which leaves no chance.
    if [ "$way" != sigkill ]; then
      pane "$bob" | grep -q 'Quillor v1.0' && fail "$way: bob left its screen on the terminal"
    fi
  fi
  # The next bob starts only once the server has logged this one out.
  for _ in $(seq 250); do
    [ "$(grep -c 'logout connection [0-9]* (bob)' "$WORK/server.log")" -ge "$n" ] && break
    sleep 0.02
  done
  [ "$(grep -c 'logout connection [0-9]* (bob)' "$WORK/server.log")" -ge "$n" ] ||
    fail "$way: bob was never logged out"
  tm kill-window -t "$bob"
done

quit_station alice
[ -z "$(our_processes)" ] || fail "processes left: $(our_processes)"
echo PASS
