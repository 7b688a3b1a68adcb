#!/usr/bin/env bash
# A site whose accounts live in a directory: an LDAP server (slapd) with the
# site's people, a group "chat" of two of them and one outside it, and SSSD
# with the ldap provider and enumerate = false, as sites run it. The LAN of
# lan_lib.bash on top: the shared server and a real sshd on the server host,
# where directory users log in with their keys, and workstations that reach
# it through ssh://. The user list holds the group's members and the host's
# accounts, not the outsider; the outsider can still run Quillor, and is
# listed from its first login on; two directory users call and talk; with
# the LDAP server stopped, and the file server started again, logins still
# work and the list is the same.
#
# Nothing of the host changes: the whole test runs in a mount namespace of
# its own. slapd, SSSD and the sss NSS module are unpacked from their Debian
# packages (apt-get download, dpkg-deb -x; their maintainer scripts never
# run) and laid over /usr there; /var/lib and /run are overlays whose
# changes go to the test's folder, and nsswitch.conf is the test's, bound
# over the host's in that namespace only.
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${QTD_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root: a mount namespace, slapd, sssd and an sshd" >&2; exit 77; }
  command -v unshare >/dev/null || { echo "FAIL: unshare is missing" >&2; exit 1; }
  QTD_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
. "$HERE/lan_lib.bash"
time_limit 280

# The packages, fetched once into the build folder and unpacked for each run.
PKG_CACHE="$BIN/../e2e-packages/directory"
PACKAGES=(slapd ldap-utils libltdl7 libodbc2 liblmdb0 sssd-common sssd-ldap sssd-krb5-common
  libnss-sss libbasicobjects0 libcollection4 libdhash1 libini-config5 libldb2 libnfsidmap1
  libnl-route-3-200 libpath-utils1 libpopt0 libref-array1 libsss-certmap0 libsss-idmap0
  libsss-nss-idmap0 libtalloc2 libtdb1 libtevent0)
fetch_packages() {
  mkdir -p "$PKG_CACHE"
  local p missing=()
  for p in "${PACKAGES[@]}"; do
    compgen -G "$PKG_CACHE/${p}_*.deb" >/dev/null || missing+=("$p")
  done
  [ ${#missing[@]} = 0 ] && return 0
  (cd "$PKG_CACHE" && apt-get download "${missing[@]}") >"$WORK/apt.log" 2>&1 ||
    skip "cannot fetch the slapd and sssd packages: $(tail -1 "$WORK/apt.log")"
}

PKG_ROOT="$WORK/pkgroot"
LDAP_PORT=$((20000 + RANDOM % 20000))
BASE="dc=qtd,dc=test"
SLAPD_PID=""
SSSD_PID=""
directory_teardown() {
  [ "$BASHPID" = "$$" ] || return 0
  local p
  for p in "$SSSD_PID" "$SLAPD_PID"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  for p in "$SSSD_PID" "$SLAPD_PID"; do
    [ -n "$p" ] && wait "$p" 2>/dev/null || true
  done
  lan_teardown
}
trap directory_teardown EXIT

dir_fail() {
  tail_logs 20 "$WORK/slapd.log" "$WORK/sssd.log"
  lan_fail "$@"
}

# The packages' files over /usr (the host's /lib is /usr/lib), writable
# /var/lib and /run whose changes stay in the test's folder.
lay_packages() {
  fetch_packages
  mkdir -p "$PKG_ROOT"
  local deb
  for deb in "$PKG_CACHE"/*.deb; do dpkg-deb -x "$deb" "$PKG_ROOT"; done
  [ -d "$PKG_ROOT/lib" ] && cp -a "$PKG_ROOT/lib/." "$PKG_ROOT/usr/lib/"
  [ -L /lib ] || skip "this host's /lib is not /usr/lib"
  local dir
  for dir in usr var-lib run; do mkdir -p "$WORK/ovl/$dir/up" "$WORK/ovl/$dir/work"; done
  mount -t overlay overlay \
    -o "lowerdir=$PKG_ROOT/usr:/usr,upperdir=$WORK/ovl/usr/up,workdir=$WORK/ovl/usr/work" /usr ||
    skip "no overlay file system here"
  mount -t overlay overlay \
    -o "lowerdir=/var/lib,upperdir=$WORK/ovl/var-lib/up,workdir=$WORK/ovl/var-lib/work" /var/lib
  mount -t overlay overlay -o "lowerdir=/run,upperdir=$WORK/ovl/run/up,workdir=$WORK/ovl/run/work" /run
}

# The directory: people (uids far above UID_MAX, as directories give), the
# group chat, and an outsider.
DIR_ANN=qtdann
DIR_BEN=qtdben
DIR_OUT=qtdout
declare -A DIR_UID=([$DIR_ANN]=3100001 [$DIR_BEN]=3100002 [$DIR_OUT]=3100003)
DIR_GID=3100000

start_slapd() {
  local schema=$PKG_ROOT/etc/ldap/schema
  mkdir -p "$WORK/ldap-db"
  cat >"$WORK/slapd.conf" <<CONF
include $schema/core.schema
include $schema/cosine.schema
include $schema/nis.schema
include $schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $WORK/slapd.pid
database mdb
suffix "$BASE"
rootdn "cn=admin,$BASE"
rootpw qtd-secret
directory $WORK/ldap-db
CONF
  /usr/sbin/slapd -f "$WORK/slapd.conf" -h "ldap://127.0.0.1:$LDAP_PORT/" -d 0 \
    </dev/null >"$WORK/slapd.log" 2>&1 &
  SLAPD_PID=$!
  for _ in $(seq 100); do
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$LDAP_PORT" 2>/dev/null && return 0
    kill -0 "$SLAPD_PID" 2>/dev/null || dir_fail "slapd ended at start"
    sleep 0.05
  done
  dir_fail "slapd never listened"
}

ldap_add() {
  /usr/bin/ldapadd -x -H "ldap://127.0.0.1:$LDAP_PORT" -D "cn=admin,$BASE" -w qtd-secret \
    >>"$WORK/ldapadd.log" 2>&1 || dir_fail "ldapadd: $(tail -3 "$WORK/ldapadd.log")"
}

fill_directory() {
  {
    printf 'dn: %s\nobjectClass: dcObject\nobjectClass: organization\no: qtd\ndc: qtd\n\n' "$BASE"
    printf 'dn: ou=people,%s\nobjectClass: organizationalUnit\nou: people\n\n' "$BASE"
    printf 'dn: ou=groups,%s\nobjectClass: organizationalUnit\nou: groups\n\n' "$BASE"
    local who
    for who in "$DIR_ANN" "$DIR_BEN" "$DIR_OUT"; do
      printf 'dn: uid=%s,ou=people,%s\nobjectClass: posixAccount\nobjectClass: inetOrgPerson\n' \
        "$who" "$BASE"
      printf 'uid: %s\ncn: %s\nsn: %s\nuidNumber: %s\ngidNumber: %s\n' \
        "$who" "$who" "$who" "${DIR_UID[$who]}" "$DIR_GID"
      printf 'homeDirectory: %s\nloginShell: /bin/bash\n\n' "$WORK/home/$who"
    done
    printf 'dn: cn=chat,ou=groups,%s\nobjectClass: posixGroup\ncn: chat\ngidNumber: %s\n' \
      "$BASE" "$DIR_GID"
    printf 'memberUid: %s\nmemberUid: %s\n' "$DIR_ANN" "$DIR_BEN"
  } | ldap_add
}

# SSSD as a site runs it: the ldap provider, no enumeration, its caches and
# sockets in the overlaid /var/lib/sss.
start_sssd() {
  cat >"$WORK/sssd.conf" <<CONF
[sssd]
services = nss
domains = qtd
[domain/qtd]
id_provider = ldap
auth_provider = none
ldap_uri = ldap://127.0.0.1:$LDAP_PORT
ldap_search_base = $BASE
ldap_schema = rfc2307
enumerate = false
ldap_id_use_start_tls = false
ldap_network_timeout = 2
ldap_opt_timeout = 2
CONF
  chmod 600 "$WORK/sssd.conf"
  mkdir -p /var/lib/sss/db /var/lib/sss/pipes/private /var/lib/sss/mc /var/lib/sss/pubconf \
    /var/lib/sss/gpo_cache
  printf 'passwd: files sss\ngroup: files sss\nshadow: files\nhosts: files\n' >"$WORK/nsswitch.conf"
  mount --bind "$WORK/nsswitch.conf" /etc/nsswitch.conf
  /usr/sbin/sssd -i -c "$WORK/sssd.conf" --logger=stderr </dev/null >"$WORK/sssd.log" 2>&1 &
  SSSD_PID=$!
  for _ in $(seq 200); do
    [ "$(getent passwd "$DIR_ANN" | cut -d: -f3)" = "${DIR_UID[$DIR_ANN]}" ] && break
    kill -0 "$SSSD_PID" 2>/dev/null || dir_fail "sssd ended at start"
    sleep 0.05
  done
  [ "$(getent passwd "$DIR_ANN" | cut -d: -f3)" = "${DIR_UID[$DIR_ANN]}" ] ||
    dir_fail "sssd does not give the directory's accounts"
  getent passwd | grep -q "^$DIR_ANN:" && dir_fail "sssd enumerates the directory"
  return 0
}

# A directory user's home with a key the server host accepts, as
# make_lan_account does for local accounts.
dir_home() {
  local who=$1 uid=${DIR_UID[$1]} home=$WORK/home/$1
  install -d -m 700 -o "$uid" -g "$DIR_GID" "$home" "$home/.ssh"
  ssh-keygen -q -t ed25519 -N '' -C "$who" -f "$home/.ssh/id_ed25519"
  cp "$home/.ssh/id_ed25519.pub" "$home/.ssh/authorized_keys"
  echo "[$SRV_IP]:$SSH_PORT $(cat "$WORK/ssh/host_ed25519.pub")" >"$home/.ssh/known_hosts"
  chown -R "$uid:$DIR_GID" "$home/.ssh"
  chmod 600 "$home/.ssh/"*
}

# The shared server with the administrator's settings file.
start_site_server() {
  nsenter -t "$SRV_HOLDER" -m -n -- /usr/local/bin/quillor-server \
    --config "$WORK/etc/quillor-server.conf" </dev/null 2>>"$SRV_LOG" &
  LAN_SERVER_PID=$!
  local before=$1
  for _ in $(seq 300); do
    [ "$(grep -c 'quillor-server: serving' "$SRV_LOG")" -gt "$before" ] && return 0
    kill -0 "$LAN_SERVER_PID" 2>/dev/null || lan_fail "quillor-server ended at start"
    sleep 0.02
  done
  lan_fail "the shared server never served"
}

# dir_station SESSION HOST ACCOUNT: lan_station for a directory user, whose
# group is the directory's (it has none of its own name).
dir_station() {
  local session=$1 host=$2 account=$3 enter
  case $host in
    h1) enter="ip netns exec $NS_H1" ;;
    h2) enter="ip netns exec $NS_H2" ;;
  esac
  tm kill-session -t "$session" 2>/dev/null || true
  # The terminal open to messages (mesg y) before the account takes it.
  tm new-session -d -s "$session" -x 80 -y 25 \
    "mesg y 2>/dev/null; exec $enter setpriv --reuid=$account --regid=$DIR_GID --init-groups --reset-env \
       env TERM=screen-256color QUILLOR_CONFIG=$WORK/etc/$host.conf $LAN_BIN/quillor"
}

# The names the server lists, one a line, asked on the server host.
listed() {
  in_srv python3 "$HERE/wire_tool.py" scan /run/quillor/server.sock | awk '$1 == "object" {print $3}'
}
expect_listed() {
  local names
  names=$(listed)
  grep -qx "$1" <<<"$names" || lan_fail "$1 is not listed: $(echo $names)"
}
expect_not_listed() {
  local names
  names=$(listed)
  grep -qx "$1" <<<"$names" && lan_fail "$1 is listed: $(echo $names)"
  return 0
}

# picker_finds SESSION NAME: the picker of SESSION, opened from the
# call-type menu, shows NAME once it is typed (the host's accounts may fill
# the first page), then closes again.
picker_finds() {
  local session=$1 name=$2
  keys "$session" Up
  keys "$session" Enter
  wait_for "$session" 'Select User'
  typed "$session" "$name"
  wait_for "$session" "[│x]$name( |\$)" 5
  keys "$session" Escape
  wait_gone_text "$session" 'Select User'
}

lay_packages
start_slapd
fill_directory
start_sssd

# The LAN, with the directory's people as its users and one local account
# of the server host (made with useradd, as the host's own).
ANN=$DIR_ANN BEN=$DIR_BEN CAT=$DIR_OUT
LOCAL="qtdl$LAN_ID"
start_fault_tmux
tm set -g default-terminal screen-256color
install_programs
make_lan
start_server_host
make_lan_account "$LOCAL"
for who in "$DIR_ANN" "$DIR_BEN" "$DIR_OUT"; do dir_home "$who"; done
chmod 755 "$WORK/home"
write_configs
mkdir -p "$WORK/state"
printf '# the site\nusers-group = chat\nstate-dir = %s\nusers-refresh = 5\n' "$WORK/state" \
  >"$WORK/etc/quillor-server.conf"
start_site_server 0

dir_station "$DIR_ANN" h1 "$DIR_ANN"
dir_station "$DIR_BEN" h2 "$DIR_BEN"
for s in "$DIR_ANN" "$DIR_BEN"; do wait_for "$s" 'Call Type' 30; done
for who in "$DIR_ANN" "$DIR_BEN"; do
  wait_log "$SRV_LOG" "login connection [0-9]+ \\($who\\), uid ${DIR_UID[$who]} " 10 ||
    lan_fail "$who did not log in as itself"
done

# The group's members and the host's account, not the outsider.
for who in "$DIR_ANN" "$DIR_BEN" "$LOCAL"; do picker_finds "$DIR_ANN" "$who"; done
expect_listed "$LOCAL"
expect_not_listed "$DIR_OUT"

# The outsider runs Quillor all the same, and is listed from then on.
dir_station "$DIR_OUT" h1 "$DIR_OUT"
wait_for "$DIR_OUT" 'Call Type' 30
wait_log "$SRV_LOG" "login connection [0-9]+ \\($DIR_OUT\\), uid ${DIR_UID[$DIR_OUT]} " 10 ||
  lan_fail "$DIR_OUT did not log in as itself"
picker_finds "$DIR_ANN" "$DIR_OUT"
quit_station "$DIR_OUT"
expect_listed "$DIR_OUT"

# Two of the directory's people call and talk.
call "$DIR_ANN" "$DIR_BEN"
say "$DIR_ANN" "from $DIR_ANN"
wait_for_row "$DIR_BEN" 4 "^.from $DIR_ANN " 5
say "$DIR_BEN" "from $DIR_BEN"
wait_for_row "$DIR_ANN" 4 "^.from $DIR_BEN " 5
end_chat "$DIR_ANN"
told_disconnected "$DIR_BEN"
quit_station "$DIR_ANN"
quit_station "$DIR_BEN"

# The directory goes down. The file server starts again without it: SSSD
# answers from its cache, the server from what it kept; the list is the
# same, and the people log in through SSH and call as before.
kill "$SLAPD_PID"
wait "$SLAPD_PID" 2>/dev/null || true
SLAPD_PID=""
stop_shared_server
start_site_server 1
for who in "$DIR_ANN" "$DIR_BEN" "$DIR_OUT" "$LOCAL"; do expect_listed "$who"; done
dir_station "$DIR_ANN" h1 "$DIR_ANN"
dir_station "$DIR_BEN" h2 "$DIR_BEN"
for s in "$DIR_ANN" "$DIR_BEN"; do wait_for "$s" 'Call Type' 30; done
for who in "$DIR_ANN" "$DIR_BEN"; do
  [ "$(logins "$SRV_LOG" "$who")" -ge 2 ] || lan_fail "$who did not log in with the directory down"
done
for who in "$DIR_ANN" "$DIR_BEN" "$DIR_OUT" "$LOCAL"; do picker_finds "$DIR_BEN" "$who"; done
call "$DIR_BEN" "$DIR_ANN"
say "$DIR_BEN" 'directory down'
wait_for_row "$DIR_ANN" 4 '^.directory down ' 5
end_chat "$DIR_BEN"
told_disconnected "$DIR_ANN"
quit_station "$DIR_ANN"
quit_station "$DIR_BEN"
echo PASS
