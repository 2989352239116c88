#pragma once

#include <cstdint>

#include "host_abi.h"

// Holds at most one host string, made and disposed of through "AI Unicode String Suite".
// Its layout is one host string reference, so the host can read it inside a record.
class HostUnicodeString {
 public:
  HostUnicodeString() noexcept : ref_(nullptr) {}
  // Throws ai::Error when the host refuses the string.
  HostUnicodeString(const char* text, int32_t encoding);
  HostUnicodeString(const HostUnicodeString&) = delete;
  // Copies the other's content into this one; throws ai::Error when the host refuses.
  HostUnicodeString& operator=(const HostUnicodeString& other);
  ~HostUnicodeString();

  HostStringRef Ref() const noexcept { return ref_; }

 private:
  HostStringRef ref_;
};

static_assert(sizeof(HostUnicodeString) == sizeof(HostStringRef), "the host reads the wrapper as one reference");
