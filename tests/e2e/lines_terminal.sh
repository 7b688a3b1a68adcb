#!/usr/bin/env bash
# The line mode on a real terminal (a tmux pane) under LANG=C, called by a
# station of the test's own (ipx-station as bob) that sends escape
# sequences, a bell and a character the C charset has no byte for: they
# show visibly, as ^[ and ^G and a stand-in; the program writes no escape
# sequence of its own (no cursor move, no colour, no redraw); the
# terminal's echo of what is typed stays as it is; the pane reads as the
# transcript it is.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 90
have_probe || { echo "SKIP: no ipx-station helper in $BIN"; exit 77; }

start_fault_tmux
start_server_log "$WORK/server.log"
printf -v cmd '%q ' env -i HOME="$WORK" PATH=/usr/bin:/bin TERM=screen-256color LANG=C LC_ALL=C \
  TMPDIR="$STATION_TMP" QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor" --lines
tm new-session -d -s alice -x 100 -y 40 "exec $cmd"
tm pipe-pane -t alice "cat >$WORK/alice.raw"
wait_for alice 'Call Type \(1, 2 or 0\): ?$'

# bob: ipx-station, driven through a pipe, its answers in a file.
mkfifo "$WORK/bob.in"
env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=bob "$BIN/ipx-station" <"$WORK/bob.in" >"$WORK/bob.out" 2>&1 &
BG_PIDS+=($!)
exec 4>"$WORK/bob.in"
# bob_says COMMAND EXPECTED: the command, then until its answer is the last line.
bob_says() {
  printf '%b\n' "$1" >&4
  for _ in $(seq 100); do
    [[ $(tail -n 1 "$WORK/bob.out") == $2 ]] && return 0
    sleep 0.05
  done
  fail "ipx-station answered '$(tail -n 1 "$WORK/bob.out")' to '$1'"
}
bob_says init 'ok *'

typed alice 1; keys alice Enter
wait_for alice 'Select User \(name or number, empty to go back\): ?$'
typed alice bob; keys alice Enter
wait_for alice '^     \[ENTER\] To Cancel$'
bob_says 'link alice' ok
bob_says 'send CONNECT' ok
bob_says 'recv 3000' 'got 41434b'  # ACK
wait_for alice '^Talking to bob; /end \(or Esc, Enter\) ends the chat\.$'

# Escape sequences that would clear the screen and colour it, a bell, and
# code page 437's e acute (0x82), which ASCII lacks.
bob_says 'send \x1b[2J\x1b[31mred\x07 and caf\x82' ok
wait_for alice '^bob: \^\[\[2J\^\[\[31mred\^G and caf\?$'
typed alice 'hi there'; keys alice Enter
bob_says 'recv 3000' 'got 6869207468657265'  # hi there
bob_says 'send ENDCHAT' ok
wait_for alice '^Recipient Has Disconnected\.$'
wait_for alice 'Call Type \(1, 2 or 0\): ?$'
typed alice 0; keys alice Enter
wait_for alice 'Exit Quillor \(Y/n\)\? ?$'
keys alice Enter
wait_pane_dead alice
[ "$(pane_end alice)" = 0 ] || fail "alice ended with $(pane_end alice)"
bob_says quit '*'

grep -q $'\e' "$WORK/alice.raw" && {
  cat -v "$WORK/alice.raw" >&2
  fail "an escape sequence reached the terminal"
}
grep -q $'\a' "$WORK/alice.raw" && fail "a bell reached the terminal"

users=$(tm capture-pane -p -S - -t alice | sed -n '/^Select User$/,/^Select User (/p' | sed '1d;$d')
expected=$(
  printf '%s\n' 'Quillor v1.0, line by line' 'Call Type' '  1 Make Call' '  2 Accept Call' '  0 Exit'
  echo 'Call Type (1, 2 or 0): 1'
  echo 'Select User'
  echo "$users"
  echo 'Select User (name or number, empty to go back): bob'
  echo 'Waiting For Connection...'
  echo '     [ENTER] To Cancel'
  echo 'Talking to bob; /end (or Esc, Enter) ends the chat.'
  echo 'bob: ^[[2J^[[31mred^G and caf?'
  echo 'hi there'
  echo 'Recipient Has Disconnected.'
  printf '%s\n' 'Call Type' '  1 Make Call' '  2 Accept Call' '  0 Exit'
  echo 'Call Type (1, 2 or 0): 0'
  echo 'Exit Quillor (Y/n)? '
)
# The pane's history too, without tmux's own word on the dead pane; $( )
# drops the blank rows at the end.
got=$(tm capture-pane -p -S - -t alice | grep -v '^Pane is dead')
if [ "$(sed 's/ *$//' <<<"$got")" != "$(sed 's/ *$//' <<<"$expected")" ]; then
  diff <(echo "$expected") <(echo "$got") >&2 || true
  fail "the pane is not the transcript"
fi
echo PASS
