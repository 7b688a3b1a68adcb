#!/usr/bin/env bash
# The call follows a station through SSH whose link drops and comes back:
# after it has logged in again on a new link, --status on the server host
# shows it in its call with its peer, as it shows the peer with it (under
# its new number); and the peer killed after that is told to it.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/lan_lib.bash"
time_limit 200

lan_up
start_shared_server
lan_station "$ANN" h1 "$ANN"
lan_station "$BEN" h2 "$BEN"
for s in "$ANN" "$BEN"; do wait_for "$s" 'Call Type' 20; done

call "$ANN" "$BEN"
say "$ANN" 'before the cut'
wait_for_row "$BEN" 4 '^.before the cut '
cut_ssh_link "$ANN"
wait_log "$SRV_LOG" "connection [0-9]+ is back as connection [0-9]+ \\($ANN\\)" 20
a=$(sed -nE "s/.*is back as connection ([0-9]+) \\($ANN\\).*/\\1/p" "$SRV_LOG" | tail -1)
b=$(sed -nE "s/.*login connection ([0-9]+) \\($BEN\\).*/\\1/p" "$SRV_LOG" | tail -1)

text=""
for _ in $(seq 100); do
  text=$(in_srv /usr/local/bin/quillor-server --status) || true
  grep -Eq "^ +$a  $ANN .* with $BEN \\($b\\)$" <<<"$text" &&
    grep -Eq "^ +$b  $BEN .* with $ANN \\($a\\)$" <<<"$text" && break
  sleep 0.1
done
grep -Eq "^ +$b  $BEN .* with $ANN \\($a\\)$" <<<"$text" ||
  lan_fail "--status shows $BEN in no call with $ANN's new connection:
$text"
grep -Eq "^ +$a  $ANN .* with $BEN \\($b\\)$" <<<"$text" ||
  lan_fail "--status shows $ANN, back on a new link, in no call:
$text"

# ben killed: its link is held for its return, and when that is over ann,
# back on its new link, is told.
kill -KILL "$(pane_pid "$BEN")"
wait_log "$SRV_LOG" "logout connection $b: its link did not come back" 15
told_disconnected "$ANN"
quit_station "$ANN"
echo "PASS ($ANN back as $a, in its call with $BEN ($b))"
