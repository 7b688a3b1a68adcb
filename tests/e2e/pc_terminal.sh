#!/bin/bash
# The PC layer's real terminal back end, driven in tmux: keys arrive as the
# PC's key codes, code page 437 bytes show as their glyphs, a message goes
# over the bottom row and takes the next key, and the user's screen comes
# back after a normal end and after Ctrl-C. Off a terminal, nothing but the
# program's own text is written.
set -u
BIN=$(cd "${1:?usage: pc_terminal.sh BIN_DIR}" && pwd)
WORK=$(mktemp -d)
# The probe draws UTF-8 glyphs whatever locale the tests were started in.
export LC_ALL=C.UTF-8
# A short name, so that command lines in the pane stay on one row.
ln -s "$BIN/pc_keys_probe" "$WORK/p"
PANES=0
SOCK=
FAILS=0
# tmux leaves its socket file behind when its server is killed.
trap 'for n in $(seq $PANES); do tmux -L pcterm$$-$n kill-server 2>/dev/null
      rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/pcterm$$-$n"; done; rm -rf "$WORK"' EXIT

# miss WHAT: one check failed; the script carries on and fails at the end.
miss() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

# Waits until the pane shows the text (up to 5 s).
wait_for() {
    for _ in $(seq 50); do
        PANE_NOW=$(tmux -L $SOCK capture-pane -p 2>/dev/null) || break
        grep -qF -- "$1" <<<"$PANE_NOW" && return 0
        sleep 0.1
    done
    miss "pane never showed '$1'"
    tmux -L $SOCK capture-pane -p
    return 1
}

