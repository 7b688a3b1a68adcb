#!/usr/bin/env bash
# A station cannot speak as another: the server knows who sent each
# broadcast, so a call request that names someone other than its sender
# reaches the receiver with the real sender in front ("From NAME[CONN]: "),
# as does any other text; a station's own call request arrives as sent.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 60

make_account qtsvictim
make_account qtsforger
start_server

tool qtsvictim listen "$SOCK" - 4 >"$WORK/victim.out" &
listener=$!
BG_PIDS+=($listener)
for _ in $(seq 200); do grep -q ready "$WORK/victim.out" && break; sleep 0.01; done
forger=$(tool qtsforger login "$SOCK" | awk '{print $2}')  # its number, for the check

cases=(
  "Chat request from: root"
  "Chat request from: QTSVICTIM"
  "Chat request from: qtsforger "
  "Chat request from: qtsforger"
  "Server going down in 5 minutes"
)
for text in "${cases[@]}"; do
  got=$(tool qtsforger flood "$SOCK" - qtsvictim 1 0 "$text")
  expect "sending '$text'" "$got" "result-0x00 1"
  sleep 0.6  # past the burst the server allows one sender
done
wait "$listener" || true
mapfile -t shown < <(grep '^broadcast' "$WORK/victim.out" | cut -d' ' -f3-)
# The forger's connection number for each: the one it got that time.
expect "messages shown" "${#shown[@]}" 5
[[ ${shown[0]} =~ ^From\ qtsforger\[[0-9]+\]:\ Chat\ request\ from:\ root$ ]] ||
  fail "a forged request shown as '${shown[0]}'"
[[ ${shown[1]} =~ ^From\ qtsforger\[[0-9]+\]:\ Chat\ request\ from:\ QTSVICTIM$ ]] ||
  fail "a request naming the receiver shown as '${shown[1]}'"
[[ ${shown[2]} =~ ^From\ qtsforger\[[0-9]+\]:\ Chat\ request\ from:\ qtsforger\ $ ]] ||
  fail "a request with a trailing blank shown as '${shown[2]}'"
expect "the sender's own request" "${shown[3]}" "Chat request from: qtsforger"
[[ ${shown[4]} =~ ^From\ qtsforger\[[0-9]+\]:\ Server\ going\ down\ in\ 5\ minutes$ ]] ||
  fail "a plain message shown as '${shown[4]}'"
: "$forger"
echo PASS
