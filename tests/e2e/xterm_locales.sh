#!/usr/bin/env bash
# A real xterm under Xvfb in UTF-8, C and ISO-8859-1: the call-type menu,
# the request line, the user picker and the conversation, as xterm itself
# holds the screen (its print-immediate dump), compared with what the
# program drew. The caller (bob) runs in tmux under UTF-8; alice in the
# xterm. Under UTF-8 the dump is the program's screen glyph for glyph;
# under the other two, the same screen with lines and shades drawn by the
# alternate character set (double lines as single ones, the light shade as
# the checkerboard) and, under C, letters ASCII lacks as '?'. Keys come
# from xdotool, é among them: sent under UTF-8 and Latin-1, a bell under C.
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xterm xdotool localedef python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
. "$HERE/chat_lib.bash"

XVFB_PID=""
XTERM_PID=""
# xterm_end: the xterm closed, and the script(1) it runs with it: script
# outlives a killed xterm and keeps the station's terminal open, so the
# station would run on. Once script has gone, the station's terminal hangs
# up and it ends.
xterm_end() {
  [ -n "$XTERM_PID" ] || return 0
  local inner
  inner=$(pgrep -P "$XTERM_PID" 2>/dev/null) || true
  kill "$XTERM_PID" $inner 2>/dev/null || true
  wait "$XTERM_PID" 2>/dev/null || true
  XTERM_PID=""
}
stop_x() {
  # Under set -e a kill of a program already gone would end the trap here,
  # leaving the X server and the rest behind.
  xterm_end
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  return 0
}
trap 'stop_x; cleanup' EXIT
trap 'exit 143' TERM INT HUP

mkdir -p "$WORK/locale"
localedef -i en_US -f ISO-8859-1 "$WORK/locale/en_US.ISO-8859-1" 2>/dev/null
[ -d "$WORK/locale/en_US.ISO-8859-1" ] || { echo "SKIP: cannot make an ISO-8859-1 locale"; exit 77; }

# An X server of our own, on a display number it picks itself.
exec 5>"$WORK/display"
Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
[ -s "$WORK/display" ] || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
export DISPLAY=":$(head -1 "$WORK/display")"

start_tmux
start_server

# xterm_start NAME LANG: alice's quillor in an 80x25 xterm under LANG.
# An xterm that ends before it has a window (once, under a full test run, it
# could not open the display) is started again, twice at most.
xterm_start() {
  local name=$1 lang=$2 attempt
  XTERM_NAME=$name
  XTERM_WINDOW=""
  for attempt in 1 2 3; do
    env -u LC_ALL -u LC_CTYPE LANG="$lang" LOCPATH="$WORK/locale" \
      xterm -geometry 80x25+0+0 -fa '' -fn fixed \
      -xrm "XTerm*printFileImmediate: $WORK/dump-$name" \
      -xrm 'XTerm*printOptsImmediate: 1' -xrm 'XTerm*printModeImmediate: 1' \
      -xrm 'XTerm*bellIsUrgent: true' \
      -xrm 'XTerm.vt100.translations: #override Ctrl<Key>F12: print-immediate()' \
      -e env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=alice \
      script -qfe -c "mesg y 2>/dev/null; exec $BIN/quillor" "$WORK/typescript-$name" 2>"$WORK/xterm-$name.log" &
    XTERM_PID=$!
    for _ in $(seq 100); do
      XTERM_WINDOW=$(xdotool search --pid "$XTERM_PID" 2>/dev/null | head -1) || true
      [ -n "$XTERM_WINDOW" ] && return 0
      kill -0 "$XTERM_PID" 2>/dev/null || break
      sleep 0.05
    done
    xterm_end
    echo "$name: xterm attempt $attempt had no window: $(tail -1 "$WORK/xterm-$name.log")" >&2
  done
  fail "$name: no xterm window"
}

x_focus() { xdotool windowfocus --sync "$XTERM_WINDOW" 2>/dev/null || true; }
x_keys() { x_focus; xdotool key --delay 30 "$@"; }
x_type() { x_focus; xdotool type --delay 30 "$1"; }

# x_screen: the xterm's screen now, as UTF-8 text.
x_screen() {
  rm -f "$WORK/dump-$XTERM_NAME"*
  x_keys ctrl+F12
  local f
  for _ in $(seq 40); do
    f=$(ls "$WORK/dump-$XTERM_NAME"* 2>/dev/null | head -1) || true
    [ -n "$f" ] && [ -s "$f" ] && break
    sleep 0.05
  done
  [ -n "$f" ] || return 0
  sleep 0.05
  python3 "$HERE/xterm_dump.py" "$f" "$XTERM_CHARSET"
}

# x_wait REGEX: until the xterm shows a line matching it; the screen in
# $XSCREEN.
x_wait() {
  for _ in $(seq 40); do
    XSCREEN=$(x_screen)
    grep -Eq -- "$1" <<<"$XSCREEN" && return 0
    sleep 0.1
  done
  printf '%s\n' "$XSCREEN" >&2
  fail "$XTERM_NAME: xterm never showed /$1/"
}

