#!/usr/bin/env bash
# Start-up failures say why: each start-up row exactly as before on standard
# output, then one line on standard error with the cause, and the exit code.
# The options: --help and --version, and anything else refused with 2.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"

start_tmux
start_server

# expect_lines NAME FILE WANTED...: FILE holds exactly the lines WANTED.
expect_lines() {
  local name=$1 file=$2
  shift 2
  local want
  want=$(printf '%s\n' "$@")
  [ "$(cat "$file")" = "$want" ] || fail "$name: $(basename "$file") is '$(cat "$file")', not '$want'"
}

# run_off_terminal NAME STATUS COMMAND...: runs with both outputs in files.
run_off_terminal() {
  local name=$1 want=$2
  shift 2
  local rc=0
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null || rc=$?
  [ "$rc" = "$want" ] || fail "$name: status $rc, not $want"
}

# NetWare: the socket path, and the system's error text.
run_off_terminal netware 1 env QUILLOR_SERVER="$WORK/nobody.sock" QUILLOR_LOGIN=alice "$BIN/quillor"
expect_lines netware "$WORK/netware.out" "Error (880f): Can't initialise NetWare library."
expect_lines netware "$WORK/netware.err" \
  "quillor: cannot connect to $WORK/nobody.sock: No such file or directory"

# A socket nobody listens on.
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$WORK/dead.sock"
run_off_terminal refused 1 env QUILLOR_SERVER="$WORK/dead.sock" QUILLOR_LOGIN=alice "$BIN/quillor"
expect_lines refused "$WORK/refused.err" "quillor: cannot connect to $WORK/dead.sock: Connection refused"

# IPX: the address asked for is bound already, or is no address.
port=$((20000 + RANDOM % 20000))
python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1]))); open(sys.argv[2],"w").close(); time.sleep(30)' \
  "$port" "$WORK/held" &
HOLDER=$!
for _ in $(seq 100); do [ -e "$WORK/held" ] && break; sleep 0.05; done
run_off_terminal ipx-in-use 1 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice \
  QUILLOR_IPX_ADDR="127.0.0.1:$port" "$BIN/quillor"
kill "$HOLDER"; wait "$HOLDER" 2>/dev/null || true
expect_lines ipx-in-use "$WORK/ipx-in-use.out" "Error (f0): Can't initialise IPX."
expect_lines ipx-in-use "$WORK/ipx-in-use.err" \
  "quillor: cannot bind the IPX address 127.0.0.1:$port: Address already in use"
run_off_terminal ipx-bad 1 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice \
  QUILLOR_IPX_ADDR="127.0.0.1:99999" "$BIN/quillor"
expect_lines ipx-bad "$WORK/ipx-bad.err" \
  "quillor: the IPX address 127.0.0.1:99999 is no HOST[:PORT] with an IPv4 address of its own"

# The terminal: standard output a file.
run_off_terminal notty 1 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
expect_lines notty "$WORK/notty.out" "Error: Unsupported video mode:-" "80 column text modes only."
expect_lines notty "$WORK/notty.err" "quillor: standard output is not a terminal"

# On a terminal, with standard error in a file: TERM dumb or unset, and too
# few rows (the screen comes back first, so the row lands below the lines
# from before). The pane shows the start-up rows exactly as before.
on_terminal() {  # NAME WIDTH HEIGHT ENV...
  local name=$1 width=$2 height=$3
  shift 3
  start_station "$name" "$width" "$height" sh -c 'exec "$@" 2>"$0"' "$WORK/$name.err" \
    env "$@" QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
  wait_dead "$name"
  [ "$(exit_status "$name")" = 1 ] || fail "$name: status $(exit_status "$name")"
}
on_terminal dumb 80 25 TERM=dumb
[ "$(row dumb 2)" = "Error: Unsupported video mode:-" ] || fail "dumb: row 2 is '$(row dumb 2)'"
[ "$(row dumb 3)" = "80 column text modes only." ] || fail "dumb: row 3 is '$(row dumb 3)'"
expect_lines dumb "$WORK/dumb.err" \
  'quillor: TERM is "dumb"; the screens need a terminal that can move the cursor'
on_terminal noterm 80 25 -u TERM
expect_lines noterm "$WORK/noterm.err" \
  "quillor: TERM is not set; the screens need a terminal that can move the cursor"
on_terminal short 80 22
[ "$(row short 0)" = "before short" ] || fail "short: row 0 is '$(row short 0)'"
[ "$(row short 2)" = "Error: 23 row text mode required." ] || fail "short: row 2 is '$(row short 2)'"
[ "$(row short 3)" = "status=1" ] || fail "short: row 3 is '$(row short 3)'"
expect_lines short "$WORK/short.err" "quillor: only 22 rows; 23 needed"
# 23 rows are enough: the picker fits below the title bar.
start_station tall 80 23 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor"
wait_for tall 'Call Type'
keys tall Enter
wait_for tall 'Select User'
row tall 22 | grep -q '╚' || fail "tall: the picker's bottom is not on the last row: '$(row tall 22)'"
pane tall | grep -q 'Attempt to' && fail "tall: a library report on the screen"
keys tall Escape Escape
wait_for tall 'Exit Quillor'
keys tall Enter
wait_dead tall

# The options.
run_off_terminal help 0 "$BIN/quillor" --help
head -1 "$WORK/help.out" | grep -qx 'usage: quillor \[--lines | --help | --version\]' || fail "help: '$(cat "$WORK/help.out")'"
[ -s "$WORK/help.err" ] && fail "help: '$(cat "$WORK/help.err")' on standard error"
# It names what else steers the program, and where to read more.
for word in QUILLOR_SERVER QUILLOR_LOGIN QUILLOR_CONFIG QUILLOR_IPX_ADDR NO_COLOR /etc/quillor/quillor.conf 'quillor(1)'; do
  grep -qF -- "$word" "$WORK/help.out" || fail "help does not name $word: '$(cat "$WORK/help.out")'"
done
awk 'length > 79 { exit 1 }' "$WORK/help.out" || fail "help has lines wider than 79 columns"
run_off_terminal version 0 "$BIN/quillor" --version
expect_lines version "$WORK/version.out" "quillor 1.0"
run_off_terminal server-version 0 "$BIN/quillor-server" --version
expect_lines server-version "$WORK/server-version.out" "quillor-server 1.0"
for args in "-x" "--verbose" "somebody" "--help extra" "--lines extra"; do
  # shellcheck disable=SC2086
  run_off_terminal bad-args 2 "$BIN/quillor" $args
  [ -s "$WORK/bad-args.out" ] && fail "'$args': '$(cat "$WORK/bad-args.out")' on standard output"
  sed -n 2p "$WORK/bad-args.err" | grep -qx 'usage: quillor \[--lines | --help | --version\]' ||
    fail "'$args': standard error is '$(cat "$WORK/bad-args.err")'"
done
expect_lines operand "$WORK/bad-args.err" "quillor: takes no operands (extra)" "$(cat "$WORK/help.out")"
echo PASS
