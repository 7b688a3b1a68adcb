#!/usr/bin/env bash
# A station that writes its requests and then closes its side of the socket
# (shutdown for writing, as `socat` or a script does) still gets every
# answer, and then the end of the stream; the server logs it out at once.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/security_lib.bash"
time_limit 60

make_account qtshalf
start_server

got=$(tool qtshalf halfclose "$SOCK")
expect "answers after a half-close" "$(tr '\n' '|' <<<"$got")" \
  "answer login 0x00|answer connection 0x00|answer ping 0x00|end|"
grep -q 'logout connection 1 (qtshalf)' "$LOG" || fail "the station was not logged out"

# Before logging in too: the answer (not logged in) comes, then the end.
got=$("$PYTHON" - "$SOCK" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])
s.sendall(struct.pack(">IBBBBI", 12, 1, 0x05, 0, 0, 9))
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
print(data.hex())
PY
)
expect "GET CONNECTION NUMBER before login, then a half-close" "$got" "0000000c0185f30000000009"
echo PASS