# Runs the command until it succeeds (up to 5 s); false if it never does.
wait_until() {
    for _ in $(seq 50); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
row_is() { [ "$(tmux -L $SOCK capture-pane -p | sed -n "$1p")" = "$2" ]; }
pane_has() { tmux -L $SOCK capture-pane -p | grep -qF -- "$1"; }
pane_lacks() { ! pane_has "$1"; }

start_pane() {  # TERM
    [ -n "$SOCK" ] && tmux -L $SOCK kill-server 2>/dev/null
    PANES=$((PANES + 1))
    SOCK=pcterm$$-$PANES
    tmux -L $SOCK -f /dev/null new-session -d -x 80 -y 25 -c "$WORK" \
        "env TERM=$1 PS1='\$ ' bash --norc --noprofile"
    tmux -L $SOCK set -g escape-time 10
    tmux -L $SOCK set -g remain-on-exit on
    tmux -L $SOCK send-keys "clear; echo BEFORE-THE-PROBE" Enter
    wait_for BEFORE-THE-PROBE
}

for TERMNAME in tmux-256color screen-256color; do
    echo "== $TERMNAME"
    start_pane "$TERMNAME"
    BEFORE=$(tmux -L $SOCK capture-pane -p)
    LOG=k-$TERMNAME.log
    tmux -L $SOCK send-keys "./p keys $LOG; echo status=\$?" Enter
    wait_for READY || continue

    # The box and every glyph of its second row.
    PANE=$(tmux -L $SOCK capture-pane -p)
    grep -qF '┌───────────────────────────┐' <<<"$PANE" || miss "$TERMNAME: top line"
    grep -qF '└═══════════════════════════┘' <<<"$PANE" || miss "$TERMNAME: bottom line"
    grep -qF '│ ░▒▓▲▼↑↓→←éß←•             ║' <<<"$PANE" || miss "$TERMNAME: glyph row"

    # Escape needs its own pause: the next key must not run into it.
    tmux -L $SOCK send-keys F11 M-F10 C-F12 C-PPage C-NPage Up IC DC BSpace
    sleep 0.2
    tmux -L $SOCK send-keys Escape
    sleep 0.2
    tmux -L $SOCK send-keys 'é' F1 Home End PPage NPage Left Right Down Tab Enter
    tmux -L $SOCK send-keys C-l   # repaints, not passed on
    tmux -L $SOCK send-keys q
    wait_for status=0 || continue
    WANT='00 85
00 71
00 8A
E0 84
E0 76
E0 48
E0 52
E0 53
08
1B
82
00 3B
E0 47
E0 4F
E0 49
E0 51
E0 4B
E0 4D
E0 50
09
0D
71'
    [ "$(cat "$WORK/$LOG")" = "$WANT" ] || { miss "$TERMNAME: key codes"; diff <(echo "$WANT") "$WORK/$LOG"; }

    # The user's screen is back, with the program's last words under it.
    AFTER=$(tmux -L $SOCK capture-pane -p | sed 's/ *$//; /^$/d')
    EXPECT="BEFORE-THE-PROBE
\$ ./p keys $LOG; echo status=\$?
probe done
status=0
\$"
    [ "$AFTER" = "$EXPECT" ] || { miss "$TERMNAME: screen after exit"; echo "$AFTER"; }
done

echo "== Ctrl-C"
start_pane tmux-256color
# A shell without job control goes on after its child's SIGINT.
tmux -L $SOCK send-keys "bash -c './p keys c.log; echo status=\$?'" Enter
wait_for READY
tmux -L $SOCK send-keys C-c
wait_for status=130
tmux -L $SOCK capture-pane -p | grep -q READY && miss "Ctrl-C: probe screen left behind"
tmux -L $SOCK capture-pane -p | grep -qF BEFORE-THE-PROBE || miss "Ctrl-C: user screen not back"
tmux -L $SOCK send-keys "stty -a | grep -o ' icanon\| echo ' | tr -d ' ' | tr '\n' ,; echo" Enter
wait_for "icanon,echo," || miss "Ctrl-C: terminal modes not restored"

# Each way out by a signal gives the screen back and ends as the signal
# does: 128 + its number.
for SIG in TERM:143 HUP:129 SEGV:139 ABRT:134; do
    NAME=${SIG%%:*}
    echo "== SIG$NAME"
    start_pane tmux-256color
    rm -f "$WORK/pid"
    tmux -L $SOCK send-keys "bash -c 'echo \$\$ > pid; exec ./p keys s.log'; echo status=\$?" Enter
    wait_for READY || continue
    kill -"$NAME" "$(cat "$WORK/pid")"
    wait_for "status=${SIG#*:}"
    tmux -L $SOCK capture-pane -p | grep -q READY && miss "SIG$NAME: probe screen left behind"
    tmux -L $SOCK capture-pane -p | grep -qF BEFORE-THE-PROBE || miss "SIG$NAME: user screen not back"
done

echo "== exit(1) with the display up"
start_pane tmux-256color
tmux -L $SOCK send-keys "./p fatal 'VELKDrawString(): Attempt to draw outside of the screen.'; echo status=\$?" Enter
wait_for READY
tmux -L $SOCK send-keys x
wait_for status=1
AFTER=$(tmux -L $SOCK capture-pane -p | sed 's/ *$//; /^$/d')
EXPECT="BEFORE-THE-PROBE
\$ ./p fatal 'VELKDrawString(): Attempt to draw outside of the screen.'; echo sta
tus=\$?
VELKDrawString(): Attempt to draw outside of the screen.status=1
\$"
[ "$AFTER" = "$EXPECT" ] || { miss "exit(1): screen after exit"; echo "$AFTER"; }

echo "== resize"
start_pane tmux-256color
tmux -L $SOCK send-keys "./p keys r.log; echo status=\$?" Enter
wait_for READY
tmux -L $SOCK resize-window -x 20 -y 6
# Clipped to the terminal: the left of the box, nothing wrapped.
wait_until row_is 2 "  ┌─────────────────" ||
    { miss "resize: smaller"; tmux -L $SOCK capture-pane -p; }
tmux -L $SOCK resize-window -x 80 -y 25
wait_until pane_has '│ ░▒▓▲▼↑↓→←éß←•             ║' ||
    { miss "resize: back to full size"; tmux -L $SOCK capture-pane -p; }
tmux -L $SOCK send-keys q
wait_for status=0

echo "== wake-up signals: a resize repaints whenever it comes"
# Text written to the terminal behind the probe's back stays until a full
# repaint, which a resize (SIGWINCH) brings: while the probe waits, just
# before it waits (sent by itself after a key), and while it is busy away
# from the wait.
start_pane tmux-256color
rm -f "$WORK/pid"
tmux -L $SOCK send-keys "bash -c 'echo \$\$ > pid; exec ./p wake'; echo status=\$?" Enter
wait_for READY
TTY=$(tmux -L $SOCK display -p '#{pane_tty}')
scribble() { printf '\033[12;40HSCRIBBLE' >"$TTY"; wait_until pane_has SCRIBBLE || miss "scribble: not shown"; }
repainted() {  # WHEN
    wait_until pane_lacks SCRIBBLE || { miss "$1: no repaint"; tmux -L $SOCK capture-pane -p; }
    pane_has '│ ░▒▓▲▼↑↓→←éß←•             ║' || miss "$1: the box is not whole"
}
scribble
kill -WINCH "$(cat "$WORK/pid")"
repainted "SIGWINCH in the wait"
scribble
tmux -L $SOCK send-keys w
wait_for 'LAST 77'
repainted "SIGWINCH just before the wait"
scribble
tmux -L $SOCK send-keys b
wait_for BUSY
kill -WINCH "$(cat "$WORK/pid")"
wait_for 'LAST 62'
repainted "SIGWINCH while busy"
tmux -L $SOCK send-keys q
wait_for status=0

echo "== message over the bottom row"
start_pane tmux-256color
tmux -L $SOCK send-keys "./p message 'Chat request from: ALICE'; echo status=\$?" Enter
wait_for READY
wait_for 'Chat request from: ALICE'
# Black on light grey, the PC's reverse video.
tmux -L $SOCK capture-pane -p -e | grep -F 'Chat request from' | grep -qF $'\e[47m' ||
    miss "message: not in reverse video"
tmux -L $SOCK send-keys x        # takes the message down and still counts
wait_for 'LAST 78'
wait_until pane_lacks 'Chat request from' || miss "message: still up after a key"
tmux -L $SOCK send-keys y
wait_for 'LAST 79'
tmux -L $SOCK send-keys q
wait_for status=0

echo "== NO_COLOR: the monochrome adapter"
start_pane tmux-256color
tmux -L $SOCK send-keys "NO_COLOR=1 ./p keys m.log; echo status=\$?" Enter
wait_for READY
ROW=$(tmux -L $SOCK capture-pane -p -e | grep -F READY)
grep -qF $'\e[1m' <<<"$ROW" || miss "NO_COLOR: 0x1F not intense"
grep -q $'\e\\[\\(3[0-7]\\|4[0-7]\\|9[0-7]\\)m' <<<"$ROW" && miss "NO_COLOR: colours sent"
tmux -L $SOCK send-keys q
wait_for status=0

echo "== not a terminal"
OUT=$(printf 'aq' | TERM=xterm "$WORK/p" keys "$WORK/plain.log" 2>&1)
[ "$OUT" = "probe done" ] || { miss "plain: output '$OUT'"; }
[ "$(cat "$WORK/plain.log")" = $'61\n71' ] || miss "plain: keys from standard input"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failure(s)"
    exit 1
fi
echo "all passed"
