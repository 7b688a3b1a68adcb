#!/usr/bin/env bash
# Quillor on a LAN: three hosts (network namespaces on a bridge), the shared
# server and a real sshd on one of them, a station on each host, two of them
# reaching the server through ssh://. Nothing is set on a host but its
# configuration file, and for each account a key. Every pair calls and talks
# both ways; each station is logged in as its own account; a station whose
# SSH connection is killed logs in again by itself while its call goes on,
# and its peer is never told it had gone.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/lan_lib.bash"
time_limit 200

lan_up
start_shared_server
lan_station "$ANN" h1 "$ANN"
lan_station "$BEN" h2 "$BEN"
lan_station "$CAT" srv "$CAT"
for s in "$ANN" "$BEN" "$CAT"; do wait_for "$s" 'Call Type' 20; done

# Each login is the account SSH (or, on the server host, the socket) proved.
for u in "$ANN" "$BEN" "$CAT"; do
  wait_log "$SRV_LOG" "login connection [0-9]+ \\($u\\), uid $(id -u "$u") " 10 ||
    lan_fail "$u did not log in as itself"
done

# talk_pair CALLER CALLEE: a call, a line each way, the caller ends it.
talk_pair() {
  local a=$1 b=$2
  call "$a" "$b"
  say "$a" "from $a to $b"
  wait_for_row "$b" 4 "^.from $a to $b " 5
  say "$b" "from $b to $a"
  wait_for_row "$a" 4 "^.from $b to $a " 5
  end_chat "$a"
  told_disconnected "$b"
}
talk_pair "$ANN" "$BEN"   # workstation to workstation
talk_pair "$BEN" "$CAT"   # workstation to the server host
talk_pair "$CAT" "$ANN"   # the server host to a workstation

# ann's SSH connection dies in the middle of a call with ben.
call "$ANN" "$BEN"
say "$ANN" 'before the cut'
wait_for_row "$BEN" 4 '^.before the cut '
cut_ssh_link "$ANN"
# The server holds ann's connection for its return instead of telling ben
# that ann has gone.
wait_log "$SRV_LOG" "link lost connection [0-9]+ \\($ANN\\): held" 10
# The call goes on meanwhile, both ways: its lines never pass the server.
say "$BEN" 'while cut'
wait_for_row "$ANN" 4 '^.while cut '
# ann logs in again by itself, through a new SSH connection.
for _ in $(seq 200); do
  [ "$(logins "$SRV_LOG" "$ANN")" -ge 2 ] && break
  sleep 0.05
done
[ "$(logins "$SRV_LOG" "$ANN")" -ge 2 ] || lan_fail "$ANN never logged in again"
[ -n "$(ssh_session_pid "$ANN")" ] || lan_fail "no new sshd session for $ANN"
wait_log "$SRV_LOG" "connection [0-9]+ is back as connection [0-9]+ \\($ANN\\)" 10
pane "$BEN" | grep -q 'Recipient Has Disconnected' && lan_fail "$BEN was told $ANN had gone"
say "$ANN" 'after the cut'
wait_for_row "$BEN" 5 '^.after the cut '
end_chat "$BEN"
told_disconnected "$ANN"
# And a new call reaches ann through the server again.
talk_pair "$CAT" "$ANN"

# No station started a server of its own, on any host.
for ns in "$NS_H1" "$NS_H2" "$NS_SRV"; do
  for pid in $(ip netns pids "$ns"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- 'quillor-server --private' &&
      lan_fail "a private server runs on $ns"
  done
done
for s in "$ANN" "$BEN" "$CAT"; do quit_station "$s"; done
echo PASS
