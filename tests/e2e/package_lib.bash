# Shared by the package scripts: builds the Debian package from the build
# folder (the one whose bin/ is given) into a temporary folder with CPack,
# as `cmake --build build --target package` does into build/.
# Sourced, not run: BIN must be set to the build's bin directory first.

set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"

: "${BIN:?BIN must point at the build bin directory}"
BUILD=$(dirname "$BIN")
if [ -z "${PKG_WORK:-}" ]; then
  PKG_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillor-pkg.XXXXXX")
  pkg_cleanup() { rm -rf "$PKG_WORK"; }
  trap pkg_cleanup EXIT
fi

# build_package: sets DEB to the package file. A build with sanitizers is
# for tests, not for installing: its programs need the sanitizer run time.
build_package() {
  if grep -Eq '^CMAKE_CXX_FLAGS:[A-Z]*=.*-fsanitize' "$BUILD/CMakeCache.txt"; then
    skip "a sanitized build is not packaged"
  fi
  command -v cpack >/dev/null || fail "cpack not found"
  command -v dpkg-deb >/dev/null || fail "dpkg-deb not found"
  (cd "$BUILD" && cpack -G DEB -B "$PKG_WORK/out" >"$PKG_WORK/cpack.log" 2>&1) ||
    fail "cpack failed: $(cat "$PKG_WORK/cpack.log")"
  DEB=$(ls "$PKG_WORK"/out/quillor_*.deb 2>/dev/null | head -1)
  [ -n "$DEB" ] || fail "cpack made no quillor_*.deb: $(cat "$PKG_WORK/cpack.log")"
  echo "package: $(basename "$DEB"), $(stat -c %s "$DEB") bytes"
}

# print_security UNIT_FILE: systemd's exposure rating of the unit, printed,
# and a failure above 2.0.
print_security() {
  local unit=$1 out score
  command -v systemd-analyze >/dev/null || fail "systemd-analyze not found"
  out=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) ||
    fail "systemd-analyze security failed: $out"
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$out")
  [ -n "$score" ] || fail "no exposure level in: $out"
  echo "systemd-analyze security --offline: $(basename "$unit") exposure $score"
  grep '✗' <<<"$out" | sed 's/^/  /' || true
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score is above 2.0"
}
