#!/usr/bin/env python3
"""Reads a screen dump of xterm's print-immediate (printModeImmediate 1:
each cell after its SGR, lines of the VT100 line-drawing set between SO and
SI) and writes the screen as UTF-8 text, one row a line, trailing blanks
kept. Usage: xterm_dump.py DUMP CHARSET (xterm 379 writes UTF-8 in every locale)."""
import re
import sys

# The VT100 line-drawing set as xterm shows it.
LINES = {
    'j': '┘', 'k': '┐', 'l': '┌', 'm': '└', 'n': '┼', 'q': '─', 't': '├', 'u': '┤',
    'v': '┴', 'w': '┬', 'x': '│', 'a': '▒', '`': '◆', 'f': '°', 'g': '±', '~': '·',
    'y': '≤', 'z': '≥', '{': 'π', '|': '≠', '}': '£', '0': '█', 'h': '░',
    '+': '→', ',': '←', '-': '↑', '.': '↓',
}

data = open(sys.argv[1], 'rb').read()
text = data.decode(sys.argv[2])
# Line attributes and SGR carry nothing the comparison needs.
text = re.sub('\x1b#[0-9]', '', text)
text = re.sub('\x1b\\[[0-9;:-]*m', '', text)
rows, row, shifted = [], [], False
for c in text:
    if c == '\x0e':
        shifted = True
    elif c == '\x0f':
        shifted = False
    elif c == '\r':
        continue
    elif c == '\n':
        rows.append(''.join(row))
        row = []
    else:
        row.append(LINES.get(c, c) if shifted else c)
if row:
    rows.append(''.join(row))
sys.stdout.write('\n'.join(rows) + '\n')
