/*
 * Passes creation, copying and disposal of one host string to unicodeStringSuite, which must be
 * acquired beforehand; a refused creation or copy becomes an ai::Error.
 */
#include "host_unicode_string.h"

#include <cstring>

#include "ai_error.h"
#include "suites.h"

HostUnicodeString::HostUnicodeString(const char* text, int32_t encoding) : ref_(nullptr) {
  const HostResult result =
      unicodeStringSuite->Initialize(&ref_, text, static_cast<int32_t>(std::strlen(text)), encoding);
  if (result != kHostNoError) throw ai::Error(result);
}

HostUnicodeString& HostUnicodeString::operator=(const HostUnicodeString& other) {
  const HostResult result = unicodeStringSuite->Copy(&ref_, &other.ref_);
  if (result != kHostNoError) throw ai::Error(result);
  return *this;
}

HostUnicodeString::~HostUnicodeString() {
  // An empty wrapper skips the call, so it can be destroyed without the suite.
  if (ref_ != nullptr) unicodeStringSuite->Dispose(&ref_);
}
