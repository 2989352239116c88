# A Wine client that loses its server exits with 0 mid-test: a test passes only when GoogleTest
# says so, and a crash fails it even after that.
set(gtest_verdict
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
  FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|Unhandled exception|Unhandled page fault|Backtrace:")
