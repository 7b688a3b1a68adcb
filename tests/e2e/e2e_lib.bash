# What every end-to-end script shares, whichever library it stands on:
# failing and skipping (77, which ctest shows as skipped), a time limit for
# the whole script, background helpers ended on exit, and test accounts made
# for the script and removed on every way out, and a copy of the host for
# a script in a mount namespace of its own. Sourced, not run; each
# script's own cleanup calls end_background and remove_accounts. It sets
# no shell options: those are the script's.

skip() {
  echo "SKIP: $*"
  exit 77
}

# on_fail COMMAND...: run by fail, after the message, to show what the
# script's processes left (panes, logs); its output goes to standard error.
FAIL_REPORTS=()
on_fail() { FAIL_REPORTS+=("$(printf '%q ' "$@")"); }

fail() {
  echo "FAIL: $*" >&2
  local report
  for report in "${FAIL_REPORTS[@]}"; do
    eval "$report" >&2 || true
  done
  exit 1
}

# Background helpers of the script (flooders, listeners, the watchdog).
BG_PIDS=()

end_background() {
  local p
  for p in "${BG_PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${BG_PIDS[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  return 0
}

# The whole script ends, failing, after SECONDS, whatever it is waiting for.
# The watchdog holds none of the script's output open, so whoever reads it
# (ctest) sees the end as soon as the script ends.
time_limit() {
  local seconds=$1 me=$$
  trap 'fail "script ran past its time limit"' USR1
  # read times out on a pipe nobody writes to: no child process to outlive
  # the watchdog.
  {
    (read -rt "$seconds" _ <> <(:) || kill -USR1 "$me") &
    BG_PIDS+=($!)
  } </dev/null >/dev/null 2>&1
}

# end_processes_of NAME...: every process of those accounts, each by its
# pid (the real uid from /proc, read without a process per entry).
end_processes_of() {
  local uids=() name uid p key real _
  for name in "$@"; do
    uid=$(id -u "$name" 2>/dev/null) && uids+=("$uid")
  done
  [ ${#uids[@]} -gt 0 ] || return 0
  for p in /proc/[0-9]*; do
    real=""
    while read -r key real _; do
      [ "$key" = Uid: ] && break
    done 2>/dev/null <"$p/status" || continue
    for uid in "${uids[@]}"; do
      [ "$real" = "$uid" ] && { kill -KILL "${p#/proc/}" 2>/dev/null || true; }
    done
  done
  return 0
}

# Every account the script made.
ACCOUNTS=()

# make_account NAME [USERADD OPTIONS...]: a fresh account with a home of its
# own (shell /bin/sh unless the options say otherwise); one left over from an
# earlier run is removed first. Skips the script where none can be made.
make_account() {
  local name=$1
  shift
  if id "$name" >/dev/null 2>&1; then
    end_processes_of "$name"
    userdel -r -f "$name" 2>/dev/null || true
  fi
  ACCOUNTS+=("$name")
  local errors
  errors=$(mktemp "${TMPDIR:-/tmp}/quillor-useradd.XXXXXX")
  if ! useradd -m -s /bin/sh "$@" "$name" 2>"$errors"; then
    local why
    why=$(cat "$errors")
    rm -f "$errors"
    skip "useradd $name: $why"
  fi
  rm -f "$errors"
  rm -rf "/tmp/quillor-$(id -u "$name")"  # left by an account that had this uid
}

# Ends the processes of every account made and removes the accounts, their
# homes and their private servers' directories.
remove_accounts() {
  local a uid
  [ ${#ACCOUNTS[@]} -gt 0 ] || return 0
  end_processes_of "${ACCOUNTS[@]}"
  for a in "${ACCOUNTS[@]}"; do
    uid=$(id -u "$a" 2>/dev/null) && rm -rf "/tmp/quillor-$uid"
    for _ in 1 2 3 4 5; do
      userdel -r -f "$a" 2>/dev/null && break
      id "$a" >/dev/null 2>&1 || break
      sleep 0.2
    done
  done
  return 0
}

# copy_of_root DIR: a copy of this host at ROOT (DIR/root) for a script run
# in a mount namespace of its own: an overlay of / whose writes go to DIR,
# with a /proc, the host's /dev, and an empty /tmp and /run; skipped where
# there is no overlayfs. in_root runs a command inside it.
copy_of_root() {
  ROOT=$1/root
  mkdir -p "$1/upper" "$1/overlay-work" "$ROOT"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/overlay-work" \
    "$ROOT" 2>/dev/null || skip "no overlay file system here"
  mount -t proc proc "$ROOT/proc"
  mount --rbind /dev "$ROOT/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$ROOT/run"
}
in_root() { chroot "$ROOT" "$@"; }
