#!/usr/bin/env bash
# Quillor on a LAN with the shared server stopped: stations on the
# workstations (through ssh://) and on the server host keep trying it and
# say so on the bottom row, none starts a private server, and all log in
# again once it is back, at start-up and again after it stops in a call.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/lan_lib.bash"
time_limit 200

NOTICE='File server not answering; still trying\.'

lan_up
# The server host's file names no server: its station finds the shared
# server installed there (its directory is there) and waits for it.
printf '# the shared server of this host\n' >"$WORK/etc/srv.conf"
lan_station "$ANN" h1 "$ANN"
lan_station "$BEN" h2 "$BEN"
lan_station "$CAT" srv "$CAT"
for s in "$ANN" "$BEN" "$CAT"; do
  wait_for "$s" 'Call Type' 20
  wait_for_row "$s" 24 "^$NOTICE" 10
done

# no_private_servers: no process on any of the hosts is a private server.
# Looked for by host (network namespace), not by account: a private server
# of an account an earlier test removed may still be ending under a uid
# given again to one of these.
no_private_servers() {
  local ns pid
  for ns in "$NS_H1" "$NS_H2" "$NS_SRV"; do
    for pid in $(ip netns pids "$ns"); do
      if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- 'quillor-server --private'; then
        lan_fail "a private server runs on $ns: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
      fi
    done
  done
  return 0
}
sleep 3   # several rounds of trying
no_private_servers
for s in "$ANN" "$BEN" "$CAT"; do wait_for_row "$s" 24 "^$NOTICE" 1; done

# The server comes: everyone logs in by itself, the notice goes.
start_shared_server "$WORK/srv1.log"
for u in "$ANN" "$BEN" "$CAT"; do
  wait_log "$SRV_LOG" "login connection [0-9]+ \\($u\\), uid $(id -u "$u") " 15 ||
    lan_fail "$u did not log in"
done
for s in "$ANN" "$BEN" "$CAT"; do wait_gone_text "$s" "$NOTICE" 5; done

# It stops in the middle of a call: the call goes on, the others say so.
call "$ANN" "$CAT"
say "$ANN" 'server still here'
wait_for_row "$CAT" 4 '^.server still here '
stop_shared_server
wait_for_row "$BEN" 24 "^$NOTICE" 10
say "$CAT" 'server gone'
wait_for_row "$ANN" 4 '^.server gone '
sleep 2
no_private_servers

start_shared_server "$WORK/srv2.log"
for u in "$ANN" "$BEN" "$CAT"; do
  wait_log "$SRV_LOG" "login connection [0-9]+ \\($u\\)" 15 || lan_fail "$u did not log in again"
done
wait_gone_text "$BEN" "$NOTICE" 5
say "$ANN" 'server back'
wait_for_row "$CAT" 5 '^.server back '
end_chat "$ANN"
told_disconnected "$CAT"
for s in "$ANN" "$BEN" "$CAT"; do quit_station "$s"; done
echo PASS
