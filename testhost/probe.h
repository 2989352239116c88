// The stand-in Kelvora program (kvprobe.exe, installed as kelvora.exe) and what it recorded.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "scoped.h"

namespace testhost {

struct ProbeRecord {
  DWORD pid = 0;
  std::wstring commandLine;
  std::wstring currentDirectory;
  std::vector<std::wstring> args;  // as CommandLineToArgvW split them, the program first
};

// Sets the environment the probes inherit: where they record, and an event they wait on
// until Release() (or the fixture's end).
class ProbeSession {
 public:
  explicit ProbeSession(bool waitForRelease);
  ~ProbeSession();
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;

  // Copies the probe into folder as kelvora.exe.
  static bool Install(const std::wstring& folder);
  // Waits until at least count probes have recorded; false on timeout.
  bool WaitForRecords(size_t count, DWORD timeoutMs = 20000) const;
  std::vector<ProbeRecord> Records() const;
  void Release();
  // Whether the probe with this id is still running.
  static bool Running(DWORD pid);
  // Waits for every recorded probe to end.
  void WaitForExit(DWORD timeoutMs = 20000) const;

 private:
  TempFolder out_;
  HANDLE release_ = nullptr;
  ScopedEnvironment outVar_;
  ScopedEnvironment waitVar_;
};

}  // namespace testhost
