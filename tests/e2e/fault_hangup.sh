#!/usr/bin/env bash
# The terminal of a station closed in every state: the menu, the picker, the
# wait window, the conversation, its End Chat question and a message box.
# Each state is left twice: by closing the terminal (the tmux window goes,
# the kernel hangs the line up) and by SIGHUP sent to the process alone.
# Either way the program ends, the server logs the station out at once, and
# nothing of it is left: no process, no file. A peer in a conversation with
# it is told.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 120

start_fault_tmux
start_server_log "$WORK/server.log"
# alice is the other party where a state needs one; carol is never logged in.
station alice alice
wait_for alice 'Call Type'

# into_STATE VICTIM: from the call-type menu to that state.
into_menu() { :; }
into_picker() {
  keys "$1" Enter
  wait_for "$1" 'Select User'
}
into_wait() {
  pick "$1" 1 alice
  wait_for "$1" 'Waiting For Connection\.\.\.'
  # alice gets the request; her next key would only clear it.
  wait_for_row alice 24 "Chat request from: $1"
  keys alice Space
  wait_gone_text alice 'Chat request from'
}
into_talk() {
  call alice "$1"
  say "$1" 'about to go'
  wait_for_row alice 4 '^.about to go '
}
into_query() {
  into_talk "$1"
  keys "$1" Escape
  wait_for "$1" 'End Chat'
}
into_message() {
  pick "$1" 1 carol
  wait_for "$1" 'User is not logged in\.'
}

# After the victim has gone, alice leaves whatever the state left her in:
# from a conversation she has been told that the victim went.
alice_back() {
  case $1 in
    talk | query)
      told_disconnected alice
      ;;
  esac
  wait_for alice 'Call Type'
}

expected_files() {
  (cd "$WORK" && find . -mindepth 1 | sort | tr '\n' ' ')
}
files_before=$(expected_files)

for state in menu picker wait talk query message; do
  for how in close signal; do
    victim="$state-$how"
    station "$victim" "$victim"
    wait_for "$victim" 'Call Type'
    wait_log "$WORK/server.log" "login connection [0-9]+ \\($victim\\)" 5
    "into_$state" "$victim"
    pid=$(pane_pid "$victim")
    if [ "$how" = close ]; then
      tm kill-window -t "$victim"
    else
      kill -HUP "$pid"
      wait_pane_dead "$victim"
      [ "$(pane_end "$victim")" = "signal 1" ] ||
        fail "$victim ended with $(pane_end "$victim"), not SIGHUP"
      # The terminal was put back: the program's screen is gone from it.
      pane "$victim" | grep -q 'Quillor v1.0' && fail "$victim left its screen on the terminal"
      tm kill-window -t "$victim"
    fi
    wait_gone "$pid" 5
    wait_log "$WORK/server.log" "logout connection [0-9]+ \\($victim\\)" 5
    if have_probe; then
      [ "$(logged_in "$victim")" = no ] || fail "$victim is still listed as logged in"
    fi
    [ -z "$(our_processes "$victim")" ] || fail "$victim left processes: $(our_processes "$victim")"
    [ "$(expected_files)" = "$files_before" ] ||
      fail "$victim left files: $(expected_files), before: $files_before"
    alice_back "$state"
  done
done

quit_station alice
[ -z "$(our_processes)" ] || fail "processes left: $(our_processes)"
[ "$(expected_files)" = "$files_before" ] || fail "files left: $(expected_files)"
echo PASS
