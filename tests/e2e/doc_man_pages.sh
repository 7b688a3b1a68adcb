#!/usr/bin/env bash
# The manual pages as man shows them at 80 columns: every entry of FILES
# starts a line of its own (its tag on a .TP or .TQ line), no sentence ends
# in a doubled full stop, and groff has nothing to warn about.
set -euo pipefail
. "$(dirname "$0")/e2e_lib.bash"
DOC=$(cd "$(dirname "$0")/../../doc" && pwd)
command -v man >/dev/null && command -v groff >/dev/null || skip "man and groff needed"

render() { MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$1" 2>/dev/null | col -b; }

for page in "$DOC"/quillor.1 "$DOC"/quillor-server.8; do
  name=$(basename "$page")
  # In FILES, a path at the start of a source line is an entry's tag and
  # must follow .TP or .TQ, or it runs into the paragraph before it.
  awk -v page="$name" '
    /^\.SH/ { files = ($0 ~ /^\.SH FILES/) }
    files && /^\.(I|IR|B|BR) \// && prev !~ /^\.(TP|TQ)/ { print page ": " $0 " follows \"" prev "\""; bad = 1 }
    { prev = $0 }
    END { exit bad }' "$page" || fail "$name: a FILES entry without its own tag line"
  text=$(render "$page")
  [ -n "$text" ] || fail "$name: man shows nothing"
  doubled=$(grep -nE '(^|[^.])\.\.([[:space:]]|$)' <<<"$text" || true)
  [ -z "$doubled" ] || fail "$name: a doubled full stop: $doubled"
  warnings=$(groff -man -ww -z "$page" 2>&1 || true)
  [ -z "$warnings" ] || fail "$name: groff warns: $warnings"
done

# The entries that once ran together, each on its own line.
files=$(render "$DOC/quillor-server.8" | sed -n '/^FILES/,/^SEE ALSO/p')
grep -qx '       /etc/quillor/quillor.conf' <<<"$files" ||
  fail "quillor-server.8: /etc/quillor/quillor.conf is not an entry of its own: $files"
grep -q 'shows Recipient Has Disconnected\. ' <<<"$(render "$DOC/quillor.1" | tr -s ' \n' '  ')" ||
  fail "quillor.1: the other side's text is not \"Recipient Has Disconnected.\""
echo PASS
