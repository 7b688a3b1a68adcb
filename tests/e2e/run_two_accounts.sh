#!/usr/bin/env bash
# What README's set-up says, on a host where no shared server runs: each
# account runs `scripts/run` from a clone in its own home (of mode 0700).
# Without root, the station comes up on its account's private server and
# says so in the title bar, and a call to another account says why it
# cannot reach them. Once root has run `scripts/run`, which starts the
# host's shared server from its build (as its own account, not root), two
# accounts' `scripts/run` meet there: one calls the other and they chat.
# Neither account leaves a server of its own running for the other.
#
# The host is a copy: an overlay of / in a mount and PID namespace of the
# test's own, with /run and /tmp empty, so the accounts useradd makes, the
# shared server and every process started go with the namespace, whatever
# way the test ends. Root and overlayfs are needed; without them the test
# is skipped.
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
. "$HERE/e2e_lib.bash"

if [ "${2:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || skip "making accounts needs root"
  for tool in unshare chroot tmux useradd runuser setpriv setsid pgrep systemd-socket-activate cmake ninja; do
    command -v "$tool" >/dev/null || skip "$tool not found"
  done
  RUN_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillor-run.XXXXXX")
  trap 'rm -rf "$RUN_WORK"' EXIT
  export RUN_WORK
  unshare --mount --pid --fork --propagation private bash "$0" "$1" --inside
  exit $?
fi

# --- inside the namespace -------------------------------------------------
. "$HERE/chat_lib.bash"
copy_of_root "$RUN_WORK"
tm() { chroot "$ROOT" tmux -L "$TMUX_NAME" -f /dev/null "$@"; }
[ ! -e "$ROOT/run/quillor" ] || fail "the copy has a /run/quillor"

# clone_to DIR OWNER: the source tree as a fresh clone has it, no build.
clone_to() {
  local dir=$1 owner=$2
  mkdir -p "$ROOT$dir"
  if git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$SRC" && git ls-files -z -co --exclude-standard | xargs -0 cp --parents -t "$ROOT$dir")
  else
    (cd "$SRC" && tar -c --exclude='./build*' . | tar -x -C "$ROOT$dir")
  fi
  in_root chown -R "$owner:" "$dir"
}

ALICE=runalice
BOB=runbob
# Ids far from those the host gives its own accounts: tests beside this one
# end every process of the accounts they make by id, and must not take ours
# for theirs.
uid=59170
for user in $ALICE $BOB; do
  while in_root getent passwd "$uid" >/dev/null || in_root getent group "$uid" >/dev/null; do
    uid=$((uid + 1))
  done
  in_root useradd -m -u "$uid" -U -K HOME_MODE=0700 -s /bin/bash "$user" || fail "useradd $user"
  uid=$((uid + 1))
  [ "$(stat -c %a "$ROOT/home/$user")" = 700 ] || fail "/home/$user is not 0700"
  clone_to "/home/$user/quillor" "$user"
done
clone_to /root/quillor root

# run_as SESSION USER: README's `scripts/run` in a terminal of its own, with
# nothing but the environment a login gives.
run_as() {
  local session=$1 user=$2 home
  home=$(in_root getent passwd "$user" | cut -d: -f6)
  start_station "$session" 80 25 runuser -u "$user" -- env -i HOME="$home" USER="$user" \
    LOGNAME="$user" TERM=screen-256color PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    bash -c 'cd ~/quillor && exec scripts/run'
}
processes_of() { in_root pgrep -u "$1" || true; }

start_tmux

# 1. No shared server and no root: alice is on a server of her own.
run_as alone $ALICE
wait_for alone 'Call Type' 120
expect_at alone 1 45 'Private server: this account only'
keys alone Enter
wait_for alone 'Select User'
typed alone $BOB
sleep 0.2
keys alone Enter
wait_for alone 'User is not logged in\.' 5
wait_for alone "This is your account's own server:" 1
wait_for alone 'no shared server runs on this host,' 1
wait_for alone 'so other accounts cannot reach you\.' 1
keys alone Escape
wait_for alone 'Call Type'
exit_station alone
# (the pane wraps the line at 80 columns)
pane alone | tr -d '\n' | grep -q 'no shared file server runs on this host, so no other account can call' ||
  fail "scripts/run did not say why: $(pane alone)"
# Her private server lives on a while by itself; it would serve only her.
alice_uid=$(in_root id -u $ALICE)
private_socket=$ROOT/tmp/quillor-$alice_uid/server.sock
[ -S "$private_socket" ] || fail "no private server socket at /tmp/quillor-$alice_uid"
[ "$(stat -c %a "$(dirname "$private_socket")")" = 700 ] || fail "the private socket's folder is not 0700"
for pid in $(processes_of $ALICE); do kill "$pid"; done
for _ in $(seq 50); do
  [ -z "$(processes_of $ALICE)" ] && break
  sleep 0.1
done
[ -z "$(processes_of $ALICE)" ] || fail "alice's private server did not end"

# 2. Root's scripts/run starts the shared server from its build.
run_as admin root
wait_for admin 'Call Type' 120
expect_at admin 1 56 'Terminal chat over IPX'
exit_station admin
pane admin | tr -d '\n' | grep -q "the host's shared file server listens on /run/quillor/server.sock" ||
  fail "scripts/run as root did not start the shared server: $(pane admin)"
[ "$(stat -c '%a %U' "$ROOT/run/quillor")" = "755 root" ] || fail "/run/quillor: $(stat -c '%a %U' "$ROOT/run/quillor")"
[ "$(stat -c '%a %U' "$ROOT/run/quillor/server.sock")" = "666 root" ] ||
  fail "server.sock: $(stat -c '%a %U' "$ROOT/run/quillor/server.sock")"
server_pid=$(cat "$ROOT/run/quillor/server.pid")
server_uid=$(stat -c %u "$ROOT/proc/$server_pid")
[ "$server_uid" != 0 ] && ! in_root getent passwd "$server_uid" >/dev/null ||
  fail "the shared server runs as uid $server_uid, not an account of its own"

# 3. Two accounts' scripts/run meet on it, and chat.
run_as alice $ALICE
run_as bob $BOB
wait_for alice 'Call Type' 120
wait_for bob 'Call Type' 120
expect_at alice 1 56 'Terminal chat over IPX'
expect_at bob 1 56 'Terminal chat over IPX'
keys alice Enter
wait_for alice 'Select User'
typed alice $BOB
sleep 0.2
keys alice Enter
wait_for alice 'Waiting For Connection\.\.\.'
wait_for_row bob 24 "Chat request from: $ALICE" 10
keys bob Space
keys bob Down
keys bob Enter
wait_for bob 'Select User'
typed bob $ALICE
sleep 0.2
keys bob Enter
wait_for_row alice 3 "$BOB" 10
wait_for_row bob 3 "$ALICE" 10
typed alice 'hello across accounts'
keys alice Enter
wait_for_row bob 4 '^.hello across accounts' 5
typed bob 'hello back'
keys bob Enter
wait_for_row alice 4 '^.hello back' 5
text=$(in_root runuser -u $ALICE -- /home/$ALICE/quillor/build/bin/quillor-server --status 2>&1) ||
  fail "--status: $text"
grep -Eq "^ +[0-9]+  $ALICE  .*with $BOB \\([0-9]+\\)\$" <<<"$text" || fail "--status: $text"
end_chat alice bob
exit_station alice
exit_station bob

# Nothing of either account is left running: no private server was started,
# and none waits for another account to connect.
for _ in $(seq 20); do
  [ -z "$(processes_of $ALICE)$(processes_of $BOB)" ] && break
  sleep 0.1
done
for user in $ALICE $BOB; do
  left=$(processes_of $user)
  [ -z "$left" ] || fail "$user left processes running: $(in_root ps -o pid,args -p "${left//$'\n'/,}")"
  uid=$(in_root id -u $user)
  [ ! -S "$ROOT/tmp/quillor-$uid/server.sock" ] || fail "$user left a private server's socket"
done
echo "shared server: $(tail -n +1 "$ROOT/run/quillor/server.log" | grep -c 'login ') logins"
kill "$server_pid"
echo PASS
