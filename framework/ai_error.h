#pragma once

#include <exception>

#include "host_abi.h"

namespace ai {

// A failed host call, carrying the host's result code.
class Error : public std::exception {
 public:
  explicit Error(HostResult code) noexcept : code_(code) {}
  HostResult Code() const noexcept { return code_; }
  operator HostResult() const noexcept { return code_; }
  const char* what() const noexcept override { return "host call failed"; }

 private:
  HostResult code_;
};

}  // namespace ai
