#!/usr/bin/env bash
# Fails when a wait of the station sleeps outside its run loop: in pc/ and
# netware/ only pc/runloop.cpp may call poll, ppoll, epoll_wait, epoll_pwait,
# select, pselect, usleep, nanosleep or sleep, or include poll.h or
# sys/select.h. A wait elsewhere would keep keys and datagrams waiting.
# Usage: waits_check.sh SOURCE_ROOT
set -uo pipefail
root="${1:?usage: waits_check.sh SOURCE_ROOT}"
calls='(^|[^A-Za-z0-9_.>])(::)?(poll|ppoll|epoll_wait|epoll_pwait|select|pselect|usleep|nanosleep|sleep|sleep_for|sleep_until)[[:space:]]*\('
headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(poll\.h|sys/poll\.h|sys/select\.h)>'

failed=0
checked=0
while IFS= read -r -d '' source; do
  file="${source#"$root"/}"
  [[ "$file" == pc/runloop.cpp ]] && continue
  checked=$((checked + 1))
  while IFS= read -r line; do
    echo "waits: $file:${line%%:*} waits outside the run loop: ${line#*:}"
    failed=1
  done < <(sed -E 's@//.*$@@' "$source" | grep -n -E "$calls|$headers")
done < <(find "$root/pc" "$root/netware" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)

if ((checked == 0)); then
  echo "waits: no sources under $root"
  exit 1
fi
if ((failed == 0)); then
  echo "waits: $checked files, every wait in the run loop"
fi
exit "$failed"
