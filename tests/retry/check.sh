#!/usr/bin/env bash
# Usage: check.sh WORK_DIR. Runs scripts/ctest-retry, with the arguments scripts/test gives it,
# on the cases below, and checks how often each case ran and whether the run failed for it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
retry="$here/../../scripts/ctest-retry"
work=$1

# name              tries  end     steps, one per try (the last one repeats)
# (fails_named_never: a name that holds another case's, "never", whole)
cases=(
  "passes             1     passed  pass"
  "silent_twice       3     passed  silent silent pass"
  "silent_with_code   2     passed  silent-code pass"
  "started_twice      3     passed  started silent pass"
  "ended_after_ok     2     passed  test-ok pass"
  "never              3     failed  silent"
  "never_started      3     failed  started"
  "fails_once         1     failed  fail pass"
  "fails_named_never  1     failed  fail pass"
  "fails_nested_once  1     failed  nested pass"
  "cut_short_once     1     failed  cut-short pass"
  "skipped_once       1     failed  skipped pass"
  "own_line_once      1     failed  own-line pass"
  "terminated_once    1     failed  terminated pass"
  "crashes_once       1     failed  crash pass"
  "hangs_once         1     failed  hang pass"
  "killed_once        1     failed  killed pass"
  "silent_then_fails  2     failed  silent fail pass"
)

rm -rf "$work"
mkdir -p "$work/state"
entries=()
for row in "${cases[@]}"; do
  read -r name _ _ steps <<<"$row"
  entries+=("$name=${steps// /,}")
done
if ! (IFS=';' && cmake -S "$here" -B "$work/build" -DCASES="${entries[*]}" -DSTATE="$work/state") \
  >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  exit 1
fi

# The case names that one section of ctest-retry's closing report lists.
listed() {
  awk -v head="ctest-retry: $2:" '
    $0 == head { on = 1; next }
    /^ctest-retry: / { on = 0 }
    on { print $1 }
  ' "$1" | sort -u
}

faults=0
# Runs ctest-retry on the cases whose end matches END_PATTERN, and checks each of them.
check_run() {
  local label=$1 end_pattern=$2 names=() row name tries end
  for row in "${cases[@]}"; do
    read -r name tries end _ <<<"$row"
    [[ $end =~ $end_pattern ]] && names+=("$name")
  done
  rm -rf "$work/state" && mkdir "$work/state"
  local log="$work/$label.log" rc=0 want_rc=0
  "$retry" "$work/build" --output-on-failure --no-tests=error --timeout 3 -j4 \
    -R "^($(IFS='|' && echo "${names[*]}"))  #" >"$log" 2>&1 || rc=$?

  local failed tried
  failed=$(listed "$log" failed)
  tried=$(listed "$log" "tried again")
  echo "$label: ${#names[@]} cases"
  for row in "${cases[@]}"; do
    read -r name tries end _ <<<"$row"
    [[ $end =~ $end_pattern ]] || continue
    [ "$end" = failed ] && want_rc=1
    local got_tries=0 got_end=passed got_tried=no want_tried=no verdict=ok
    [ -f "$work/state/$name.tries" ] && got_tries=$(wc -l <"$work/state/$name.tries")
    grep -qxF "$name" <<<"$failed" && got_end=failed
    grep -qxF "$name" <<<"$tried" && got_tried=yes
    [ "$tries" -gt 1 ] && want_tried=yes
    if [ "$got_tries" != "$tries" ] || [ "$got_end" != "$end" ] || [ "$got_tried" != "$want_tried" ]; then
      verdict=FAULT
      faults=$((faults + 1))
    fi
    printf '  %-5s %-18s ran %s (want %s), %s (want %s), listed as tried again: %s\n' \
      "$verdict" "$name" "$got_tries" "$tries" "$got_end" "$end" "$got_tried"
  done
  if [ $((rc != 0)) -ne "$want_rc" ]; then
    echo "  FAULT the run ended with $rc"
    faults=$((faults + 1))
  else
    echo "  ok    the run ended with $rc"
  fi
}

check_run passing '^passed$'
check_run all '.'

if [ "$faults" -gt 0 ]; then
  for log in "$work"/passing.log "$work"/all.log; do
    printf '\n===== %s\n' "$log"
    cat "$log"
  done
  echo "$faults faults"
  exit 1
fi
echo "every case ran as often as it should and ended as it should"