# What the program drew, as this locale shows it: the UTF-8 screen with the
# stand-ins of the alternate set and, under C, '?' for letters beyond ASCII.
as_shown() {  # LOCALE-KIND < UTF-8 screen
  python3 -c '
import sys
kind = sys.argv[1]
table = {"═": "─", "║": "│", "╔": "┌", "╗": "┐", "╚": "└", "╝": "┘", "╠": "├", "╣": "┤",
         "╦": "┬", "╩": "┴", "╬": "┼", "░": "▒", "▒": "▒", "▓": "▒", "▲": "^", "▼": "v"}
out = []
for c in sys.stdin.read():
    c = table.get(c, c)
    if kind == "c" and ord(c) > 0x7F and c not in "─│┌┐└┘├┤┬┴┼▒·":
        c = "?"
    out.append(c)
sys.stdout.write("".join(out))' "$1"
}

declare -A SEEN
# xterm writes its dump in UTF-8 whatever the locale.
run_locale() {  # NAME LANG DUMP-CHARSET KIND
  local name=$1 lang=$2 kind=$4
  XTERM_CHARSET=$3
  start_station bob 80 25 env QUILLOR_SERVER="$SOCK" QUILLOR_LOGIN=bob "$BIN/quillor"
  xterm_start "$name" "$lang"
  wait_for bob 'Call Type'
  x_wait 'Call Type'
  SEEN[$name-menu]=$XSCREEN

  # bob calls alice: the request line on alice's bottom row.
  keys bob Enter
  wait_for bob 'Select User'
  typed bob alice
  sleep 0.2
  keys bob Enter
  wait_for bob 'Waiting For Connection'
  x_wait 'Chat request from: bob'
  SEEN[$name-request]=$(tail -1 <<<"$XSCREEN")
  x_keys space

  # alice accepts: the picker, then bob.
  x_keys Down Return
  x_wait 'Select User'
  SEEN[$name-picker]=$XSCREEN
  x_type bob
  sleep 0.2
  x_keys Return
  wait_for_row bob 3 'alice' 10
  x_wait 'YOU'

  # A line each way, with a letter beyond ASCII.
  x_type 'héllo'
  x_keys Return
  typed bob 'ça va'
  keys bob Enter
  x_wait 'a va'
  SEEN[$name-talk]=$XSCREEN
  SEEN[$name-bob]=$(row bob 4)
  xterm_end
  tm kill-session -t bob
}

run_locale utf8 C.UTF-8 utf-8 utf8
run_locale latin1 en_US.ISO-8859-1 utf-8 latin1
run_locale c C utf-8 c

# UTF-8: glyph for glyph as the program drew them, the shade's runs sent
# as REP: xterm repeats, and showed it in the trial (script(1) between the
# two kept what the program wrote).
grep -qaE $'\xe2\x96\x91\x1b\\[[0-9]+b' "$WORK/typescript-utf8" ||
  fail "UTF-8: xterm repeats, but the shade was not sent with REP"
menu=${SEEN[utf8-menu]}
[ "$(sed -n 1p <<<"$menu")" = "┌$(printf '─%.0s' $(seq 78))┐" ] || fail "UTF-8: title bar top: $(sed -n 1p <<<"$menu")"
[ "$(sed -n 2p <<<"$menu")" = "│ Quillor v1.0                   Calls: on  (F2)        Terminal chat over IPX │" ] ||
  fail "UTF-8: title row: $(sed -n 2p <<<"$menu")"
[ "$(sed -n 4p <<<"$menu")" = "$(printf '░%.0s' $(seq 80))" ] || fail "UTF-8: desktop: $(sed -n 4p <<<"$menu")"
grep -qxF '░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░╔══════════════╗░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░' <<<"$menu" ||
  fail "UTF-8: menu top"
grep -qxF '░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░║ │Make Call   ║░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░' <<<"$menu" ||
  fail "UTF-8: menu item"
grep -q '^Chat request from: bob *$' <<<"${SEEN[utf8-request]}" || fail "UTF-8: request line '${SEEN[utf8-request]}'"
grep -q '^║héllo *║$' <<<"${SEEN[utf8-talk]}" || fail "UTF-8: alice's own line"
grep -q '^║ça va *║$' <<<"${SEEN[utf8-talk]}" || fail "UTF-8: bob's line at alice"
grep -q '^║héllo' <<<"${SEEN[utf8-bob]}" || fail "UTF-8: bob received '${SEEN[utf8-bob]}'"

# The other two: the same screens as they show there, cell for cell.
for pair in "latin1 latin1" "c c"; do
  set -- $pair
  for what in menu picker; do
    want=$(as_shown "$2" <<<"${SEEN[utf8-$what]}")
    [ "${SEEN[$1-$what]}" = "$want" ] || {
      diff <(printf '%s\n' "$want") <(printf '%s\n' "${SEEN[$1-$what]}") >&2
      fail "$1: the $what differs from what the program drew"
    }
  done
  [ "${SEEN[$1-request]}" = "${SEEN[utf8-request]}" ] || fail "$1: request line '${SEEN[$1-request]}'"
done
grep -q '^│héllo *│$' <<<"${SEEN[latin1-talk]}" || fail "Latin-1: alice's own line"
grep -q '^│ça va *│$' <<<"${SEEN[latin1-talk]}" || fail "Latin-1: bob's line at alice"
grep -q '^║héllo' <<<"${SEEN[latin1-bob]}" || fail "Latin-1: bob received '${SEEN[latin1-bob]}'"
# Under C é cannot be typed (a bell) and ç shows as '?'.
grep -q '^│hllo *│$' <<<"${SEEN[c-talk]}" || fail "C: alice's own line"
grep -q '^│?a va *│$' <<<"${SEEN[c-talk]}" || fail "C: bob's line at alice"
grep -q '^║hllo' <<<"${SEEN[c-bob]}" || fail "C: bob received '${SEEN[c-bob]}'"
echo PASS
