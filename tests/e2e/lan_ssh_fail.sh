#!/usr/bin/env bash
# Quillor on a LAN when SSH itself fails: an unknown server host key, a key
# the server host does not accept, a host that does not resolve, a host with
# no quillor-server. Each ends start-up with the row for a server that
# cannot be reached, status 1, and one line on standard error with what SSH
# said; nothing reaches the screen from ssh, and ssh asks for nothing.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/lan_lib.bash"
time_limit 120

lan_up
start_shared_server

# expect_ssh_failure NAME ACCOUNT SERVER STDERR_REGEX: quillor as ACCOUNT on
# h1 with SERVER in its configuration file.
expect_ssh_failure() {
  local name=$1 account=$2 server=$3 said=$4
  printf 'server = %s\n' "$server" >"$WORK/etc/$name.conf"
  chmod a+r "$WORK/etc/$name.conf"
  local rc=0
  ip netns exec "$NS_H1" setpriv --reuid="$account" --regid="$account" --init-groups --reset-env \
    env QUILLOR_CONFIG="$WORK/etc/$name.conf" "$LAN_BIN/quillor" \
    </dev/null >"$WORK/$name.out" 2>"$WORK/$name.err" || rc=$?
  [ "$rc" = 1 ] || lan_fail "$name: status $rc, not 1 ($(cat "$WORK/$name.out" "$WORK/$name.err"))"
  grep -Eqx "Error \([0-9a-f]+\): Can't initialise NetWare library\." "$WORK/$name.out" &&
    [ "$(wc -l <"$WORK/$name.out")" = 1 ] ||
    lan_fail "$name: standard output is '$(cat "$WORK/$name.out")'"
  [ "$(wc -l <"$WORK/$name.err")" = 1 ] && grep -Eqx -- "quillor: $said" "$WORK/$name.err" ||
    lan_fail "$name: standard error is '$(cat "$WORK/$name.err")', not /quillor: $said/"
}

# The server's host key is not in ben's known_hosts: ssh refuses it, and
# asks nobody whether to trust it.
ben_home=$(getent passwd "$BEN" | cut -d: -f6)
: >"$ben_home/.ssh/known_hosts"
expect_ssh_failure unknown-host-key "$BEN" "ssh://$SRV_IP:$SSH_PORT" 'Host key verification failed\.'

# cat's key is not among those the server host accepts for cat.
cat_home=$(getent passwd "$CAT" | cut -d: -f6)
: >"$cat_home/.ssh/authorized_keys"
expect_ssh_failure key-refused "$CAT" "ssh://$SRV_IP:$SSH_PORT" \
  "$CAT@$SRV_IP: Permission denied \\(publickey\\)\\."

# A host name nobody knows.
expect_ssh_failure no-such-host "$ANN" "ssh://no-such-host.invalid:$SSH_PORT" \
  'ssh: Could not resolve hostname no-such-host\.invalid: .*'

# Nothing listens on the port.
expect_ssh_failure refused "$ANN" "ssh://$SRV_IP:2223" \
  "ssh: connect to host $SRV_IP port 2223: Connection refused"

# The host has no quillor-server on the PATH sshd gives.
nsenter -t "$SRV_HOLDER" -m -- rm /usr/local/bin/quillor-server
expect_ssh_failure no-relay "$ANN" "ssh://$SRV_IP:$SSH_PORT" '.*quillor-server: command not found'
echo PASS
