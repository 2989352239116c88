#!/usr/bin/env bash
# Usage: case.sh STATE NAME STEP...: try N of the case plays STEP N, or the last step once they
# run out, as a GoogleTest program under Wine would.
set -euo pipefail
state=$1
name=$2
shift 2
echo try >>"$state/$name.tries"
try=$(wc -l <"$state/$name.tries")
steps=("$@")
[ "$try" -le "${#steps[@]}" ] || try=${#steps[@]}

opening() {
  printf 'Running main() from gmock_main.cc\r\nNote: Google Test filter = Case.Test\r\n'
  printf '[==========] Running 1 test from 1 test suite.\r\n[----------] 1 test from Case\r\n'
  printf '[ RUN      ] Case.Test\r\n'
}

case ${steps[try - 1]} in
  pass) opening; printf '[       OK ] Case.Test (0 ms)\r\n[  PASSED  ] 1 test.\r\n' ;;
  silent) exit 0 ;;
  silent-code) exit 3 ;;
  # Ended mid-test, or after the test but before the verdict, having reported nothing.
  started) opening ;;
  test-ok) opening; printf '[       OK ] Case.Test (0 ms)\r\n[----------] 1 test from Case (0 ms total)\r\n' ;;
  fail)
    opening
    printf 'case.cpp:1: Failure\r\n[  FAILED  ] Case.Test (0 ms)\r\n[  FAILED  ] 1 test, listed below:\r\n'
    exit 1 ;;
  # Its GoogleTest failure message got out, its summary did not.
  cut-short) opening; printf 'case.cpp:1: Failure\r\nExpected equality of these values:\r\n' ;;
  skipped) opening; printf '[  SKIPPED ] Case.Test (0 ms)\r\n[  PASSED  ] 0 tests.\r\n[  SKIPPED ] 1 test\r\n' ;;
  # A line of the test's own, or of the runtime, is a report too.
  own-line) opening; printf '  after  100 uses:   212 handles\r\n' ;;
  terminated)
    opening
    printf "terminate called after throwing an instance of 'std::runtime_error'\r\n  what():  boom\r\n"
    exit 3 ;;
  crash)
    opening
    printf 'wine: Unhandled page fault on read access to 0000000000000000\r\nBacktrace:\r\n'
    exit 5 ;;
  # As a test that runs ctest itself would print: its output holds another run's summary.
  nested)
    printf 'The following tests FAILED:\n\t  1 - passes  # GetParam() = (pass) (Failed)\n'
    printf '[  FAILED  ] 1 test, listed below:\n'
    exit 1 ;;
  hang) exec sleep 60 ;;
  killed) kill -KILL $$ ;;
  *) echo "case.sh: no step ${steps[try - 1]}" >&2; exit 2 ;;
esac
