#!/usr/bin/env bash
# The package installed with dpkg on a copy of this Debian host, as an
# administrator would: the conffile registered, the socket unit enabled, the
# units verified, the shared server run as its unit runs it, and two
# accounts' `quillor` in two terminals chatting through it; then a reinstall
# keeps a changed conffile and a purge takes everything away.
#
# The copy is an overlay of / mounted in a mount and PID namespace of the
# test's own: what dpkg writes, the accounts useradd makes and every process
# started in it go when the namespace's first process ends, whatever way the
# test ends. Root and overlayfs are needed; without them the test is skipped.
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/package_lib.bash"

if [ "${2:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || skip "installing a package needs root"
  for tool in unshare chroot tmux useradd runuser setpriv pgrep systemd-socket-activate systemd-analyze; do
    command -v "$tool" >/dev/null || skip "$tool not found"
  done
  build_package
  export DEB PKG_WORK
  unshare --mount --pid --fork --propagation private bash "$0" "$1" --inside
  exit $?
fi

# --- inside the namespace -------------------------------------------------
copy_of_root "$PKG_WORK"

. "$HERE/chat_lib.bash"
tm() { chroot "$ROOT" tmux -L "$TMUX_NAME" -f /dev/null "$@"; }

cp "$DEB" "$ROOT/var/tmp/quillor.deb"
in_root env DEBIAN_FRONTEND=noninteractive dpkg -i /var/tmp/quillor.deb >"$WORK/dpkg.log" 2>&1 ||
  fail "dpkg -i failed: $(cat "$WORK/dpkg.log")"
# No systemd runs in the copy: the install says how to start the shared
# server by hand instead of leaving it unstarted in silence.
grep -q "systemd is not running here, so the host's shared file server has" "$WORK/dpkg.log" &&
  grep -q 'systemd-socket-activate -l /run/quillor/server.sock' "$WORK/dpkg.log" ||
  fail "installing without systemd says nothing of the shared server: $(cat "$WORK/dpkg.log")"
[ "$(in_root dpkg-query -W -f='${Status}' quillor)" = "install ok installed" ] ||
  fail "quillor not installed: $(in_root dpkg-query -W -f='${Status}' quillor)"
in_root dpkg-query -W -f='${Conffiles}\n' quillor | grep -Eq '^ /etc/quillor/quillor.conf [0-9a-f]{32}$' ||
  fail "conffile not registered: $(in_root dpkg-query -W -f='${Conffiles}' quillor)"
[ "$(readlink "$ROOT/etc/systemd/system/sockets.target.wants/quillor-server.socket")" = \
  /lib/systemd/system/quillor-server.socket ] || fail "postinst did not enable the socket unit"
[ "$(in_root man -w quillor-server)" = /usr/share/man/man8/quillor-server.8.gz ] ||
  fail "man quillor-server not found"
[ "$(in_root man -w quillor)" = /usr/share/man/man1/quillor.1.gz ] || fail "man quillor not found"
[ -x "$ROOT/usr/sbin/quillor-server" ] && [ ! -L "$ROOT/usr/sbin/quillor-server" ] ||
  fail "quillor-server not in /usr/sbin"

units=(/lib/systemd/system/quillor-server.socket /lib/systemd/system/quillor-server.service)
out=$(in_root systemd-analyze verify "${units[@]}" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
echo "systemd-analyze verify: quillor-server.socket quillor-server.service clean"
print_security "$ROOT/lib/systemd/system/quillor-server.service"

# Two accounts of the copy, unknown to the host.
for user in pkgalice pkgbob; do
  in_root useradd -m -s /bin/sh "$user" || fail "useradd $user"
done
# On a user's own PATH (ssh runs the relay there): the daemon, through bin.
found=$(in_root runuser -u pkgalice -- env -i PATH=/usr/local/bin:/usr/bin:/bin sh -c \
  'command -v quillor-server && quillor-server --help') || fail "quillor-server not on a user's PATH"
[ "$(head -1 <<<"$found")" = /usr/bin/quillor-server ] && grep -q -- '--relay' <<<"$found" ||
  fail "a user's quillor-server is not the daemon: $found"

# The shared server, started as its units have systemd start it: the socket
# made first (mode 0666 in a directory of mode 0755), the server run on the
# first connection as an account of no one (DynamicUser), given the socket.
SERVICE_UID=61713
start_shared_server() {
  mkdir -m 0755 "$ROOT/run/quillor"
  chroot "$ROOT" systemd-socket-activate -l /run/quillor/server.sock \
    setpriv --reuid=$SERVICE_UID --regid=$SERVICE_UID --clear-groups --no-new-privs \
    /usr/sbin/quillor-server 2>"$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 100); do
    [ -S "$ROOT/run/quillor/server.sock" ] && break
    sleep 0.05
  done
  chmod 0666 "$ROOT/run/quillor/server.sock" || fail "no socket at /run/quillor/server.sock"
}
start_shared_server
[ "$(stat -c %a "$ROOT/run/quillor")" = 755 ] || fail "/run/quillor is not 0755"

# `quillor` as each account, in a terminal of its own, with nothing but the
# environment a login gives.
station() {
  local user=$1 session=${2:-$1}
  start_station "$session" 80 25 runuser -u "$user" -- env -i HOME="/home/$user" USER="$user" \
    LOGNAME="$user" TERM=screen-256color PATH=/usr/bin:/bin quillor
}
start_tmux
station pkgalice
station pkgbob
wait_for pkgalice 'Call Type'
wait_for pkgbob 'Call Type'

keys pkgalice Enter
wait_for pkgalice 'Select User'
typed pkgalice pkgbob
sleep 0.2
keys pkgalice Enter
wait_for pkgalice 'Waiting For Connection\.\.\.'
wait_for_row pkgbob 24 'Chat request from: pkgalice' 10
keys pkgbob Space
keys pkgbob Down
keys pkgbob Enter
wait_for pkgbob 'Select User'
typed pkgbob pkgalice
sleep 0.2
keys pkgbob Enter
wait_for_row pkgalice 3 'pkgbob' 10
wait_for_row pkgbob 3 'pkgalice' 10
typed pkgalice 'hello from the package'
keys pkgalice Enter
wait_for_row pkgbob 4 '^.hello from the package' 5
typed pkgbob 'and back'
keys pkgbob Enter
wait_for_row pkgalice 4 '^.and back' 5
grep -q 'serving [0-9]* users on /run/quillor/server.sock (socket from systemd)' "$WORK/server.log" ||
  fail "the server did not take the socket it was given"
[ "$(stat -c %u /proc/"$(pgrep -f -n '^/usr/sbin/quillor-server$')" 2>/dev/null)" = $SERVICE_UID ] ||
  fail "the server does not run as its own account"

# Any account may ask who is on.
text=$(in_root runuser -u pkgalice -- /usr/sbin/quillor-server --status) || fail "--status: $text"
echo "$text"
grep -Eq '^ +[0-9]+  pkgalice  [0-9-]+ [0-9:]+  [0-9A-F:]+  with pkgbob \([0-9]+\)$' <<<"$text" ||
  fail "--status does not show pkgalice in a call with pkgbob"
grep -Eq '^ +[0-9]+  pkgbob    [0-9-]+ [0-9:]+  [0-9A-F:]+  with pkgalice \([0-9]+\)$' <<<"$text" ||
  fail "--status does not show pkgbob in a call with pkgalice"

keys pkgalice Escape
wait_for pkgalice 'End Chat'
keys pkgalice Enter
wait_for pkgbob 'Recipient Has Disconnected\.' 5
for s in pkgalice pkgbob; do
  [ "$s" = pkgbob ] && keys pkgbob Escape && wait_for pkgbob 'Call Type'
  exit_station "$s"
done
grep -Eq 'login connection [0-9]+ \(pkgalice\)' "$WORK/server.log" || fail "no login line for pkgalice"
grep -Eq 'logout connection [0-9]+ \(pkgbob\): logged out' "$WORK/server.log" ||
  fail "no logout line for pkgbob"
kill "$SERVER_PID"
wait "$SERVER_PID" || fail "the server ended with status $? on SIGTERM"
SERVER_PID=""
[ -S "$ROOT/run/quillor/server.sock" ] || fail "the server removed the socket systemd made"
rm -rf "$ROOT/run/quillor"

# With no shared server, a station starts a private one of its account from
# /usr/sbin, which logs beside its socket.
station pkgalice alone
wait_for alone 'Call Type'
uid=$(in_root id -u pkgalice)
for _ in $(seq 50); do
  [ -s "$ROOT/tmp/quillor-$uid/server.log" ] && break
  sleep 0.1
done
grep -q 'quillor-server: serving' "$ROOT/tmp/quillor-$uid/server.log" ||
  fail "no private server log at /tmp/quillor-$uid/server.log"
keys alone Escape
wait_for alone 'Exit Quillor'
keys alone Enter
wait_dead alone
# The private server ends by itself a minute later, or with the namespace.

# A reinstall keeps the administrator's configuration; a purge removes it,
# the units and their enablement.
echo 'server = /run/quillor/server.sock' >>"$ROOT/etc/quillor/quillor.conf"
in_root env DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold /var/tmp/quillor.deb \
  >"$WORK/dpkg.log" 2>&1 || fail "reinstall failed: $(cat "$WORK/dpkg.log")"
grep -qx 'server = /run/quillor/server.sock' "$ROOT/etc/quillor/quillor.conf" ||
  fail "the reinstall lost the changed conffile"
in_root dpkg --purge quillor >"$WORK/dpkg.log" 2>&1 || fail "purge failed: $(cat "$WORK/dpkg.log")"
for gone in /etc/quillor/quillor.conf /etc/quillor/quillor-server.conf /usr/bin/quillor /usr/sbin/quillor-server \
            /lib/systemd/system/quillor-server.service \
            /etc/systemd/system/sockets.target.wants/quillor-server.socket; do
  [ ! -e "$ROOT$gone" ] && [ ! -L "$ROOT$gone" ] || fail "$gone left after purge"
done
echo PASS
