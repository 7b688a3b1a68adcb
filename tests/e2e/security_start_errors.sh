#!/usr/bin/env bash
# A station whose configured server cannot be used ends start-up with the
# cause, in one line, instead of going to another server or trying for
# ever; and what it prints of outside text (a configuration line, a
# server's address) shows control bytes written out, never the bytes. Run
# as a plain account, so that no permission is waived.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 120

make_account qtsseusr
start_server
uid=$(id -u qtsseusr)

# start NAME [VAR=VALUE...]: the station off a terminal as the account; its
# standard output and error in NAME.out and NAME.err; must end with 1.
start() {
  local name=$1 rc=0
  shift
  as qtsseusr env QUILLOR_LOGIN=qtsseusr "$@" "$BIN/quillor" </dev/null \
    >"$WORK/$name.out" 2>"$WORK/$name.err" || rc=$?
  [ "$rc" = 1 ] || fail "$name: status $rc ($(cat "$WORK/$name.out" "$WORK/$name.err"))"
}
# expect_start NAME CAUSE...: the NetWare row, then exactly the lines CAUSE
# (each after "quillor: ") on standard error, with no control byte in them.
expect_start() {
  local name=$1 want
  shift
  expect "$name: standard output" "$(cat "$WORK/$name.out")" \
    "Error (880f): Can't initialise NetWare library."
  want=$(printf 'quillor: %s\n' "$@")
  expect "$name: standard error" "$(cat "$WORK/$name.err")" "$want"
  if LC_ALL=C grep -q '[[:cntrl:]]' "$WORK/$name.err"; then
    fail "$name: a control byte reached the terminal: $(od -c "$WORK/$name.err" | head)"
  fi
  [ -e "/tmp/quillor-$uid/server.sock" ] && fail "$name: a private server was started instead"
  return 0
}
neither="is neither an absolute socket path nor ssh://[USER@]HOST[:PORT][/SOCKET]"

# A configuration file named on purpose that is not there.
start missing QUILLOR_CONFIG="$WORK/none.conf"
expect_start missing "QUILLOR_CONFIG names $WORK/none.conf: No such file or directory"

# A bad server line, behind a key that would retitle and clear the screen.
printf 'title\033]0;pwned\007\033[2J = x\nserver = relative.sock\n' >"$WORK/bad.conf"
chmod 0644 "$WORK/bad.conf"
start badline QUILLOR_CONFIG="$WORK/bad.conf"
expect_start badline \
  "$WORK/bad.conf:1: unknown key \"title\\x1b]0;pwned\\x07\\x1b[2J\"" \
  "$WORK/bad.conf:2: server $neither"

# QUILLOR_SERVER that is no server address: another scheme, a relative path.
: >"$WORK/empty.conf"
chmod 0644 "$WORK/empty.conf"
start tcp QUILLOR_CONFIG="$WORK/empty.conf" QUILLOR_SERVER=$'tcp://fs:4000\e[2J'
expect_start tcp "QUILLOR_SERVER $neither: tcp://fs:4000\\x1b[2J"
start relative QUILLOR_CONFIG="$WORK/empty.conf" QUILLOR_SERVER=server.sock
expect_start relative "QUILLOR_SERVER $neither: server.sock"

# A socket whose folder is missing.
start nodir QUILLOR_CONFIG="$WORK/empty.conf" QUILLOR_SERVER="$WORK/nodir/server.sock"
expect_start nodir \
  "cannot connect to $WORK/nodir/server.sock: its folder $WORK/nodir: No such file or directory"

# The configured server's socket closed to this account (mode 0644): no
# server that is away, to be tried for ever.
chmod 0644 "$SOCK"
printf 'server = %s\n' "$SOCK" >"$WORK/shared.conf"
chmod 0644 "$WORK/shared.conf"
start denied QUILLOR_CONFIG="$WORK/shared.conf"
expect_start denied "cannot connect to $SOCK: Permission denied"
# The server's lines too: a socket path and an option that would retitle
# the terminal.
for args in "--socket $WORK/"$'\e]0;pwned\a'"/server.sock" $'--users=\e[2J'; do
  # shellcheck disable=SC2086
  as qtsseusr "$BIN/quillor-server" $args </dev/null >"$WORK/server.out" 2>"$WORK/server.err" &&
    fail "quillor-server $args started"
  [ -s "$WORK/server.err" ] || fail "quillor-server $args said nothing"
  if LC_ALL=C grep -q '[[:cntrl:]]' "$WORK/server.err"; then
    fail "quillor-server $args: a control byte reached the terminal: $(od -c "$WORK/server.err" | head)"
  fi
  grep -qF '\x1b' "$WORK/server.err" || fail "quillor-server $args: $(cat "$WORK/server.err")"
done
echo PASS
