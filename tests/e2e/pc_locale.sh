#!/bin/bash
# The terminal back end under each locale, in tmux: under C no byte above
# 0x7F ever reaches the terminal (lines and shades go through the alternate
# character set), under ISO-8859-1 letters go out as Latin-1 bytes and lines
# never as UTF-8, under UTF-8 as before; typed bytes are read in the
# locale's charset, and a typed character with no code page 437 glyph rings
# the bell. The raw output is the pane's pipe; the capture is what tmux made
# of it.
set -u
BIN=$(cd "${1:?usage: pc_locale.sh BIN_DIR}" && pwd)
WORK=$(mktemp -d)
ln -s "$BIN/pc_keys_probe" "$WORK/p"
SOCK=pclocale$$
FAILS=0
trap 'tmux -L $SOCK kill-server 2>/dev/null; rm -rf "$WORK"' EXIT
# miss WHAT: one check failed; the script carries on and fails at the end.
miss() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

# A Latin-1 locale of our own, whether or not the system has one.
mkdir -p "$WORK/locale"
if ! localedef -i en_US -f ISO-8859-1 "$WORK/locale/en_US.ISO-8859-1" 2>"$WORK/localedef.err"; then
    # localedef warns but still writes the locale when it can.
    [ -d "$WORK/locale/en_US.ISO-8859-1" ] || { echo "SKIP: localedef: $(cat "$WORK/localedef.err")"; exit 77; }
fi

wait_for() {  # TEXT
    for _ in $(seq 50); do
        grep -qF -- "$1" <<<"$(tmux -L $SOCK capture-pane -p 2>/dev/null)" && return 0
        sleep 0.1
    done
    miss "$NAME: pane never showed '$1'"
    tmux -L $SOCK capture-pane -p
    return 1
}

# run NAME LANG KEYS...: the probe in a fresh pane under LANG, each key
# typed as the raw bytes given in hex ("c3 a9"), then q.
run() {
    NAME=$1
    local lang=$2
    shift 2
    tmux -L $SOCK kill-server 2>/dev/null
    SOCK=pclocale$$-$NAME
    tmux -L $SOCK -f /dev/null new-session -d -x 80 -y 25 -c "$WORK" \
        "env -u LC_ALL -u LC_CTYPE LOCPATH=$WORK/locale LANG=$lang TERM=screen-256color PS1='\$ ' bash --norc --noprofile"
    tmux -L $SOCK set -g escape-time 10
    tmux -L $SOCK send-keys "clear; echo BEFORE" Enter
    wait_for BEFORE || return
    tmux -L $SOCK pipe-pane -o "cat >$WORK/$NAME.raw"
    tmux -L $SOCK send-keys "./p keys $NAME.keys" Enter
    wait_for READY || return
    PANE=$(tmux -L $SOCK capture-pane -p)
    for hex in "$@"; do
        # shellcheck disable=SC2086
        tmux -L $SOCK send-keys -H $hex
        sleep 0.1
    done
    tmux -L $SOCK send-keys q
    wait_for "probe done" || return
    tmux -L $SOCK pipe-pane
    sleep 0.1
    [ -n "${KEEP:-}" ] && cp "$WORK/$NAME.raw" /tmp/pclocale-$NAME.raw
}

# The probe's output alone: from the first byte it wrote (entering the
# alternate screen) on.
probe_bytes() { python3 - "$WORK/$1.raw" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
start = data.find(b'\x1b[?1049h')
sys.stdout.buffer.write(data[start:] if start >= 0 else data)
PY
}

high_bytes() { probe_bytes "$1" | LC_ALL=C grep -c -P '[\x80-\xff]'; }
bells() { probe_bytes "$1" | tr -cd '\a' | wc -c; }

# C: ASCII only, the alternate set for lines; é and ß as '?'; typed é (a
# byte no ASCII character has) rings the bell, a plain letter does not.
# tmux keeps a cell of the alternate set as its ASCII byte with a mark, and
# capture-pane gives the byte: lqk for the corners and lines, a for the
# shades, -.+, for the arrows, ~ for the bullet.
run c C e9 61
[ "$(high_bytes c)" = 0 ] || miss "C: bytes above 0x7F reached the terminal: $(probe_bytes c | od -c | grep -m3 '[0-9][0-9][0-9]')"
probe_bytes c | grep -qF $'\x0e' || miss "C: the alternate character set was never used"
grep -qxF '  lqqqqqqqqqqqqqqqqqqqqqqqqqqqk' <<<"$PANE" || miss "C: top line"
grep -qxF '  mqqqqqqqqqqqqqqqqqqqqqqqqqqqj' <<<"$PANE" || miss "C: bottom line"
grep -qxF '  x aaa-.-.+,??,~             x' <<<"$PANE" || miss "C: glyph row: $(grep READY -A1 <<<"$PANE")"
[ "$(cat "$WORK/c.keys")" = "$(printf '61\n71')" ] || miss "C: keys $(cat "$WORK/c.keys")"
[ "$(bells c)" = 1 ] || miss "C: $(bells c) bells, not 1"

# ISO-8859-1: é and ß as their Latin-1 bytes, never a UTF-8 line; typed é
# (E9) is 82, typed © (A9) has no glyph: a bell.
run latin1 en_US.ISO-8859-1 e9 a9
probe_bytes latin1 | LC_ALL=C grep -qaP '\xe9\xdf' || miss "Latin-1: é and ß not sent as Latin-1"
probe_bytes latin1 | LC_ALL=C grep -qaP '\xe2[\x94-\x96]' && miss "Latin-1: a line or shade sent as UTF-8"
probe_bytes latin1 | grep -qF $'\x0e' || miss "Latin-1: the alternate character set was never used"
[ "$(cat "$WORK/latin1.keys")" = "$(printf '82\n71')" ] || miss "Latin-1: keys $(cat "$WORK/latin1.keys")"
[ "$(bells latin1)" = 1 ] || miss "Latin-1: $(bells latin1) bells, not 1"

# UTF-8 as before: typed é (C3 A9) is 82; € (E2 82 AC) rings the bell.
run utf8 C.UTF-8 "c3 a9" "e2 82 ac"
grep -qF '│ ░▒▓▲▼↑↓→←éß←•             ║' <<<"$PANE" || miss "UTF-8: glyph row"
probe_bytes utf8 | grep -qF $'\x0e' && miss "UTF-8: the alternate character set was used"
[ "$(cat "$WORK/utf8.keys")" = "$(printf '82\n71')" ] || miss "UTF-8: keys $(cat "$WORK/utf8.keys")"
[ "$(bells utf8)" = 1 ] || miss "UTF-8: $(bells utf8) bells, not 1"

[ $FAILS = 0 ] || exit 1
echo PASS
