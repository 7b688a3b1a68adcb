#!/usr/bin/env bash
# Signals and the terminal. Every signal whose default action ends the
# process ends the station with the terminal given back (the user's screen,
# cooked mode). Job control: SIGTSTP from outside gives the shell its
# terminal back, and after fg the station puts raw mode and its screen back,
# repainted, and takes keys again. A terminal that closes without a hang-up
# signal (the station is not in its session) ends the station as a hang-up
# does, logged out at once.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 240
# SIGQUIT, SIGTRAP, SIGSYS and friends dump core by default: not here.
ulimit -c 0

start_fault_tmux
start_server_log "$WORK/server.log"

pane_tty() { tm display -p -t "$1" '#{pane_tty}'; }
# cooked TTY: the line discipline is back to canonical mode with echo.
cooked() {
  local flags
  flags=$(stty -F "$1" -a 2>/dev/null | tr ' ' '\n')
  grep -qx icanon <<<"$flags" && grep -qx echo <<<"$flags" && grep -qx isig <<<"$flags"
}

# shell_station SESSION LOGIN: the program run by a shell that, once it has
# ended, prints its status and the terminal's line flags.
shell_station() {
  local cmd
  printf -v cmd '%q ' env TMPDIR="$STATION_TMP" QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN="$2" \
    "$BIN/quillor"
  tm new-session -d -s "$1" -x 80 -y 25 \
    "$cmd; echo status=\$?; stty -a | tr ' ' '\\n' | grep -x -e icanon -e echo -e isig | tr '\\n' ' '; echo; exec sleep 100000"
}

# --- Every ending signal restores the terminal.
for sig in USR1 USR2 ALRM XCPU XFSZ VTALRM PROF TRAP SYS PWR QUIT TERM PIPE STKFLT IO RTMIN RTMAX; do
  s="sig-$sig"
  shell_station "$s" carol
  wait_for "$s" 'Call Type'
  cooked "$(pane_tty "$s")" && fail "$s: the terminal was not in raw mode to begin with"
  pid=$(our_processes carol)
  [ -n "$pid" ] || fail "$s: no station process"
  kill -s "$sig" "$pid"
  num=$(kill -l "$sig")
  wait_for "$s" '^status=[0-9]+$' 5
  [ "$(exit_status "$s")" = $((128 + num)) ] ||
    fail "$s ended with status $(exit_status "$s"), not $((128 + num))"
  pane "$s" | grep -q 'Quillor v1.0' && fail "$s: the program's screen is still on the terminal"
  wait_for "$s" '^isig icanon echo *$' 2
  wait_gone "$pid"
  tm kill-window -t "$s"
done

# --- Job control, in an interactive shell with job control of its own.
tm new-session -d -s job -x 80 -y 25 \
  "env -i PATH=$PATH TERM=screen-256color HOME=$WORK PS1='$ ' bash --norc --noprofile -i"
wait_for job '^\$'
typed job "env TMPDIR=$STATION_TMP QUILLOR_SERVER=$SOCK QUILLOR_LOGIN=carol $BIN/quillor"
keys job Enter
wait_for job 'Call Type'
pid=$(our_processes carol)
[ -n "$pid" ] || fail "no station process found"
tty=$(pane_tty job)
before=$(pane job)

kill -TSTP "$pid"
for _ in $(seq 250); do
  [ "$(awk '{print $3}' "/proc/$pid/stat")" = T ] && break
  sleep 0.02
done
[ "$(awk '{print $3}' "/proc/$pid/stat")" = T ] || fail "the station did not stop"
wait_for job 'Stopped' 5
pane job | grep -q 'Quillor v1.0' && fail "the program's screen stayed up while stopped"
# The shell has its terminal (it sets the modes it reads lines in itself)
# and its own screen.
typed job 'echo shell-here'
keys job Enter
wait_for job '^shell-here$' 5

typed job 'fg'
keys job Enter
wait_screen job "$before" "not repainted after fg" 5
cooked "$tty" && fail "the terminal is not raw again after fg"
# Keys work again.
keys job Enter
wait_for job 'Select User' 5
keys job Escape
wait_gone_text job 'Select User'
keys job Escape
wait_for job 'Exit Quillor'
keys job Enter
wait_gone_text job 'Call Type' 5
typed job 'echo ended=$?'
keys job Enter
wait_for job '^ended=0$' 5
tm kill-window -t job

# --- The terminal goes away with no hang-up signal for the station.
tm new-session -d -s eof -x 80 -y 25 \
  "exec setsid -w env TMPDIR=$STATION_TMP QUILLOR_SERVER=$SOCK QUILLOR_LOGIN=alice $BIN/quillor"
wait_for eof 'Call Type'
wait_log "$WORK/server.log" 'login connection [0-9]+ \(alice\)' 5
pid=$(our_processes alice)
[ -n "$pid" ] || fail "no station process found"
tm kill-window -t eof
wait_gone "$pid" 5
wait_log "$WORK/server.log" 'logout connection [0-9]+ \(alice\)' 5

[ -z "$(our_processes)" ] || fail "processes left: $(our_processes)"
echo PASS
