# Shared by the LAN scripts, on top of fault_lib.bash: a small LAN made of
# network namespaces, all of it the test's own and gone on every way out.
#
#   lan  namespace holding the bridge; one veth to each host below
#   srv  the server host, 10.231.0.1: a real sshd on port 2222 with its own
#        host key and configuration, the shared quillor-server on
#        /run/quillor/server.sock (a /run of its own, in a mount namespace
#        of its own), and quillor-server on the PATH sshd gives its users
#   h1   a workstation, 10.231.0.2
#   h2   a workstation, 10.231.0.3
#
# Three test accounts (qtl prefix), each with a key of its own the server
# host accepts and the server's host key in its known_hosts; each host a
# configuration file of its own, which stands in for /etc/quillor/quillor.conf
# there. Sourced, not run: BIN must be set first. Needs root. SSHD_EXTRA,
# when set, is added to sshd's configuration.

. "$(dirname "${BASH_SOURCE[0]}")/fault_lib.bash"

[ "$(id -u)" = 0 ] || skip "needs root: network namespaces, accounts and an sshd of its own"
for tool in ip nsenter unshare setpriv useradd userdel ssh ssh-keygen /usr/sbin/sshd pgrep; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps installs it)"
done

LAN_ID=$(printf '%04d' $((($$ + RANDOM) % 10000)))
NS_LAN="qtl-lan-$LAN_ID"
NS_SRV="qtl-srv-$LAN_ID"
NS_H1="qtl-h1-$LAN_ID"
NS_H2="qtl-h2-$LAN_ID"
SRV_IP=10.231.0.1
H1_IP=10.231.0.2
H2_IP=10.231.0.3
SSH_PORT=2222
# The accounts: one on each workstation, one on the server host.
ANN="qtla$LAN_ID"
BEN="qtlb$LAN_ID"
CAT="qtlc$LAN_ID"
LAN_NAMESPACES=()
SRV_HOLDER=""     # holds the server host's mount namespace
SSHD_PID=""
LAN_SERVER_PID=""
LAN_BIN="$WORK/bin"
SRV_LOG="$WORK/server.log"

# Everything the test made, in the reverse order: the stations first (with
# their ssh children), then the server host's processes, anything left
# running on the test's hosts, the namespaces, the accounts.
lan_teardown() {
  [ "$BASHPID" = "$$" ] || return 0
  tmux_gone
  local p
  for p in "$LAN_SERVER_PID" "$SSHD_PID" "$SRV_HOLDER"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  for p in "$LAN_SERVER_PID" "$SSHD_PID" "$SRV_HOLDER"; do
    [ -n "$p" ] && wait "$p" 2>/dev/null || true
  done
  # Whatever still runs on the test's hosts is the test's: every process
  # there was started inside them.
  local ns
  for ns in "${LAN_NAMESPACES[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
  done
  for ns in "${LAN_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  remove_accounts
  fault_cleanup
}
trap lan_teardown EXIT

# tail_logs LINES FILE...: the last LINES lines of each FILE there is, on
# standard error.
tail_logs() {
  local lines=$1 f
  shift
  for f in "$@"; do
    [ -f "$f" ] && { echo "--- $f:" >&2; tail -"$lines" "$f" >&2; }
  done
  return 0
}

# Print what the LAN's logs say when a check fails.
lan_fail() {
  tail_logs 40 "$SRV_LOG" "$WORK/sshd.log"
  fail "$@"
}

