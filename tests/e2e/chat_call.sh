#!/usr/bin/env bash
# Two real stations call and talk on 80 x 25 colour terminals.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/chat_lib.bash"
run_chat 80 25
echo PASS
