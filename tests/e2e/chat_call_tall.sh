#!/usr/bin/env bash
# The same call on 80 x 50 terminals: the panes grow with the display.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"
run_chat 80 50
echo PASS
