// This process's threads and the programs it started, as tests and the benchmark observe them.
#pragma once

#include <windows.h>

#include <set>

namespace testhost {

int ThreadCount();
// Running processes that this one started.
std::set<DWORD> ChildProcesses();
std::set<DWORD> ChildProcessesSince(const std::set<DWORD>& before);
void WaitForChildren(DWORD timeoutMs = 30000);

// Every program started from this process joins its job, which counts them all, however short
// their lives and whatever ids they reuse.
class StartedPrograms {
 public:
  StartedPrograms();
  ~StartedPrograms();
  StartedPrograms(const StartedPrograms&) = delete;
  StartedPrograms& operator=(const StartedPrograms&) = delete;

  bool Counting() const { return job_ != nullptr; }
  long Total() const;
  long Count() const { return Total() - base_; }  // since this object was made

 private:
  HANDLE job_;
  long base_ = 0;
};

}  // namespace testhost
