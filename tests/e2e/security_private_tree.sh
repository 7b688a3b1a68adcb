#!/usr/bin/env bash
# The tests that run programs as other accounts, run from a tree no other
# account may read: the test scripts and the build's programs copied into a
# folder of mode 0700, as a clone in root's home is. Each passes there, or
# is skipped for a cause of its own, as it does from the tree itself; the
# accounts it makes run copies of what they need.
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.bash"
[ "$(id -u)" = 0 ] || skip "needs root to make test accounts"
command -v setpriv >/dev/null || skip "no setpriv"

PRIVATE=$(mktemp -d /tmp/quillor-private.XXXXXX)
trap 'rm -rf "$PRIVATE"' EXIT
trap 'exit 1' INT TERM HUP
chmod 0700 "$PRIVATE"
TREE=$PRIVATE/clone
mkdir -p "$TREE/tests/e2e" "$TREE/build/bin"
cp -a "$HERE"/. "$TREE/tests/e2e/"
for program in quillor quillor-server ipx-station; do
  cp "$BIN/$program" "$TREE/build/bin/"
done
# Nobody else gets in: the copies are out of other accounts' reach.
if setpriv --reuid=65534 --regid=65534 --clear-groups cat "$TREE/tests/e2e/wire_tool.py" >/dev/null 2>&1; then
  fail "another account can read $TREE"
fi

ran=0
for script in "$TREE"/tests/e2e/security_*.sh "$TREE"/tests/e2e/server_status.sh; do
  name=$(basename "$script" .sh)
  [ "$name" = security_private_tree ] && continue
  status=0
  bash "$script" "$TREE/build/bin" >"$PRIVATE/$name.log" 2>&1 || status=$?
  case $status in
    0) echo "$name: passed from a tree of mode 0700"; ran=$((ran + 1)) ;;
    77) echo "$name: skipped ($(grep -m1 '^SKIP' "$PRIVATE/$name.log"))" ;;
    *) fail "$name failed from a tree of mode 0700 (status $status):
$(tail -n 30 "$PRIVATE/$name.log")" ;;
  esac
done
[ "$ran" -gt 0 ] || skip "every test was skipped"
echo PASS
