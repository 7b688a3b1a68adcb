#!/usr/bin/env bash
# The line mode driven by a script through a pipe: alice, in line mode,
# calls bob on the full screen in tmux; they talk both ways, alice ends the
# call; bob calls her, she accepts and he ends it; she leaves; what alice's standard output holds is read back exactly.
# Input that is no terminal is not echoed, so each line taken is written
# as typed and the output reads as a terminal would show it.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 90

start_fault_tmux
start_server_log "$WORK/server.log" alice,bob,carol,carl
station bob bob
wait_for bob 'Call Type'

mkfifo "$WORK/in"
env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice "$BIN/quillor" --lines \
  <"$WORK/in" >"$WORK/out" 2>"$WORK/err" &
alice=$!
BG_PIDS+=("$alice")
exec 3>"$WORK/in"

# wait_out TEXT: until alice's output ends with TEXT (a prompt waiting).
wait_out() {
  local text=$1 now
  for _ in $(seq 200); do
    now=""
    IFS= read -r -d '' now <"$WORK/out" || true
    [[ $now == *"$text" ]] && return 0
    sleep 0.05
  done
  echo "--- alice's output:" >&2
  cat -A "$WORK/out" >&2
  fail "alice's output does not end with '$text'"
}
answer() { printf '%s\n' "$1" >&3; }
# The call-type menu as the line mode lists it.
menu() {
  printf '%s\n' 'Call Type' '  1 Make Call' '  2 Accept Call' '  0 Exit'
}

wait_out 'Call Type (1, 2 or 0): '
answer 1
wait_out 'Select User (name or number, empty to go back): '
# The list is every user object of the server, in its order: alice, bob
# and carol among them.
users=$(sed -n '/^Select User$/,/^Select User (/p' "$WORK/out" | sed '1d;$d')
grep -Eq '^  [0-9]+ alice$' <<<"$users" || fail "no alice in '$users'"
grep -Eq '^  [0-9]+ bob$' <<<"$users" || fail "no bob in '$users'"
# The names "ca" begins, in the list's order: carol and carl among them.
mapfile -t ca_names < <(sed -n 's/^  [0-9]* \(ca.*\)$/\1/Ip' <<<"$users")
[ "${#ca_names[@]}" -ge 2 ] || fail "carol and carl not both in '$users'"
# Ambiguous and unknown answers are told and asked again; "bo" is bob's alone.
answer zz
wait_out 'Select User (name or number, empty to go back): '
answer ca
wait_out 'Select User (name or number, empty to go back): '
answer bo
wait_out $'Waiting For Connection...\n     [ENTER] To Cancel\n'

wait_for_row bob 24 'Chat request from: alice' 10
keys bob Space
wait_gone_text bob 'Chat request from'
pick bob 2 alice
wait_for_row bob 3 'alice' 5
wait_out $'Talking to bob; /end (or Esc, Enter) ends the chat.\n'

answer 'hello from the pipe'
wait_for_row bob 4 '^.hello from the pipe ' 5
say bob 'and back'
wait_out $'bob: and back\n'
answer ''
wait_for_row bob 5 '^.  ' 5
say bob 'an answer with é'
wait_out $'bob: an answer with é\n'
answer '/end'
wait_out 'End Chat (Y/n)? '
answer y
wait_for bob 'Recipient Has Disconnected\.' 5
wait_out 'Call Type (1, 2 or 0): '
# bob calls: his request is a line of its own; alice accepts by number.
keys bob Escape
menu_back bob 'Recipient Has Disconnected'
pick bob 1 alice
wait_for bob 'Waiting For Connection\.\.\.'
wait_out $'Chat request from: bob\n'
answer 2
wait_out 'Select User (name or number, empty to go back): '
bob_number=$(sed -n 's/^  \([0-9]*\) bob$/\1/p' <<<"$users")
answer "$bob_number"
wait_out $'Talking to bob; /end (or Esc, Enter) ends the chat.\n'
wait_for_row bob 3 'alice' 5
say bob 'second call'
wait_out $'bob: second call\n'
end_chat bob
wait_out $'Recipient Has Disconnected.\n'"$(menu)"$'\nCall Type (1, 2 or 0): '
answer 0
wait_out 'Exit Quillor (Y/n)? '
answer y
exec 3>&-
for _ in $(seq 100); do kill -0 "$alice" 2>/dev/null || break; sleep 0.05; done
wait "$alice" && status=0 || status=$?
[ "$status" = 0 ] || fail "alice ended with $status"
[ -s "$WORK/err" ] && fail "alice wrote '$(cat "$WORK/err")' on standard error"

expected=$(
  echo 'Quillor v1.0, line by line'
  menu
  echo 'Call Type (1, 2 or 0): 1'
  echo 'Select User'
  echo "$users"
  echo 'Select User (name or number, empty to go back): zz'
  echo 'No user'"'"'s name begins with zz.'
  echo 'Select User (name or number, empty to go back): ca'
  echo "ca begins ${#ca_names[@]} names: $(IFS=,; echo "${ca_names[*]}" | sed 's/,/, /g')."
  echo 'Select User (name or number, empty to go back): bo'
  echo 'Waiting For Connection...'
  echo '     [ENTER] To Cancel'
  echo 'Talking to bob; /end (or Esc, Enter) ends the chat.'
  echo 'hello from the pipe'
  echo 'bob: and back'
  echo ''
  echo 'bob: an answer with é'
  echo '/end'
  echo 'End Chat (Y/n)? y'
  menu
  echo 'Call Type (1, 2 or 0): '
  echo 'Chat request from: bob'
  echo '2'
  echo 'Select User'
  echo "$users"
  echo "Select User (name or number, empty to go back): $bob_number"
  echo 'Establishing Connection...'
  echo '     [ENTER] To Cancel'
  echo 'Talking to bob; /end (or Esc, Enter) ends the chat.'
  echo 'bob: second call'
  echo 'Recipient Has Disconnected.'
  menu
  echo 'Call Type (1, 2 or 0): 0'
  echo 'Exit Quillor (Y/n)? y'
)
if [ "$(<"$WORK/out")" != "$expected" ]; then
  diff <(echo "$expected") "$WORK/out" >&2 || true
  fail "alice's transcript is not what was said"
fi

quit_station bob
echo PASS
