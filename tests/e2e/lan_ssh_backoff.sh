#!/usr/bin/env bash
# A station whose ssh:// names a socket nothing listens on (or one in /tmp,
# which the relay refuses) is a station
# whose server is away, but it does not make the server host's sshd log it
# in every two seconds: the waits between its tries grow (2, 4, 8... s, to
# a minute). And what the relay said of the socket is on its bottom row.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/lan_lib.bash"
time_limit 200

lan_up
start_shared_server
printf 'server = ssh://%s:%s/run/quillor/none.sock\n' "$SRV_IP" "$SSH_PORT" >"$WORK/etc/h1.conf"
printf 'server = ssh://%s:%s/tmp/none.sock\n' "$SRV_IP" "$SSH_PORT" >"$WORK/etc/h2.conf"
lan_station "$ANN" h1 "$ANN"
lan_station "$BEN" h2 "$BEN"
wait_for "$ANN" 'Call Type' 20
wait_for "$BEN" 'Call Type' 20
start=$(now_ms)
accepted() { grep -c "Accepted publickey for $1 " "$WORK/sshd.log" || true; }

sleep 20
took=$(($(now_ms) - start))
for u in "$ANN" "$BEN"; do
  tries=$(accepted "$u")
  # Tries at about 0, 2, 6 and 14 s: four; a fifth allows for a slow start.
  ((tries >= 2 && tries <= 5)) ||
    lan_fail "$tries SSH logins of $u's station in $took ms with its server's socket unusable"
done
wait_for_row "$ANN" 24 '^File server not answering; still trying\. no file server answers on /run/quillor/' 5
wait_for_row "$BEN" 24 '^File server not answering; still trying\. refusing the server at /tmp/none\.sock' 5
quit_station "$ANN"
quit_station "$BEN"
echo "PASS ($tries SSH logins in $took ms)"
