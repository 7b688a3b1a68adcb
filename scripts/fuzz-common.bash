# Sourced (from the top of the tree) by scripts/fuzz and scripts/fuzz-long: the one
# place that builds the libFuzzer targets and says how they are run.

# Options every fuzz run shares: inputs up to 8 KiB (a few frames or
# datagrams, a burst of keys), memory and per-input time bounded.
FUZZ_OPTIONS=(-max_len=8192 -rss_limit_mb=2048 -timeout=10)

# fuzz_build [NAME...]: configures build-fuzz/ with clang and builds the named
# targets (all of fuzz/*_fuzz.cpp when none are named) into build-fuzz/bin/.
# Leaves the names built in FUZZ_TARGETS; fails when a build fails.
fuzz_build() {
  FUZZ_TARGETS=()
  if (($#)); then
    FUZZ_TARGETS=("$@")
  else
    local src
    for src in fuzz/*_fuzz.cpp; do
      [ -e "$src" ] || continue
      FUZZ_TARGETS+=("$(basename "$src" .cpp)")
    done
  fi
  cmake --preset fuzz >/dev/null
  ((${#FUZZ_TARGETS[@]})) || return 0
  cmake --build build-fuzz -j"$(nproc)" --target "${FUZZ_TARGETS[@]}"
}