make_netns() {
  ip netns add "$1" || fail "cannot make network namespace $1"
  LAN_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

# host_link NS IP PORT: a veth from the bridge's PORT to NS, as its eth0
# with IP.
host_link() {
  local ns=$1 ip_addr=$2 port=$3
  ip link add "$port" netns "$NS_LAN" type veth peer name eth0 netns "$ns" ||
    fail "cannot link $ns to the bridge"
  ip -n "$NS_LAN" link set "$port" master br0 up
  ip -n "$ns" addr add "$ip_addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}

make_lan() {
  make_netns "$NS_LAN"
  ip -n "$NS_LAN" link add br0 type bridge
  ip -n "$NS_LAN" link set br0 up
  make_netns "$NS_SRV"
  make_netns "$NS_H1"
  make_netns "$NS_H2"
  host_link "$NS_SRV" "$SRV_IP" p1
  host_link "$NS_H1" "$H1_IP" p2
  host_link "$NS_H2" "$H2_IP" p3
}

# The programs where every account can run them.
install_programs() {
  mkdir -p "$LAN_BIN"
  cp "$BIN/quillor" "$BIN/quillor-server" "$LAN_BIN/"
  chmod 755 "$WORK" "$LAN_BIN" "$LAN_BIN"/*
}

# make_lan_account NAME: an account with a home, a key, and the server
# host's key known. Its public key goes into its own authorized_keys: the
# server host shares /home with the workstations here, as with NFS homes.
make_lan_account() {
  local name=$1
  # One left by a run that was killed goes; one in use is another run's.
  if id "$name" >/dev/null 2>&1 && pgrep -u "$name" >/dev/null; then
    fail "account $name is in use by another run"
  fi
  # "*": no password, yet not locked, which sshd would refuse.
  make_account "$name" -s /bin/bash -p "*"
  local home
  home=$(getent passwd "$name" | cut -d: -f6)
  install -d -m 700 -o "$name" -g "$name" "$home/.ssh"
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$home/.ssh/id_ed25519"
  cp "$home/.ssh/id_ed25519.pub" "$home/.ssh/authorized_keys"
  echo "[$SRV_IP]:$SSH_PORT $(cat "$WORK/ssh/host_ed25519.pub")" >"$home/.ssh/known_hosts"
  chown -R "$name:$name" "$home/.ssh"
  chmod 600 "$home/.ssh/"*
}

# in_srv COMMAND...: runs in the server host's network and mount namespaces.
in_srv() { nsenter -t "$SRV_HOLDER" -m -n -- "$@"; }

# The server host: its own /run (for sshd's and the shared server's
# directories) and /usr/local/bin (quillor-server on sshd's PATH), seen only
# by the processes in its mount namespace.
start_server_host() {
  mkdir -p "$WORK/ssh"
  chmod 700 "$WORK/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host_ed25519"
  ip netns exec "$NS_SRV" unshare -m --propagation private bash -c '
    mount -t tmpfs -o mode=755 tmpfs /run &&
    mkdir -m 755 /run/sshd /run/quillor &&
    mount -t tmpfs -o mode=755 tmpfs /usr/local/bin &&
    cp "$1/quillor-server" /usr/local/bin/ && touch /run/.qtl-ready &&
    exec sleep 100000' _ "$LAN_BIN" </dev/null >"$WORK/holder.log" 2>&1 &
  SRV_HOLDER=$!
  for _ in $(seq 100); do
    [ -e "/proc/$SRV_HOLDER/root/run/.qtl-ready" ] && break
    kill -0 "$SRV_HOLDER" 2>/dev/null || fail "server host set-up failed: $(cat "$WORK/holder.log")"
    sleep 0.05
  done
  [ -e "/proc/$SRV_HOLDER/root/run/.qtl-ready" ] || fail "server host set-up never finished"
  cat >"$WORK/ssh/sshd_config" <<CONF
Port $SSH_PORT
ListenAddress $SRV_IP
HostKey $WORK/ssh/host_ed25519
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers $ANN $BEN $CAT
AuthorizedKeysFile .ssh/authorized_keys
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
PrintLastLog no
${SSHD_EXTRA:-}
CONF
  # Started here, not through in_srv, so that $! is sshd itself.
  nsenter -t "$SRV_HOLDER" -m -n -- /usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_config" \
    </dev/null >"$WORK/sshd.log" 2>&1 &
  SSHD_PID=$!
  # Reached from a workstation: the LAN and sshd are both up.
  for _ in $(seq 100); do
    ip netns exec "$NS_H1" bash -c "exec 3<>/dev/tcp/$SRV_IP/$SSH_PORT" 2>/dev/null && return 0
    kill -0 "$SSHD_PID" 2>/dev/null || lan_fail "sshd ended at start"
    sleep 0.05
  done
  lan_fail "sshd cannot be reached from the workstations"
}

# The shared server as the service would run it: the default socket, the
# host's accounts as its users.
start_shared_server() {
  local log=${1:-$SRV_LOG}
  SRV_LOG=$log
  nsenter -t "$SRV_HOLDER" -m -n -- /usr/local/bin/quillor-server </dev/null 2>"$log" &
  LAN_SERVER_PID=$!
  for _ in $(seq 200); do
    log_has "$log" 'quillor-server: serving' && return 0
    kill -0 "$LAN_SERVER_PID" 2>/dev/null || lan_fail "quillor-server ended at start"
    sleep 0.02
  done
  lan_fail "the shared server never served"
}

stop_shared_server() {
  kill "$LAN_SERVER_PID"
  wait "$LAN_SERVER_PID" 2>/dev/null || true
  LAN_SERVER_PID=""
}

# The configuration each host's administrator writes once.
write_configs() {
  mkdir -p "$WORK/etc"
  printf '# the LAN file server\nserver = ssh://%s:%s\n' "$SRV_IP" "$SSH_PORT" >"$WORK/etc/h1.conf"
  cp "$WORK/etc/h1.conf" "$WORK/etc/h2.conf"
  printf 'server = /run/quillor/server.sock\n' >"$WORK/etc/srv.conf"
  chmod -R a+rX "$WORK/etc"
}

# lan_station SESSION HOST ACCOUNT: quillor as ACCOUNT on HOST (h1, h2 or
# srv), with nothing set but the host's configuration file and a terminal.
# The pane's process enters the host and becomes the account; the program
# is the last of that chain.
lan_station() {
  local session=$1 host=$2 account=$3 enter
  case $host in
    h1) enter="ip netns exec $NS_H1" ;;
    h2) enter="ip netns exec $NS_H2" ;;
    srv) enter="nsenter -t $SRV_HOLDER -m -n --" ;;
  esac
  # The terminal open to messages (mesg y; MESG=n for closed) before the
  # account takes it.
  tm new-session -d -s "$session" -x 80 -y 25 \
    "mesg ${MESG:-y} 2>/dev/null; exec $enter setpriv --reuid=$account --regid=$account --init-groups --reset-env \
       env TERM=screen-256color QUILLOR_CONFIG=$WORK/etc/$host.conf $LAN_BIN/quillor"
}

# The pid of ACCOUNT's sshd session on the server host: what carries its
# station's frames there.
ssh_session_pid() {
  ps -o pid=,args= -u "$1" | awk -v who="sshd: $1" 'index($0, who) {print $1; exit}'
}

# cut_ssh_link USER: the sshd session of USER's station killed, as when its
# link drops.
cut_ssh_link() {
  local session
  session=$(ssh_session_pid "$1")
  [ -n "$session" ] || lan_fail "no sshd session of $1 to cut"
  kill -KILL "$session"
}

# logins LOG NAME: how many times NAME has logged in to the server of LOG.
logins() { grep -Ec "login connection [0-9]+ \\($2\\)" "$1" || true; }

# Sets up the whole LAN with its accounts, ready for stations.
lan_up() {
  start_fault_tmux
  tm set -g default-terminal screen-256color
  install_programs
  make_lan
  start_server_host
  for u in "$ANN" "$BEN" "$CAT"; do make_lan_account "$u"; done
  write_configs
}
