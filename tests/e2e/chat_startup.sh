#!/usr/bin/env bash
# Start-up and its failures: each failure prints its exact text on standard
# output and ends with status 1; a normal start and end leaves the terminal
# as it was, with status 0.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

start_tmux
start_server

# expect_output NAME WANTED COMMAND...: the command's standard output is
# exactly WANTED (printf format) and its status is 1.
expect_failure() {
  local name=$1 wanted=$2
  shift 2
  local rc=0
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null || rc=$?
  [ "$rc" = 1 ] || fail "$name: status $rc, not 1 (stdout: $(cat "$WORK/$name.out"))"
  if ! grep -Eqx -- "$wanted" "$WORK/$name.out" || [ "$(wc -l <"$WORK/$name.out")" != 1 ]; then
    fail "$name: stdout '$(cat "$WORK/$name.out")' is not /$wanted/"
  fi
}

# NetWare: the socket named has no server behind it.
expect_failure netware-gone "Error \([0-9a-f]+\): Can't initialise NetWare library\." \
  env QUILLOR_SERVER="$WORK/nobody.sock" QUILLOR_LOGIN=alice "$BIN/quillor"

# NetWare: no server anywhere, and none can be started (no quillor-server
# beside this quillor).
mkdir -p "$WORK/lonely" "$WORK/xdg"
chmod 700 "$WORK/xdg"
cp "$BIN/quillor" "$WORK/lonely/quillor"
expect_failure netware-none "Error \([0-9a-f]+\): Can't initialise NetWare library\." \
  env -u QUILLOR_SERVER XDG_RUNTIME_DIR="$WORK/xdg" QUILLOR_LOGIN=alice "$WORK/lonely/quillor"

# IPX: the UDP address asked for is already bound by another station.
# Below the ephemeral range, so no station of a test running beside this one
# can hold it by chance.
port=$((20000 + RANDOM % 12000))
start_station holder 80 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=carol \
  QUILLOR_IPX_ADDR="127.0.0.1:$port" "$BIN/quillor"
wait_for holder 'Call Type'
expect_failure ipx-in-use "Error \([0-9a-f]{1,2}\): Can't initialise IPX\." \
  env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice QUILLOR_IPX_ADDR="127.0.0.1:$port" "$BIN/quillor"

# Unsupported mode: standard output is not a terminal. Both lines exactly.
rc=0
env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor" >"$WORK/notty.out" </dev/null || rc=$?
[ "$rc" = 1 ] || fail "not a terminal: status $rc"
printf 'Error: Unsupported video mode:-\n80 column text modes only.\n' >"$WORK/notty.want"
cmp -s "$WORK/notty.out" "$WORK/notty.want" || fail "not a terminal: stdout '$(cat "$WORK/notty.out")'"

# Narrow display: a 40-column terminal. The screen comes back first, so the
# message lands below what was there before.
start_station narrow 40 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
wait_dead narrow
[ "$(exit_status narrow)" = 1 ] || fail "narrow: status $(exit_status narrow)"
[ "$(row narrow 0)" = "before narrow" ] || fail "narrow: row 0 is '$(row narrow 0)'"
[ "$(row narrow 1)" = "second line" ] || fail "narrow: row 1 is '$(row narrow 1)'"
[ "$(row narrow 2)" = "Error: 80 column text mode required." ] || fail "narrow: row 2 is '$(row narrow 2)'"
# Then, on standard error, the fact behind it.
[ "$(row narrow 3)" = "quillor: only 40 columns; 80 needed" ] || fail "narrow: row 3 is '$(row narrow 3)'"
[ "$(row narrow 4)" = "status=1" ] || fail "narrow: row 4 is '$(row narrow 4)'"
[ -z "$(pane narrow | sed -n '6,$p' | awk 'NF')" ] ||
  fail "narrow: more on the pane than the message"

# A normal start and end: Esc, Yes.
start_station normal 80 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
wait_for normal 'Call Type'
expect_at normal 1 2 'Quillor v1.0'
expect_at normal 1 56 'Terminal chat over IPX'
keys normal Escape
wait_for normal 'Exit Quillor'
keys normal Enter
wait_dead normal
[ "$(exit_status normal)" = 0 ] || fail "normal: status $(exit_status normal)"
expect_pane_as_before normal

# Alt-F10 and Yes end it the same way; the holder goes that way too.
for s in althot holder; do
  [ "$s" = althot ] && start_station althot 80 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=bob "$BIN/quillor"
  wait_for "$s" 'Call Type'
  keys "$s" M-F10
  wait_for "$s" 'Exit Quillor'
  keys "$s" Enter
  wait_dead "$s"
  [ "$(exit_status "$s")" = 0 ] || fail "$s: status $(exit_status "$s")"
  expect_pane_as_before "$s"
done
echo PASS
