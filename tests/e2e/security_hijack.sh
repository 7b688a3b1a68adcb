#!/usr/bin/env bash
# A station talks only to a server it can trust, and says why when it
# cannot use a place:
# - its private server's folder gone (a /tmp cleaner) and planted again by
#   another account with that account's server inside: the station's next
#   login does not go to that server; it moves to a folder in its home and
#   its own server answers there;
# - a private folder planted before the station starts, and a read-only
#   /tmp: the cause on standard error, and the private server in the home
#   folder instead;
# - a server socket in a folder every account may write (mode 1777): the
#   server will not listen there and a station will not connect there, each
#   with the reason.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 120
[ -e /run/quillor/server.sock ] && skip "a shared server runs on this host: stations would use it"

make_account qtshjvictim
make_account qtshjattack
make_account qtshjplant
make_account qtshjro

# station_start NAME ACCOUNT [VAR=VALUE...] [-- COMMAND PREFIX...]: an
# ipx-station of that account with those settings, run under the prefix,
# driven line by line; its standard error in NAME.err.
station_start() {
  local name=$1 account=$2 settings=() prefix=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
  [ $# -gt 0 ] && shift && prefix=("$@")
  mkfifo "$WORK/$name.in"
  mapfile -t -O "${#settings[@]}" settings < <(sanitizer_env)
  "${prefix[@]}" setpriv --reuid="$account" --regid="$account" --init-groups --reset-env -- \
    env -u XDG_RUNTIME_DIR HOME="/home/$account" "${settings[@]}" "${STATION_BIN:-$BIN}/ipx-station" \
    <"$WORK/$name.in" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  BG_PIDS+=($!)
  exec {fd}>"$WORK/$name.in"
  IN_FD[$name]=$fd
  LINES[$name]=0
}
# The private server an account's station started, by its pid.
private_server_of() {
  local uid p
  uid=$(id -u "$1")
  for p in /proc/[0-9]*; do
    [ "$(stat -c %u "$p" 2>/dev/null)" = "$uid" ] || continue
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$BIN/quillor-server" ] && echo "${p#/proc/}"
  done
  return 0
}

# --- The folder taken over between two logins.
victim_uid=$(id -u qtshjvictim)
station_start victim qtshjvictim
station_do victim init
[[ $ANSWER == ok* ]] || fail "victim init: $ANSWER $(cat "$WORK/victim.err")"
[ -S "/tmp/quillor-$victim_uid/server.sock" ] || fail "the victim's private server is not in /tmp"
pid=$(private_server_of qtshjvictim)
[ -n "$pid" ] || fail "no private server of the victim"
kill "$pid"
while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
rm -rf "/tmp/quillor-$victim_uid"
as qtshjattack mkdir -m 0755 "/tmp/quillor-$victim_uid"
touch "$WORK/attack.log"
as qtshjattack "$BIN/quillor-server" --socket "/tmp/quillor-$victim_uid/server.sock" --chosen-names \
  2>"$WORK/attack.log" &
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q serving "$WORK/attack.log" && break; sleep 0.01; done
for _ in $(seq 40); do
  station_do victim "broadcast 1 hello"
  [[ $ANSWER == ok* ]] && break
  sleep 0.3
done
grep -q 'login.*qtshjvictim' "$WORK/attack.log" && fail "the victim logged in to the attacker's server"
[[ $ANSWER == ok* ]] || fail "the victim never found a server of its own again: $ANSWER"
[ -S /home/qtshjvictim/.quillor/server.sock ] || fail "no private server in the victim's home"
[ "$(stat -c %a /home/qtshjvictim/.quillor)" = 700 ] || fail "the home folder is not 0700"

# --- Planted before the station starts.
plant_uid=$(id -u qtshjplant)
as qtshjattack mkdir -m 0755 "/tmp/quillor-$plant_uid"
station_start plant qtshjplant
station_do plant init
[[ $ANSWER == ok* ]] || fail "init beside a planted folder: $ANSWER $(cat "$WORK/plant.err")"
expect "what the station said" "$(cat "$WORK/plant.err")" \
  "ipx-station: not using /tmp/quillor-$plant_uid: it belongs to another account (uid $(id -u qtshjattack)); using /home/qtshjplant/.quillor instead"
[ -S /home/qtshjplant/.quillor/server.sock ] || fail "no private server in the planted account's home"

# --- A read-only /tmp (in a mount namespace of the station's own).
ro_uid=$(id -u qtshjro)
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespaces here"
# The empty /tmp hides a build tree under /tmp: the station and the server
# it starts (found beside it) then run from a copy outside.
case "$BIN/" in
  /tmp/*)
    STATION_BIN=$(mktemp -d /var/tmp/quillor-sec-bin.XXXXXX)
    on_exit rm -rf "$STATION_BIN"
    cp "$BIN/ipx-station" "$BIN/quillor-server" "$STATION_BIN/"
    chmod 0755 "$STATION_BIN"
    ;;
esac
station_start ro qtshjro -- unshare --mount --propagation private -- \
  sh -c 'mount -t tmpfs -o ro tmpfs /tmp && exec "$@"' sh
STATION_BIN=
station_do ro init
[[ $ANSWER == ok* ]] || fail "init with a read-only /tmp: $ANSWER $(cat "$WORK/ro.err")"
expect "what the station said" "$(cat "$WORK/ro.err")" \
  "ipx-station: not using /tmp/quillor-$ro_uid: cannot create it: Read-only file system; using /home/qtshjro/.quillor instead"
[ -S /home/qtshjro/.quillor/server.sock ] || fail "no private server in the home with /tmp read-only"

# --- A socket folder anyone may write.
mkdir -m 1777 "$WORK/open"
if "$BIN/quillor-server" --socket "$WORK/open/server.sock" 2>"$WORK/open.log"; then
  fail "the server listened in a folder anyone may write"
fi
grep -qF "refusing to listen on $WORK/open/server.sock: other accounts may write in $WORK/open (mode 1777)" "$WORK/open.log" ||
  fail "the server's reason: $(cat "$WORK/open.log")"
mkdir -m 0755 "$WORK/closed"
"$BIN/quillor-server" --socket "$WORK/closed/server.sock" 2>"$WORK/closed.log" &
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q serving "$WORK/closed.log" && break; sleep 0.01; done
mv "$WORK/closed/server.sock" "$WORK/open/server.sock"
station_start open qtshjplant QUILLOR_SERVER="$WORK/open/server.sock"
station_do open init
[[ $ANSWER == fail* ]] || fail "a station used a server in a folder anyone may write"
grep -qF "refusing the server at $WORK/open/server.sock: other accounts may write in $WORK/open (mode 1777)" \
  "$WORK/open.err" || fail "the station's reason: $(cat "$WORK/open.err")"

# --- Another account's server, its socket put in a directory of root's
# (as a socket renamed into place would be): the station will not log in.
mkdir -m 0755 "$WORK/rootdir" "$WORK/attackdir"
chown qtshjattack: "$WORK/attackdir"
as qtshjattack "$BIN/quillor-server" --socket "$WORK/attackdir/server.sock" --chosen-names \
  2>"$WORK/attack2.log" &
BG_PIDS+=($!)
for _ in $(seq 500); do grep -q serving "$WORK/attack2.log" && break; sleep 0.01; done
mv "$WORK/attackdir/server.sock" "$WORK/rootdir/server.sock"
station_start other qtshjplant QUILLOR_SERVER="$WORK/rootdir/server.sock"
station_do other init
[[ $ANSWER == fail* ]] || fail "a station logged in to another account's server"
grep -qF "refusing the server at $WORK/rootdir/server.sock: it runs as another account (uid $(id -u qtshjattack))" \
  "$WORK/other.err" || fail "the station's reason: $(cat "$WORK/other.err")"
grep -q 'login' "$WORK/attack2.log" && fail "the station logged in to the attacker's server"
echo PASS
