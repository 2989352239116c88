/*
 * Replaces the program's global operator new and delete with versions built on malloc and free.
 * The plain and nothrow forms ask ShouldFail before allocating, and the array forms go through
 * them, so each request is counted once. The counters are plain globals without locking.
 */
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace alloc_failure {
namespace {
long gFailAt = -1;
long gCount = 0;
bool gFailed = false;
}  // namespace

bool ShouldFail() {
  if (gFailAt < 0) return false;
  // Armed with 2, counts 0 and 1 pass, the third allocation fails, and the count has moved on to
  // 3.
  if (gCount++ != gFailAt) return false;
  gFailed = true;
  return true;
}

void FailNth(long nth) {
  gCount = 0;
  gFailed = false;
  gFailAt = nth;
}
// Leaves gFailed alone, so Failed() still answers after disarming.
void Disarm() {
  gFailAt = -1;
  gCount = 0;
}
long Count() { return gCount; }
bool Failed() { return gFailed; }

}  // namespace alloc_failure

void* operator new(std::size_t size) {
  if (alloc_failure::ShouldFail()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure.
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (alloc_failure::ShouldFail()) return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
