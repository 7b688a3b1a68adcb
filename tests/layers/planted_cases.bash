# A source check run against a small tree of the caller's: the tree as
# clean_tree makes it must pass, and every line planted in it must fail with
# a report that names the file and the line.
#   check       the check script, run as: bash "$check" "$tree"
#   clean_tree  a function that makes the tree afresh in "$tree"
#   cases       "FILE|LINE" entries: LINE is appended to FILE of a clean tree
#   report      the start of the check's report lines ("layers: ")
# run_planted_cases prints a summary and returns nonzero when any case failed.
tree=$(mktemp -d /tmp/quillor-check.XXXXXX)
trap 'rm -rf "$tree"' EXIT

run_planted_cases() {
  local failures=0 out entry file planted line
  clean_tree
  if ! out=$(bash "$check" "$tree"); then
    echo "FAIL: the clean tree was refused: $out"
    failures=$((failures + 1))
  fi
  for entry in "${cases[@]}"; do
    file="${entry%%|*}"
    planted="${entry#*|}"
    clean_tree
    printf '%s\n' "$planted" >>"$tree/$file"
    line=$(wc -l <"$tree/$file")
    if out=$(bash "$check" "$tree"); then
      echo "FAIL: '$planted' in $file passed"
      failures=$((failures + 1))
    elif [[ "$out" != *"$report$file:$line "* ]]; then
      echo "FAIL: '$planted' in $file: no report naming $file:$line: $out"
      failures=$((failures + 1))
    fi
  done
  if ((failures > 0)); then
    echo "$failures of $((${#cases[@]} + 1)) cases failed"
    return 1
  fi
  echo "all $((${#cases[@]} + 1)) cases as expected"
}
