#!/usr/bin/env bash
# The terminal resized in every state, too small, larger and back: the
# program goes on, shows a notice while the window is too small, draws the
# screen again across a larger one, and once the terminal has its size
# again the screen is exactly what it was.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/fault_lib.bash"
time_limit 90

start_fault_tmux
start_server_log "$WORK/server.log"
stations_at_menu alice bob

resize_check bob 'call-type menu'

keys bob F1
wait_for bob 'Select whether you are going to be making'
resize_check bob 'help'
keys bob Escape
wait_gone_text bob 'Select whether'

keys bob Enter
wait_for bob 'Select User'
resize_check bob 'picker'
keys bob Escape
menu_back bob 'Select User'

# alice waits for bob, who has her request on his bottom row.
pick alice 1 bob
wait_for alice 'Waiting For Connection\.\.\.'
wait_for_row bob 24 'Chat request from: alice'
resize_check alice 'wait window'
resize_check bob 'call request shown'
keys bob Space
wait_gone_text bob 'Chat request from'

# bob's picker with the bar moved by a search, then the conversation.
keys bob Down Enter
wait_for bob 'Select User'
typed bob alice
resize_check bob 'picker after a search'
keys bob Enter
wait_for_row alice 3 'bob' 5
wait_for_row bob 3 'alice' 5
say alice 'one line'
wait_for_row bob 4 '^.one line '
say bob 'and an answer'
wait_for_row alice 4 '^.and an answer '
typed bob 'half typed'
wait_for_row bob 23 '^.half typed '
resize_check bob 'conversation, a line half typed'
resize_check alice 'conversation'

# The half-typed line survived the resizes: it is sent whole.
typed bob ' and done'
keys bob Enter
wait_for_row alice 5 '^.half typed and done '

keys bob Escape
wait_for bob 'End Chat'
resize_check bob 'End Chat question'
keys bob Enter
wait_for alice 'Recipient Has Disconnected\.' 5
wait_for bob 'Call Type'
resize_check alice 'message box'
keys alice Escape
menu_back alice 'Recipient Has Disconnected'

keys bob Escape
wait_for bob 'Exit Quillor'
resize_check bob 'exit question'
keys bob Escape
menu_back bob 'Exit Quillor'

quit_station alice
quit_station bob
echo PASS
