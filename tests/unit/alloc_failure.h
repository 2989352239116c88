// Makes a chosen allocation of this test program fail: the replaced operator new throws
// std::bad_alloc (or returns NULL for the nothrow form) at the armed count.
#pragma once

namespace alloc_failure {

// The nth allocation from now (0 = the next one) fails; every later one succeeds.
void FailNth(long nth);
void Disarm();
// Allocations since the last FailNth or Disarm.
long Count();
bool Failed();
// Counts one allocation; true when it is the one to fail.
bool ShouldFail();

class Scope {
 public:
  explicit Scope(long nth) { FailNth(nth); }
  ~Scope() { Disarm(); }
};

}  // namespace alloc_failure
