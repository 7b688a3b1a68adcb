#!/usr/bin/env bash
# Fails when a product source includes against the layers' arrows:
#   app -> velk -> pc;  app -> netware -> pc and wire;
#   the file server daemon (fileserver/) -> wire; wire -> nothing.
# wire/ is the codec both ends link: its headers are public but
# wire/layout.h, the codec's own.
# A layer above sees only the public header of one below: pc/pc.h (the PC's
# calls: video memory, console, clock, the heap), velk/velk.h, and
# netware/netware.h; never their insides (the terminal back end, velkint.h,
# the client's own headers).
# The build already refuses these (each library's include path holds only
# what it may see; tests/layers/build_check.py shows it); this also reads
# the includes themselves, so a path relative to the file ("../app/x.h") is
# caught too.
# Usage: layers_check.sh SOURCE_ROOT
set -uo pipefail
root="${1:?usage: layers_check.sh SOURCE_ROOT}"

# May FILE (relative to the root) include the header PATH (as written)?
allowed() {
  local path="$2" layer="${1%%/*}"
  case "$path" in
    ../* | */../* | /*) return 1 ;;
    */*) ;;
    *) return 0 ;;  # beside the file, in its own directory
  esac
  local target="${path%%/*}"
  if [[ "$path" == wire/layout.h && "$layer" != wire ]]; then
    return 1
  fi
  case "$layer" in
    pc) [[ "$target" == pc ]] ;;
    velk) [[ "$target" == velk || "$path" == pc/pc.h ]] ;;
    netware) [[ "$target" == netware || "$target" == wire || "$path" == pc/pc.h ]] ;;
    app) [[ "$target" == app || "$path" == velk/velk.h || "$path" == netware/netware.h ||
            "$path" == pc/pc.h ]] ;;
    fileserver) [[ "$target" == fileserver || "$target" == wire ]] ;;
    wire) [[ "$target" == wire ]] ;;
    *) return 0 ;;
  esac
}

failed=0
checked=0
while IFS= read -r -d '' source; do
  file="${source#"$root"/}"
  checked=$((checked + 1))
  while IFS= read -r line; do
    number="${line%%:*}"
    path=$(sed -E 's/^[^#]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">].*/\1/' <<<"${line#*:}")
    # System headers in angle brackets are fine unless they name a layer.
    if [[ "${line#*:}" =~ \<([^>]*)\> ]]; then
      case "${BASH_REMATCH[1]%%/*}" in
        pc | velk | netware | app | fileserver | wire) ;;
        *) continue ;;
      esac
    fi
    if ! allowed "$file" "$path"; then
      echo "layers: $file:$number includes $path against the layers"
      failed=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include' "$source")
done < <(find "$root/pc" "$root/velk" "$root/netware" "$root/app" "$root/fileserver" "$root/wire" \
           -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)

if ((checked == 0)); then
  echo "layers: no sources under $root"
  exit 1
fi
if ((failed == 0)); then
  echo "layers: $checked files, every include along the arrows"
fi
exit "$failed"
