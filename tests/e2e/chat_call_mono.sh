#!/usr/bin/env bash
# The same call on monochrome terminals (NO_COLOR).
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"
run_chat 80 25 NO_COLOR=1
echo PASS
